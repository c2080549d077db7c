// The live-events stream over a real connection: the first snapshot,
// published status and changes frames, heartbeats, and the terminal frame.
#include <gtest/gtest.h>

#include "internal/quendaldesktop/app_options.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/threads_fixture_test.h"
#include "internal/quendaldesktop/workspacescope/scope.h"

namespace quendaldesktop {
namespace {

struct Frame {
  std::string event;
  std::string data;  // raw JSON text
  jsonutil::Json json;
};

class EventsTest : public ThreadsTest {
 protected:
  void Serve(App& app) {
    router_ = *app.Router();
    server_ = std::make_unique<httptest::Server>(
        [r = *router_](httpserver::ResponseWriter& w, httpserver::Request& req) {
          r.ServeHTTP(w, req);
        });
  }
  void TearDown() override {
    conn_.reset();
    if (app_) app_->Shutdown();
    server_.reset();
  }

  // Opens the stream of a thread (or at a path) and gives the reply head.
  std::string Open(const std::string& id, bool path = false) {
    auto c = httptest::Conn::Dial(server_->port());
    EXPECT_TRUE(c);
    conn_ = std::make_unique<httptest::Conn>(std::move(*c));
    const std::string target = path ? id : "/api/sessions/" + id + "/events";
    EXPECT_TRUE(
        conn_->Send("GET " + target + " HTTP/1.1\r\nHost: " + server_->host() + "\r\n\r\n"));
    auto head = conn_->ReadUntil("\r\n\r\n");
    return head ? *head : "";
  }
  // The next frame; each flush carries exactly one.
  std::optional<Frame> Next(std::chrono::milliseconds limit = std::chrono::minutes(2)) {
    auto text = conn_->ReadUntil("\n\n", limit);
    if (!text) return std::nullopt;
    size_t e = text->rfind("event: ");
    size_t d = text->find("\ndata: ", e);
    if (e == std::string::npos || d == std::string::npos) return std::nullopt;
    Frame f;
    f.event = text->substr(e + 7, d - e - 7);
    f.data = text->substr(d + 7, text->size() - d - 7 - 2);
    if (auto j = jsonutil::Parse(f.data)) f.json = *j;
    return f;
  }
  // True when the reply ends (the last chunk) and nothing else comes.
  bool Ended() {
    auto rest = conn_->ReadUntil("0\r\n\r\n", std::chrono::minutes(2));
    return rest && rest->find("event:") == std::string::npos;
  }

  std::optional<httpserver::Router> router_;
  std::unique_ptr<httptest::Server> server_;
  std::unique_ptr<httptest::Conn> conn_;
};

TEST_F(EventsTest, AThreadAtRestGetsSnapshotAndTerminal) {
  Serve(*app_);
  struct Case {
    std::string status;
    bool stale;
  };
  for (const auto& c :
       std::vector<Case>{{"complete", false}, {"blocked", false}, {"running", true}}) {
    SCOPED_TRACE(c.status);
    std::string id = NewThread("Ship <b>");
    Edit(id, [&](docs::Session& s) { s.status = c.status; });
    std::string head = Open(id);
    EXPECT_NE(head.find("200 OK"), std::string::npos) << head;
    EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos);
    EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos);
    EXPECT_NE(head.find("X-Accel-Buffering: no"), std::string::npos);
    auto snap = Next();
    ASSERT_TRUE(snap);
    EXPECT_EQ(snap->event, "snapshot");
    EXPECT_NE(snap->data.find("Ship \\u003cb\\u003e"), std::string::npos);
    EXPECT_EQ(snap->json["loopStale"].get<bool>(), c.stale);
    EXPECT_TRUE(snap->json["events"].is_array());
    EXPECT_TRUE(snap->json["at"].get<std::string>().ends_with("Z"));
    auto term = Next();
    ASSERT_TRUE(term);
    EXPECT_EQ(term->event, "terminal");
    EXPECT_EQ(term->data, snap->data);
    EXPECT_TRUE(Ended());
  }
}

