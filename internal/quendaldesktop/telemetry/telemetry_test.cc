/*
 * Drives the telemetry client against a fake product server and checks what arrives there. Events
 * enter through Track, wait in a queue and leave together as one JSON POST when the queue is
 * flushed; the tests then read the requests the server logged. All but the last test set an
 * hour-long flush interval, so their explicit Flush calls decide when a batch goes out. The last
 * one uses a short interval and lets the client's own task send. Bug reports skip the queue and
 * are posted straight away by SendBugReport.
 */
#include "internal/quendaldesktop/telemetry/telemetry.h"

#include <gtest/gtest.h>

#include <atomic>

#include "internal/quendaldesktop/telemetry/fakeproduct/fakeproduct.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace telemetry {
namespace {

const std::string kBatchPath = "/api/tidewell/telemetry";
const std::string kReportPath = "/api/tidewell/bug-report";

// A client whose flush task never fires during a test.
std::shared_ptr<Client> Quiet(const fakeproduct::Server& srv, BearerFunc bearer = nullptr,
                              std::string visitor = "v-1") {
  Options opts;
  opts.flush_interval = std::chrono::hours(1);
  return NewClient(srv.url(), std::move(bearer), visitor, opts);
}

// Keeps the batch's order, so comparing the result checks the order of the events as well as their
// names.
std::vector<std::string> Paths(const jsonutil::Json& batch) {
  std::vector<std::string> out;
  for (const auto& e : batch["events"]) out.push_back(e["path"].get<std::string>());
  return out;
}

// Both ends are included: Names("e", 9, 40) gives the 32 paths "/e9" to "/e40". The slash is added
// here because the client puts one in front of each tracked name.
std::vector<std::string> Names(const std::string& prefix, int from, int to) {
  std::vector<std::string> out;
  for (int i = from; i <= to; ++i) out.push_back("/" + prefix + std::to_string(i));
  return out;
}

TEST(TelemetryTest, BatchKeepsTheNewest32) {
  fakeproduct::Server srv;
  auto c = Quiet(srv);
  auto ctx = core::Context::Background();
  EXPECT_TRUE(c->Flush(ctx));  // nothing queued: nothing sent
  EXPECT_TRUE(srv.Requests().empty());

  // Taken before the first Track, so it is a lower bound for the events' millisecond timestamps.
  const int64_t before =
      std::chrono::duration_cast<std::chrono::milliseconds>(core::Now().time_since_epoch()).count();
  // Eight more than the queue holds: e1 to e8 are pushed out from the old end, which leaves e9 to
  // e40.
  for (int i = 1; i <= 40; ++i) c->Track("e" + std::to_string(i));
  ASSERT_TRUE(c->Flush(ctx));
  auto sent = srv.Requests(kBatchPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].method, "POST");
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(sent[0].authorization, "");  // nobody signed in
  const auto& b = sent[0].json;
  EXPECT_EQ(Paths(b), Names("e", 9, 40));
  // The raw text is compared because that also pins the order of the members. The prefix stops at
  // the opening quote of arch, whose value depends on the machine. The visitor id is sent as the
  // session id too.
  EXPECT_TRUE(sent[0].body.starts_with(
      R"({"schemaVersion":1,"siteKey":"tidewell-desktop","visitorId":"v-1","sessionId":"v-1",)"
      R"("client":{"os":"linux","arch":")"))
      << sent[0].body;
  EXPECT_EQ(b["client"]["appVersion"], "2.0.0");
  EXPECT_EQ(b["client"]["deviceType"], "desktop");
  EXPECT_FALSE(b["client"]["arch"].get<std::string>().empty());
  const auto& first = b["events"][0];
  EXPECT_EQ(first["type"], "action");
  EXPECT_GE(first["ts"].get<int64_t>(), before);
  EXPECT_FALSE(first.contains("meta"));  // no meta: no member

  // The batch left the queue.
  ASSERT_TRUE(c->Flush(ctx));
  EXPECT_EQ(srv.Requests(kBatchPath).size(), 1u);
}

TEST(TelemetryTest, NamesAndMetaAreSanitised) {
  struct Case {
    std::string name;
    jsonutil::Json meta;
    std::string want_path;
    std::string want_meta;  // compact JSON; "" when the member is left out
  };
  // In names the outer blanks are trimmed and each inner space becomes a dash, so two spaces give
  // "--". The value after a token-like key is replaced by a mask, whose own space is kept. Meta
  // keys come out sorted, which moves zeta from first to last. Null, an empty object and an array
  // each leave the member out.
  const Case cases[] = {
      {"  workspace  opened ", nullptr, "/workspace--opened", ""},
      {"app_start", jsonutil::Json::object(), "/app_start", ""},
      {"login",
       {{"zeta", "API_TOKEN=abc123"}, {"count", 3}, {"ok", true}, {"f", 1.5}},
       "/login",
       R"({"count":3,"f":1.5,"ok":true,"zeta":"API_TOKEN= ••••"})"},
      {"x GITHUB_TOKEN=abc", nullptr, "/x-GITHUB_TOKEN= ••••", ""},
      {"note", {{"nested", {{"k", "PASSWORD=x"}}}}, "/note", R"({"nested":{"k":"PASSWORD=x"}})"},
      {"list", jsonutil::Json::array({1}), "/list", ""},
  };
  fakeproduct::Server srv;
  auto c = Quiet(srv);
  for (const auto& tc : cases) c->Track(tc.name, tc.meta);
  ASSERT_TRUE(c->Flush(core::Context::Background()));
  auto sent = srv.Requests(kBatchPath);
  ASSERT_EQ(sent.size(), 1u);
  const auto& events = sent[0].json["events"];
  // Must stop the test on a mismatch: the loop below pairs event i with case i, which relies on
  // one event per Track call, in call order.
  ASSERT_EQ(events.size(), std::size(cases));
  for (size_t i = 0; i < events.size(); ++i) {
    SCOPED_TRACE(cases[i].name);
    EXPECT_EQ(events[i]["path"], cases[i].want_path);
    if (cases[i].want_meta.empty()) {
      EXPECT_FALSE(events[i].contains("meta"));
    } else {
      EXPECT_EQ(jsonutil::Marshal(events[i]["meta"]), cases[i].want_meta);
    }
  }
}

TEST(TelemetryTest, FailedBatchGoesBackInFrontOfNewerEvents) {
  struct Case {
    // The first is the size of the batch that gets the 503, the second the number of events
    // tracked while that request is under way.
    int failed, tracked_during_send;
    std::vector<std::string> want;
  };
  std::vector<std::string> three_and_two = Names("old", 1, 3);
  for (auto& n : Names("new", 1, 2)) three_and_two.push_back(n);
  // With 32 old events the queue is already full when the batch returns, so none of the five new
  // ones fit. With 3 + 2 = 5 there is room for both, old before new. This is the reverse of plain
  // Track, where the oldest events give way.
  const Case cases[] = {
      {32, 5, Names("old", 1, 32)},  // the failed ones stay, the new are dropped
      {3, 2, three_and_two},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.failed);
    fakeproduct::Server srv;
    auto c = Quiet(srv);
    for (int i = 1; i <= tc.failed; ++i) c->Track("old" + std::to_string(i));
    srv.SetStatus(kBatchPath, 503);
    // Runs while Flush is still waiting for its answer, so the new events land after the batch has
    // left the queue and before it is put back. It also means the client must accept Track during
    // a send.
    srv.SetOnRequest([&](const fakeproduct::Logged&) {
      for (int i = 1; i <= tc.tracked_during_send; ++i) c->Track("new" + std::to_string(i));
    });
    auto st = c->Flush(core::Context::Background());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "telemetry: 503 Service Unavailable");

