/*
 * Sends requests through Serve to small handlers with different signatures and compares the
 * status, body and content type with the expected text. The fixture owns one workspace scope,
 * opened or cleared as a case needs, and its Call helper builds the request, serves it and returns
 * what was recorded. Two tables cover how arguments are obtained and how errors become replies;
 * the last test covers a handler that writes its own reply.
 */
#include "internal/quendaldesktop/typedhandler/typed.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/quendaldesktop/appstate/store.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/shared/httptest/httptest.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::typedhandler {
namespace {

// The defaults are distinctive so that a reply shows which members were left undecoded.
struct Body {
  std::string name = "default";
  int64_t count = 7;
};
// A member of the wrong type keeps its default while the reader's status carries the failure:
// {"name":"a","count":"x"} leaves name "a" and count 7.
core::Status FromJson(const jsonutil::Json& j, Body& b) {
  jsonutil::ObjectReader r(j);
  r("name", b.name)("count", b.count);
  return r.status();
}

// Replies are compared as text, so the order of the members here matches the expected strings.
jsonutil::Json Echo(const Body& b) {
  return jsonutil::Object().Put("count", b.count).Put("name", b.name);
}

// Handlers of every shape the adapter serves; `fail` is what Fails returns.
struct Handlers {
  core::Error fail;

  core::Result<jsonutil::Json> Decode(httpserver::Request&, const Body& b) { return Echo(b); }
  // Differs from BodyFirst only in parameter order. With no workspace and a bad body both
  // arguments fail, and the reply tells which one was asked for first.
  core::Result<jsonutil::Json> StoreFirst(httpserver::Request&, localenv::Store&, const Body& b) {
    return Echo(b);
  }
  core::Result<jsonutil::Json> BodyFirst(httpserver::Request&, const Body& b, localenv::Store&) {
    return Echo(b);
  }
  core::Result<jsonutil::Json> Deployments(const workspacescope::DeploymentDeps& d) {
    // Runs only once the adapter has the deployments; "ok" then confirms that both the path and
    // the store are filled in.
    return jsonutil::Object().Put("ok", !d.workspace.empty() && d.store != nullptr);
  }
  core::Result<jsonutil::Json> Lenient(const Decoded<Body>& d) {
    // The handler runs even when decoding failed, and finds the failure in status beside the
    // partly filled value.
    return jsonutil::Object().Put("body", Echo(d.value)).Put("ok", d.status.has_value());
  }
  core::Result<jsonutil::Json> Declared(const DeclaredBody<Body>& d) { return Echo(d.value); }
  core::Result<jsonutil::Json> Fails(httpserver::Request&) { return std::unexpected(fail); }
  core::Result<Reply> Created(const Body& b) { return Reply{201, Echo(b)}; }
  core::Result<Reply> Coded() { return Reply::Code(409, "job_running", "busy"); }
  // The Json value converts to a Reply, which carries status 200 unless told otherwise.
  core::Result<Reply> Plain() { return jsonutil::Object().Put("ok", true); }
  // Returns nothing, so the adapter adds nothing after it. The Browser parameter is there to put
  // the workspace guard in front of a streaming handler.
  void Streams(httpserver::ResponseWriter& w, files::Browser&) {
    w.WriteHeader(202);
    (void)w.Write("raw");
  }
};

// Its status is 400, like that of a bad body, so the text is what tells the two failures apart.
constexpr std::string_view kNoWorkspaceReply =
    "{\"code\":\"no_workspace\",\"error\":\"No workspace selected. Choose a folder to browse "
    "files, run commands, and start loops.\"}\n";

// What a handler answered.
struct Answer {
  int code;
  std::string body;
  std::string content_type;
};

class TypedHandlerTest : public ::testing::Test {
 public:
  TypedHandlerTest()
      : scope_({config::NewFileStore(dir_.Sub("config.json")),
                std::make_shared<appstate::Store>(dir_.Sub("app.json"))}) {}