TEST_F(EventsTest, PublishedChangesUntilTheLoopRests) {
  Serve(*app_);
  std::string id = NewThread("Loop goal");
  Open(id);
  auto snap = Next();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->event, "snapshot");
  EXPECT_EQ(snap->json["agentLabel"], "");

  // The stream follows the thread from its first snapshot on: the first
  // change after it arrives.
  app_->threadEvents().SetLive(id, "Thinking");
  auto status = Next();
  ASSERT_TRUE(status);
  EXPECT_EQ(status->event, "status");
  EXPECT_EQ(status->json["agentLabel"], "Thinking");
  EXPECT_TRUE(status->json["agentRunning"].get<bool>());

  // A running loop without a label of its own shows "Working…".
  app_->threadEvents().SetLive(id, "");
  loop_->SetRunning(id);
  loop_->on_change(id);
  std::optional<Frame> working;
  while (auto f = Next()) {
    if (f->json["loopRunning"].get<bool>()) {
      working = f;
      break;
    }
  }
  ASSERT_TRUE(working);
  EXPECT_EQ(working->json["agentLabel"], "Working…");
  EXPECT_TRUE(working->json["agentRunning"].get<bool>());

  // The loop ends with a terminal status: "status", then "terminal", then the end.
  Edit(id, [](docs::Session& s) { s.status = "complete"; });
  loop_->Finish(id);
  auto last = Next();
  ASSERT_TRUE(last);
  EXPECT_EQ(last->event, "status");
  EXPECT_FALSE(last->json["loopRunning"].get<bool>());
  auto term = Next();
  ASSERT_TRUE(term);
  EXPECT_EQ(term->event, "terminal");
  EXPECT_EQ(term->data, last->data);
  EXPECT_TRUE(Ended());
}