    // Without this the second send would track the new events once more.
    srv.SetOnRequest(nullptr);
    srv.SetStatus(kBatchPath, 200);
    ASSERT_TRUE(c->Flush(core::Context::Background()));
    auto sent = srv.Requests(kBatchPath);
    // The server logs the refused request as well, so the retry is the second entry.
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(Paths(sent[1].json), tc.want);
  }
}

TEST(TelemetryTest, TransportFailureKeepsTheBatch) {
  const std::string url = "http://127.0.0.1:1";  // nobody listens there
  Options opts;
  opts.flush_interval = std::chrono::hours(1);
  auto c = NewClient(url, nullptr, "v", opts);
  c->Track("kept");
  auto st = c->Flush(core::Context::Background());
  ASSERT_FALSE(st);
  // Only the start of the message is fixed; the reason that follows comes from the system.
  EXPECT_TRUE(st.error().message().starts_with("Post \"" + url + kBatchPath + "\""))
      << st.error().message();
  // Still queued: a second attempt fails the same way instead of finding
  // nothing to send.
  EXPECT_FALSE(c->Flush(core::Context::Background()));
}

TEST(TelemetryTest, OversizedBatchIsDropped) {
  fakeproduct::Server srv;
  auto c = Quiet(srv);
  const std::string big(2100, 'x');
  // Exactly as many events as the queue keeps, so none is pushed out and the blobs alone add up to
  // 32 * 2100 = 67200 bytes.
  for (int i = 0; i < 32; ++i) c->Track("big", {{"blob", big}});
  auto st = c->Flush(core::Context::Background());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "telemetry payload too large");
  EXPECT_TRUE(srv.Requests().empty());

  // Unlike a 503 or a failed connection, this failure does not put the batch back. If it did, the
  // same events would fail each later flush and "/after" would not get out.
  c->Track("after");
  ASSERT_TRUE(c->Flush(core::Context::Background()));
  auto sent = srv.Requests(kBatchPath);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(Paths(sent[0].json), std::vector<std::string>{"/after"});
}