  void Open() { scope_.Build(dir_.Mkdir("ws"), false); }

  // Serve deduces the parameter list from the member pointer, so one helper fits each handler. An
  // empty length leaves the header unset, which a DeclaredBody handler takes as no body declared,
  // even if there is one.
  template <typename Fn>
  Answer Call(Fn fn, std::string body, std::string length = "") {
    auto r = httpserver::NewRequest("POST", "/x", std::move(body));
    if (!length.empty()) r.mutable_headers().Set("Content-Length", length);
    httptest::Recorder w;
    Serve(handlers_, scope_, fn, w, r);
    return {w.code(), w.body(), w.sent_headers().Get("Content-Type")};
  }

  // Must come before scope_, whose initializer builds its store paths from this directory.
  testutil::TempDir dir_;
  workspacescope::WorkspaceScope scope_;
  Handlers handlers_;
};

TEST_F(TypedHandlerTest, ArgumentsInParameterOrder) {
  using H = Handlers;
  struct Case {
    std::string name;
    // Handler pointers have different types, so each case wraps its call in a function of one
    // common type.
    std::function<Answer(TypedHandlerTest&)> call;
    bool workspace;
    int status;
    std::string reply;
  };
  // An unfinished object, so a case that still answers 200 with it shows that the body was not
  // decoded.
  const std::string bad = "{";
  const std::string defaults = "{\"count\":7,\"name\":\"default\"}\n";
  const std::string invalid = "{\"error\":\"invalid json body\"}\n";
  Case cases[] = {
      {"blank body keeps the defaults", [](auto& t) { return t.Call(&H::Decode, " \n\t"); }, false,
       200, defaults},
      {"null body keeps the defaults", [](auto& t) { return t.Call(&H::Decode, "null"); }, false,
       200, defaults},
      {"members decode, names without case",
       [](auto& t) { return t.Call(&H::Decode, R"({"NAME":"x","other":1})"); }, false, 200,
       "{\"count\":7,\"name\":\"x\"}\n"},
      {"bad json", [&](auto& t) { return t.Call(&H::Decode, bad); }, false, 400, invalid},
      {"wrong member type", [](auto& t) { return t.Call(&H::Decode, R"({"count":"3"})"); }, false,
       400, invalid},
      {"body past 2 MiB",
       [](auto& t) {
         // The JSON is well formed and only too long: the name alone fills the limit, and the 11
         // characters around it push the body over, so size must be the reason for the 400.
         return t.Call(&H::Decode, R"({"name":")" + std::string(kMaxJSONBody, 'a') + R"("})");
       },
       false, 400, invalid},
      {"guard before body: no workspace wins", [&](auto& t) { return t.Call(&H::StoreFirst, bad); },
       false, 400, std::string(kNoWorkspaceReply)},
      {"body before guard: the body's failure wins",
       [&](auto& t) { return t.Call(&H::BodyFirst, bad); }, false, 400, invalid},
      {"body before guard, good body: no workspace",
       [](auto& t) { return t.Call(&H::BodyFirst, "{}"); }, false, 400,
       std::string(kNoWorkspaceReply)},
      {"open workspace passes the guard", [](auto& t) { return t.Call(&H::StoreFirst, ""); }, true,
       200, defaults},
      {"deployments without workspace", [](auto& t) { return t.Call(&H::Deployments, ""); }, false,
       400, "{\"error\":\"open a workspace folder before using deployments\"}\n"},
      {"deployments with workspace", [](auto& t) { return t.Call(&H::Deployments, ""); }, true, 200,
       "{\"ok\":true}\n"},
      {"lenient body keeps what decoded",
       [](auto& t) { return t.Call(&H::Lenient, R"({"name":"a","count":"x"})"); }, false, 200,
       "{\"body\":{\"count\":7,\"name\":\"a\"},\"ok\":false}\n"},
      {"declared body: none declared", [&](auto& t) { return t.Call(&H::Declared, bad); }, false,
       200, defaults},
      {"declared body: zero length", [&](auto& t) { return t.Call(&H::Declared, bad, "0"); }, false,
       200, defaults},
      {"declared body: declared and bad", [&](auto& t) { return t.Call(&H::Declared, bad, "1"); },
       false, 400, invalid},
      {"non-200 success", [](auto& t) { return t.Call(&H::Created, R"({"count":1})"); }, false, 201,
       "{\"count\":1,\"name\":\"default\"}\n"},
      {"code and error object", [](auto& t) { return t.Call(&H::Coded, ""); }, false, 409,
       "{\"code\":\"job_running\",\"error\":\"busy\"}\n"},
      {"a value is a 200 reply", [](auto& t) { return t.Call(&H::Plain, ""); }, false, 200,
       "{\"ok\":true}\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Cases share one scope, so each first brings it to the state it needs: after "open workspace
    // passes the guard", the next case clears it again.
    if (c.workspace && scope_.Current().empty()) Open();
    if (!c.workspace && !scope_.Current().empty()) scope_.Clear();
    auto rec = c.call(*this);
    EXPECT_EQ(rec.code, c.status);
    EXPECT_EQ(rec.body, c.reply);
    // Checked for failures too: guard and decoding errors are also answered as JSON.
    EXPECT_EQ(rec.content_type, "application/json");
  }
}

// Here the handler itself returns the error, so it goes out through writeOutcome and not through
// the path for a missing argument. The no-workspace kind still gives the same reply as the guard,
// code included.
TEST_F(TypedHandlerTest, ErrorKindsCarryTheStatus) {
  struct Case {
    core::Error err;
    int status;
    std::string reply;
  } cases[] = {
      {WithStatus(400, core::Error("bad")), 400, "{\"error\":\"bad\"}\n"},
      {WithStatus(401, core::Error("who")), 401, "{\"error\":\"who\"}\n"},
      {WithStatus(403, core::Error("no")), 403, "{\"error\":\"no\"}\n"},
      {WithStatus(404, core::Error("gone")), 404, "{\"error\":\"gone\"}\n"},
      {WithStatus(409, core::Error("busy")), 409, "{\"error\":\"busy\"}\n"},
      {WithStatus(502, core::Error("<up>")), 502, "{\"error\":\"\\u003cup\\u003e\"}\n"},
      {WithStatus(503, core::Error("off")), 503, "{\"error\":\"off\"}\n"},
      // The step prefix of a wrapped error keeps its status.
      {WithStatus(404, core::Error("x")).Wrap("read"), 404, "{\"error\":\"read: x\"}\n"},
      // No status kind: a server fault; an empty message reads "error".
      {core::Error("boom"), 500, "{\"error\":\"boom\"}\n"},
      {core::Error(core::kNotExist), 500, "{\"error\":\"file does not exist\"}\n"},
      {WithStatus(400, core::Error("")), 400, "{\"error\":\"error\"}\n"},
      {core::Error(kErrNoWorkspace), 400, std::string(kNoWorkspaceReply)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    // Fails returns this member, so it must be set before the call.
    handlers_.fail = c.err;
    auto rec = Call(&Handlers::Fails, "");
    EXPECT_EQ(rec.code, c.status);
    EXPECT_EQ(rec.body, c.reply);
  }
}

TEST_F(TypedHandlerTest, StreamingHandlerWritesItself) {
  auto rec = Call(&Handlers::Streams, "");
  // The guard fails before the handler has written anything, so the adapter can still send a full
  // JSON error.
  EXPECT_EQ(rec.code, 400);
  EXPECT_EQ(rec.body, kNoWorkspaceReply);
  Open();
  rec = Call(&Handlers::Streams, "");
  EXPECT_EQ(rec.code, 202);
  // Exactly the handler's own bytes, with no JSON outcome added after them.
  EXPECT_EQ(rec.body, "raw");
}

}  // namespace
}  // namespace quendaldesktop::typedhandler