// Whatever writes a thread's pending changes (a run's edits recorded
// through the store, a keep or a discard from another page) is heard on the
// thread's open streams as a "changes" frame: a page reads them again.
TEST_F(EventsTest, EveryWriteOfAThreadsChangesIsHeard) {
  Serve(*app_);
  std::string id = NewThread("Edit notes");
  auto changes = app_->workspace().Read(&workspacescope::Scoped::changes);
  ASSERT_TRUE(changes);
  Open(id);
  ASSERT_EQ(Next()->event, "snapshot");
  struct Case {
    std::string name;
    std::function<bool()> write;
  } cases[] = {
      {"edits recorded by a run",
       [&] {
         return changes->RecordEdits(ctx(), id, {{"notes.txt", "hello\n", "created"}}).has_value();
       }},
      {"kept", [&] { return changes->KeepAll(ctx(), id).has_value(); }},
      {"more recorded",
       [&] {
         return changes->RecordEdits(ctx(), id, {{"notes.txt", "hello again\n", "modified"}})
             .has_value();
       }},
      {"discarded", [&] { return changes->DiscardAll(ctx(), id).has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(c.write());
    // (Other frames may come beside it: an activity the write appended.)
    std::optional<Frame> f;
    while ((f = Next()) && f->event != "changes") {
    }
    ASSERT_TRUE(f);
    EXPECT_EQ(f->json["session"]["id"], id);
  }
}

TEST_F(EventsTest, HeartbeatThenStatus) {
  app_->Shutdown();
  AppOptions opts = Options();
  opts.session_timings = {.events_heartbeat = std::chrono::milliseconds(50),
                          .loop_poll = std::chrono::milliseconds(5)};
  app_ = NewAppOn(ws_, opts);
  Serve(*app_);
  std::string id = NewThread("Chat thread");
  Open(id);
  ASSERT_EQ(Next()->event, "snapshot");
  for (int i = 0; i < 2; ++i) {
    auto beat = Next();
    ASSERT_TRUE(beat);
    EXPECT_EQ(beat->event, "heartbeat");
    EXPECT_TRUE(beat->json["at"].get<std::string>().ends_with("Z"));
    EXPECT_EQ(beat->json.size(), 1u);
    auto status = Next();
    ASSERT_TRUE(status);
    EXPECT_EQ(status->event, "status");
    EXPECT_EQ(status->json["session"]["id"], id);
  }
  // A later tick finds the thread at rest and ends the stream.
  Edit(id, [](docs::Session& s) { s.status = "failed"; });
  std::optional<Frame> f;
  while ((f = Next()) && f->event != "terminal") {
  }
  ASSERT_TRUE(f);
  EXPECT_TRUE(Ended());
}

// Every thread made, changed or deleted, through any route, chat or run,
// reaches the workspace's thread-list stream: what keeps every window's
// list and open thread current.
TEST_F(EventsTest, EveryThreadWriteReachesTheThreadListStream) {
  Serve(*app_);
  Open("/api/workspace/thread-events", /*path=*/true);
  ASSERT_EQ(Next()->event, "ready");
  auto own = app_->workspace().Read(&workspacescope::Scoped::doc_store);
  ASSERT_TRUE(own);
  std::string id;
  struct Case {
    std::string name;
    std::function<void()> write;
    std::string change;
    bool listed;
    std::function<void(const jsonutil::Json& thread)> check;
  };
  const std::vector<Case> cases = {
      {"made through the API",
       [&] {
         auto made = Call("POST", "/api/sessions", R"({"goal":"Made <elsewhere>"})");
         ASSERT_EQ(made.code, 201) << made.body;
         id = made.json["id"].get<std::string>();
       },
       "made", true,
       [](const jsonutil::Json& t) {
         EXPECT_EQ(t["goal"], "Made <elsewhere>");
         EXPECT_EQ(t["status"], "created");
         EXPECT_FALSE(t.contains("messages"));
       }},
      {"a message another window's chat stored",
       [&] {
         EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/messages",
                        R"({"messages":[{"role":"assistant","content":"Hi"}]})")
                       .code,
                   200);
       },
       "changed", true, nullptr},
      {"renamed",
       [&] {
         EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/messages", R"({"goal":"Renamed"})").code,
                   200);
       },
       "changed", true, [](const jsonutil::Json& t) { EXPECT_EQ(t["goal"], "Renamed"); }},
      {"archived", [&] { EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/archive").code, 200); },
       "changed", true, [](const jsonutil::Json& t) { EXPECT_EQ(t["archived"], true); }},
      {"unarchived",
       [&] { EXPECT_EQ(Call("POST", "/api/sessions/" + id + "/unarchive").code, 200); }, "changed",
       true, [](const jsonutil::Json& t) { EXPECT_FALSE(t.contains("archived")); }},
      {"saved by a run",
       [&] {
         ASSERT_TRUE(docs::UpdateSession(ctx(), *own, id, [](docs::Session& s) -> core::Status {
           s.status = "complete";
           return {};
         }));
       },
       "changed", true, [](const jsonutil::Json& t) { EXPECT_EQ(t["status"], "complete"); }},
      {"a preset thread made",
       [&] { EXPECT_EQ(Call("GET", "/api/workspace/preset-thread/git").code, 200); }, "made", false,
       nullptr},
      {"a review thread made",
       [&] {
         EXPECT_EQ(Call("POST", "/api/sessions", R"({"goal":"Review changes: x.txt"})").code, 201);
       },
       "made", false, nullptr},
      {"deleted", [&] { EXPECT_EQ(Call("DELETE", "/api/sessions/" + id).code, 200); }, "deleted",
       false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.write();
    // The change this case made (a route may save a thread more than once).
    std::optional<Frame> f;
    while ((f = Next()) && !(f->event == "thread" && f->json["change"] == c.change)) {
    }
    ASSERT_TRUE(f);
    if (c.name != "a preset thread made" && c.name != "a review thread made") {
      EXPECT_EQ(f->json["id"], id);
    }
    if (c.change == "deleted") {
      EXPECT_FALSE(f->json.contains("thread"));
      EXPECT_FALSE(f->json.contains("listed"));
      continue;
    }
    EXPECT_EQ(f->json["listed"].get<bool>(), c.listed) << f->data;
    EXPECT_EQ(f->json["thread"]["id"], f->json["id"]);
    if (c.check) c.check(f->json["thread"]);
  }

  // Another folder opened: what its threads do is not this stream's, and
  // the stream ends.
  std::string other = tmp_.Mkdir("other-ws");
  app_->workspace().Build(other, false);
  auto next = app_->workspace().Read(&workspacescope::Scoped::doc_store);
  ASSERT_TRUE(next);
  ASSERT_TRUE(next->CreateSession(ctx(), "In the other folder"));
  EXPECT_TRUE(Ended());
}

TEST_F(EventsTest, RefusedStreams) {
  auto unknown = Call("GET", "/api/sessions/ghost/events");
  EXPECT_EQ(unknown.code, 404);
  EXPECT_EQ(unknown.body, "{\"error\":\"thread not found\"}\n");
  auto invalid = Call("GET", "/api/sessions/a..b/events");
  EXPECT_EQ(invalid.code, 400);
  EXPECT_EQ(invalid.json["error"], "invalid session id: \"a..b\"");
  app_->workspace().Clear();
  auto none = Call("GET", "/api/sessions/x/events");
  EXPECT_EQ(none.code, 400);
  EXPECT_EQ(none.json["code"], "no_workspace");
}

}  // namespace
}  // namespace quendaldesktop