TEST(TelemetryTest, BearerAndEndpoints) {
  fakeproduct::Server srv;
  // Atomic so that the count holds whichever thread the client calls the bearer function on.
  std::atomic<int> bearer_calls = 0;
  Options opts;
  opts.flush_interval = std::chrono::hours(1);
  // Two inputs that need tidying: the base URL ends in a slash, which must not be doubled in the
  // endpoint, and the visitor id is blank, so the client makes up its own.
  auto c = NewClient(
      srv.url() + "/",
      [&](const core::ContextPtr& ctx) {
        EXPECT_TRUE(ctx);
        ++bearer_calls;
        return std::string("tok-1");
      },
      "  ", opts);
  EXPECT_EQ(c->endpoint(), srv.url() + kBatchPath);
  EXPECT_TRUE(c->visitorID().starts_with("desktop-"));
  // The prefix "desktop-" has 8 characters, so this asks for at least three more after it.
  EXPECT_GT(c->visitorID().size(), 10u);

  c->Track("e");
  ASSERT_TRUE(c->Flush(core::Context::Background()));
  auto batch = srv.Requests(kBatchPath);
  ASSERT_EQ(batch.size(), 1u);
  EXPECT_EQ(batch[0].authorization, "Bearer tok-1");
  EXPECT_EQ(batch[0].json["visitorId"], c->visitorID());
  EXPECT_EQ(batch[0].json["sessionId"], c->visitorID());
  // Creating the client and sending one batch ask for the token once in total.
  EXPECT_EQ(bearer_calls, 1);
}

TEST(TelemetryTest, BugReports) {
  fakeproduct::Server srv;
  auto c = Quiet(srv, [](const core::ContextPtr&) { return std::string("tok-2"); });
  auto ctx = core::Context::Background();
  ASSERT_TRUE(c->SendBugReport(ctx, "Crash <b>", "steps\nAPI_KEY=abc123", {{"panel", "chat"}}));
  ASSERT_TRUE(c->SendBugReport(ctx, "", "no meta"));
  auto sent = srv.Requests(kReportPath);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].authorization, "Bearer tok-2");
  EXPECT_EQ(sent[0].content_type, "application/json");
  EXPECT_EQ(
      sent[0].body,
      R"({"title":"Crash \u003cb\u003e","body":"steps\nAPI_KEY= ••••","meta":{"panel":"chat"}})");
  // An empty title is accepted, and missing meta becomes an empty object, whereas an event leaves
  // the member out.
  EXPECT_EQ(sent[1].body, R"({"title":"","body":"no meta","meta":{}})");
  EXPECT_TRUE(srv.Requests(kBatchPath).empty());  // reports are never queued

  srv.SetStatus(kReportPath, 500);
  auto st = c->SendBugReport(ctx, "t", "b");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "bug report: 500 Internal Server Error");
  // The two reports above plus the one that got the 500.
  EXPECT_EQ(srv.Requests(kReportPath).size(), 3u);  // not retried
}

TEST(TelemetryTest, FlushTaskSendsAndStopsOnShutdown) {
  fakeproduct::Server srv;
  Options opts;
  opts.flush_interval = std::chrono::milliseconds(20);
  auto c = NewClient(srv.url(), nullptr, "v", opts);
  c->Track("tick");
  // Nothing here calls Flush, so this request can only come from the client's timer.
  ASSERT_TRUE(testutil::Eventually([&] { return srv.Requests(kBatchPath).size() == 1; }));
  c->Shutdown();
  c->Track("after-shutdown");
  c->Shutdown();  // a second call is harmless
  // Destroyed before the count is taken, so a send from the destructor would show up as a second
  // request.
  c.reset();
  EXPECT_EQ(srv.Requests(kBatchPath).size(), 1u);
}

}  // namespace
}  // namespace telemetry
