/*
 * Runs the agent loop against scripted model replies and a small set of fake tools, then checks
 * the final message, the recorded steps and the conversation sent with each model call. A test
 * builds a script of replies, hands it to a caller that gives out one reply per model call, and
 * passes that caller to Run with a registry and options. Because the caller keeps a copy of each
 * conversation, nudges, observations, compaction and shrinking are checked by looking at what the
 * model would have seen. Script length matters: one call too many fails with "script exhausted",
 * and one too few shows in the call count. Callers and scripts are built anew for each run, since
 * the position in the script only moves forward.
 */
#include "internal/shared/agentloop/loop.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "internal/shared/agentloop/compact.h"
#include "internal/shared/agentloop/tokens.h"

namespace agentloop {
namespace {

// One scripted model reply: a text (streamed as `chunks` when given) or an
// error.
struct Reply {
  std::string text;
  // When set, the call fails with this message and neither the text nor the chunks are used.
  std::optional<std::string> error;
  // Left empty, the text is streamed as a single fragment.
  std::vector<std::string> chunks;
};
Reply R(std::string text) { return {std::move(text), std::nullopt, {}}; }
Reply Err(std::string msg) { return {"", std::move(msg), {}}; }
// The text is joined from the pieces before they are moved into the reply, so the returned text
// and the streamed fragments agree: "Hello" and " world" return "Hello world".
Reply Chunks(std::vector<std::string> chunks) {
  std::string text;
  for (const auto& c : chunks) text += c;
  return {text, std::nullopt, std::move(chunks)};
}
// The error carries nothing but its message, so the loop has to recognise a context overflow from
// this wording; other errors, such as "503 busy", end the run without recovery.
Reply Overflow() {
  return Err("llama.cpp chat 400 Bad Request: the request exceeds the available context size");
}

// The arguments are pasted in as raw JSON, so they must be a valid object for the call to parse.
// Call("boom") gives {"tool":"boom","args":{}}.
std::string Call(const std::string& tool, const std::string& args_json = "{}") {
  return "{\"tool\":\"" + tool + "\",\"args\":" + args_json + "}";
}

// Answers from a script and records every conversation it was sent.
class ScriptCaller : public StreamingCaller {
 public:
  explicit ScriptCaller(std::vector<Reply> script) : script_(std::move(script)) {}

  core::Result<std::string> Chat(const core::ContextPtr&,
                                 const std::vector<Message>& messages) override {
    // Recorded before the script is looked at, so calls that fail or run past the end are counted
    // too.
    calls.push_back(messages);
    // A loop that asks once too often gets an ordinary failed result here, which then shows up as
    // a failed status in the test.
    if (next_ >= script_.size()) return core::Fail("script exhausted");
    // The position moves on for error replies as well, so a retry after an error gets the next
    // entry and not the same error again.
    const Reply& r = script_[next_++];
    if (r.error) return core::Fail(*r.error);
    return r.text;
  }

  core::Result<std::string> ChatStream(const core::ContextPtr& ctx,
                                       const std::vector<Message>& messages,
                                       const DeltaFunc& on_delta) override {
    // Chat advances the position, so it is saved first; afterwards it still points at the reply
    // just given. An exhausted script makes Chat fail, and the early return keeps this index from
    // being used out of range.
    size_t at = next_;
    auto out = Chat(ctx, messages);
    if (!out) return out;
    const Reply& r = script_[at];
    if (r.chunks.empty()) {
      // A reply without pieces arrives whole, so scripts that are not about streaming still work
      // when a delta callback is set.
      on_delta(r.text);
    } else {
      for (const auto& c : r.chunks) on_delta(c);
    }
    return out;
  }

  // One full copy per model call, in order: calls[0] is the first request and calls.back() the
  // last, which normally holds what earlier turns added, unless compaction or shrinking replaced
  // it.
  std::vector<std::vector<Message>> calls;

 private:
  std::vector<Reply> script_;
  size_t next_ = 0;
};

// The same script without streaming.
class PlainCaller : public Caller {
 public:
  explicit PlainCaller(std::vector<Reply> script) : inner(std::move(script)) {}
  core::Result<std::string> Chat(const core::ContextPtr& ctx,
                                 const std::vector<Message>& messages) override {
    return inner.Chat(ctx, messages);
  }
  // Held as a member and not used as a base class: inheriting from it would make this a
  // StreamingCaller too, and the check that such a caller streams nothing would lose its subject.
  ScriptCaller inner;
};

// Builds tools whose outcome is chosen by name and arguments. Between them they cover the ways a
// step can end: plain success, a successful result whose text reports a failure, a failed result,
// a nonzero exit code and a thrown exception.
Registry workspaceTools() {
  auto path_of = [](const Args& a) {
    auto it = a.find("path");
    // A missing path, or one that is not a string, becomes the empty string, so read_file then
    // succeeds with "content of ".
    return it != a.end() && it->second.is_string() ? it->second.get<std::string>() : "";
  };
  return NewRegistry({
      Tool{"read_file", "Read a file", "",
           [path_of](const core::ContextPtr&, const Args& a) -> core::Result<std::string> {
             std::string p = path_of(a);
             // This is a successful result whose text tells of a failure, so the loop has to find
             // the reason by reading the observation. The second line is there to show that just
             // the first becomes the step's error.
             if (p.starts_with("missing")) return "Cannot read " + p + ": no such file\nhint";
             if (p.starts_with("home/.")) return "Cannot read " + p + ": blocked: credential file";
             // The same kind of refusal as for the home files, but delivered as a failed result,
             // so both routes to a failure reason are covered.
             if (p.starts_with("keys/")) return core::Fail(p + ": blocked: private key");
             // Longer than the default limit of 6000 characters and than the limits of 100 and
             // 8000 set by the tests, so it is cut in each of them.
             if (p == "big") return std::string(10000, 'x');
             return "content of " + p;
           }},
      Tool{"list_files", "List", "",
           [](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
             return std::string("a.go\nb.go");
           }},
      Tool{"fails", "", "",
           [](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
             return core::Fail("path is required");
           }},
      Tool{"run_command", "", "",
           [](const core::ContextPtr&, const Args& a) -> core::Result<std::string> {
             // The code is printed as JSON, so {"code":2} yields "exit code: 2" and then "out".
             // The argument must be given, because at() throws when it is missing.
             return "exit code: " + jsonutil::Marshal(a.at("code")) + "\nout";
           }},
      Tool{"boom", "", "",
           [](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
             // Leaves the tool by exception and not by a failed result; the loop has to catch it
             // and record "panic: nil map" as the step's error instead of letting it end the run.
             throw std::runtime_error("nil map");
           }},
  });
}

// Two messages, system and question, so whatever the loop appends starts at index 2, the default
// start used by added().
std::vector<Message> prompt(const std::string& question) {
  return {{"system", "You are a helper.", {}}, {"user", question, {}}};
}

// The user messages the loop added to a conversation: nudges and
// observations, in order.
std::vector<std::string> added(const std::vector<Message>& conv, size_t from = 2) {
  std::vector<std::string> out;
  for (size_t i = from; i < conv.size(); ++i) {
    if (conv[i].role == "user") out.push_back(conv[i].content);
  }
  return out;
}

// Turns the string_view constants into strings, which the tests need in order to append text to
// them with +.
std::string S(std::string_view v) { return std::string(v); }

// One full cycle with a call under another name: the registry holds no tool called "cat", yet the
// body of read_file runs, while the step and the observation keep the name the model wrote.
TEST(Loop, ToolThenAnswer) {
  // The call is wrapped in prose and the answer in blanks, so this also checks that a call is
  // found inside a longer reply and that the final message is trimmed.
  ScriptCaller caller({R("Sure.\n" + Call("cat", R"({"path":"main.go"})")), R("  It prints hi. ")});
  Registry tools = workspaceTools();
  std::vector<std::string> events;
  Options opts;
  opts.on_before_step = [&](const std::string& tool, const Args& args) {
    events.push_back("before " + tool + " " + args.at("path").get<std::string>());
  };
  opts.on_step = [&](const StepTrace& s) { events.push_back("step " + s.observation); };
  auto in = prompt("hi");
  auto [res, status] = agentloop::Run(core::Context::Background(), caller, in, &tools, opts);

  ASSERT_TRUE(status) << status.error().message();
  EXPECT_EQ(res.message, "It prints hi.");
  ASSERT_EQ(res.steps.size(), 1u);
  EXPECT_EQ(res.steps[0].tool, "cat");  // as written, though read_file ran
  EXPECT_EQ(res.steps[0].observation, "content of main.go");
  EXPECT_EQ(res.steps[0].error, "");
  // The before-step callback must come first, and the step callback must already have the finished
  // observation.
  EXPECT_EQ(events, (std::vector<std::string>{"before cat main.go", "step content of main.go"}));
  EXPECT_FALSE(res.needs_split);
  EXPECT_TRUE(res.usage.IsZero());

  ASSERT_EQ(caller.calls.size(), 2u);
  const auto& second = caller.calls[1];
  // System, question, the model's reply and the observation. The reply goes back word for word,
  // including the prose before the call.
  ASSERT_EQ(second.size(), 4u);
  EXPECT_EQ(second[2].role, "assistant");
  EXPECT_EQ(second[2].content, "Sure.\n" + Call("cat", R"({"path":"main.go"})"));
  EXPECT_EQ(second[3], (Message{"user", "OBSERVATION [cat]:\ncontent of main.go", {}}));
  EXPECT_EQ(in.size(), 2u);  // the caller's messages are never changed
}

// Checks how each kind of tool outcome turns into a step's error and observation, and where long
// observations are cut. A failed step does not end the run; the loop passes the failure on and
// asks the model again.
TEST(Loop, StepFailuresAndObservationLimit) {
  ScriptCaller caller({R(Call("boom")), R(Call("fails")), R(Call("run_command", R"({"code":2})")),
                       R(Call("run_command", R"({"code":0})")),
                       R(Call("read_file", R"({"path":"big"})")), R(Call("nope")), R("done")});
  Registry tools = workspaceTools();
  Options opts;
  // Above the default of 6, which the six tool calls alone would use up before "done" arrives as
  // an ordinary reply.
  opts.max_steps = 10;
  opts.max_observation_chars = 100;
  auto [res, status] =
      agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
  ASSERT_TRUE(status);
  EXPECT_EQ(res.message, "done");
  ASSERT_EQ(res.steps.size(), 6u);
  EXPECT_EQ(res.steps[0].error, "panic: nil map");
  EXPECT_EQ(res.steps[0].observation, "ERROR: panic: nil map");
  EXPECT_EQ(res.steps[1].error, "path is required");
  // The tool itself succeeded here; the failure is read from the exit code line in its output, and
  // a code of 0 in the next step gives none.
  EXPECT_EQ(res.steps[2].error, "command failed (exit code 2)");
  EXPECT_EQ(res.steps[3].error, "");
  // The limit counts the kept text and the marker comes on top, so the observation ends up longer
  // than 100 characters.
  EXPECT_EQ(res.steps[4].observation, std::string(100, 'x') + "\n…(truncated)…");
  // The tools are listed in name order, not in the order they were registered, which began with
  // read_file.
  EXPECT_EQ(res.steps[5].error,
            "unknown tool \"nope\"; available tools: boom, fails, list_files, read_file, "
            "run_command");

  // With no limit given, observations are cut after 6000 characters.
  ScriptCaller again({R(Call("read_file", R"({"path":"big"})")), R("ok")});
  auto [res2, status2] =
      agentloop::Run(core::Context::Background(), again, prompt("hi"), &tools, {});
  ASSERT_EQ(res2.steps.size(), 1u);
  EXPECT_EQ(res2.steps[0].observation, std::string(6000, 'x') + "\n…(truncated)…");
}

// Pins down which observation texts count as failures. "ERROR:" gives the trimmed rest, so a bare
// "ERROR:" gives no reason; a "Cannot " line is taken whole, but the space is required, so
// "Cannotread" does not match. The first "exit code:" line decides alone: a 0 or an unreadable
// value there yields no failure even when a later line says 3. Text after the number is ignored,
// as in "-1 (killed)".
TEST(Loop, ObservationFailureReasons) {
  struct Case {
    std::string obs, want;
  } cases[] = {
      {"", ""},
      {"  ERROR:  disk full ", "disk full"},
      {"ERROR:", ""},
      {"Cannot read a.go: not found\nTry find_files", "Cannot read a.go: not found"},
      {"  Cannot list x  ", "Cannot list x"},
      {"Cannotread", ""},
      {"ran\n exit code: 2\nstderr", "command failed (exit code 2)"},
      {"exit code:  -1 (killed)", "command failed (exit code -1)"},
      {"exit code: 0\nexit code: 3", ""},
      {"exit code: x\nexit code: 3", ""},
      {"all good", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(observationFailure(c.obs), c.want) << c.obs;
}

// Checks when a prose or broken reply earns a nudge and when it is accepted. A nudge gives the
// model another chance, not an endless series: the second "Let me check that." becomes the answer,
// and a second malformed call ends in the fixed answer, followed by the steps run so far if there
// are some.
TEST(Loop, ProseNudges) {
  const std::string deferral = S(kDeferralNudge);
  const std::string malformed = S(kMalformedToolNudge);
  struct Case {
    std::string name;
    std::string question;
    // The last entry must be the reply that ends the run, since the number of calls is compared
    // with the script's length.
    std::vector<Reply> script;
    std::string want_message;
    std::vector<std::string> want_added;  // user messages of the last call
  } cases[] = {
      {"deferral once",
       "hello there",
       {R("Let me check that."), R("Let me check that.")},
       "Let me check that.",
       {deferral}},
      {"explore first",
       "where is the router defined?",
       {R("In main."), R(" In main. ")},
       "In main.",
       {S(kExploreFirstNudge)}},
      {"explore not for a short question", "where is x?", {R("In y.")}, "In y.", {}},
      {"explore not after a step",
       "where is the router defined?",
       {R(Call("list_files")), R("In main.")},
       "In main.",
       {"OBSERVATION [list_files]:\na.go\nb.go"}},
      {"malformed twice without steps",
       "hi",
       {R("{\"tool\": read_file}"), R("{\"tool\": oops")},
       S(kMalformedToolAnswer),
       {malformed}},
      {"malformed after a step",
       "hi",
       {R(Call("list_files")), R("```json\n{\"tool\": x,}\n```"), R("{\"action\": y")},
       S(kMalformedToolAnswer) + "\n\nWhat ran before that:\n- list_files",
       {"OBSERVATION [list_files]:\na.go\nb.go", malformed}},
      {"recovery after a failed step",
       "hi",
       {R(Call("fails")), R("Step 1: list the folder. Step 2: read it."), R("Gave up.")},
       "Gave up.",
       {"OBSERVATION [fails]:\nERROR: path is required", S(kRecoveryNudge)}},
      {"no recovery after a good step",
       "hi",
       {R(Call("list_files")), R("Step 1: list the folder.")},
       "Step 1: list the folder.",
       {"OBSERVATION [list_files]:\na.go\nb.go"}},
      // The explore check reads the last user message, which is now the nudge.
      {"deferral hides the workspace question",
       "where is the router defined?",
       {R("Let me look."), R("Let me look again.")},
       "Let me look again.",
       {deferral}},
  };
  Registry tools = workspaceTools();
  for (const auto& c : cases) {
    ScriptCaller caller(c.script);
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt(c.question), &tools, {});
    ASSERT_TRUE(status) << c.name << ": " << status.error().message();
    EXPECT_EQ(res.message, c.want_message) << c.name;
    // Stopping early leaves a smaller count here; asking once more would already have failed the
    // status check above with "script exhausted".
    EXPECT_EQ(caller.calls.size(), c.script.size()) << c.name;
    // The last request shows the whole history, because nothing in these short runs triggers
    // compaction.
    EXPECT_EQ(added(caller.calls.back()), c.want_added) << c.name;
  }
}

// A null registry and an empty one must behave alike: one model call and no nudge, even though the
// question is about the workspace. A reply that is a tool call, valid or broken, is replaced by
// the fixed answer, since its JSON would mean nothing to the user.
TEST(Loop, WithoutTools) {
  struct Case {
    std::string name;
    Reply reply;
    std::string want;
  } cases[] = {
      {"valid call", R(Call("read_file", R"({"path":"a"})")), S(kNoToolsAnswer)},
      {"broken call", R("{\"tool\": read"), S(kNoToolsAnswer)},
      {"prose", R("  Hello!\n"), "Hello!"},
  };
  Registry empty;
  for (const auto& c : cases) {
    // The casts give both entries one type; a bare nullptr next to a Registry pointer would not
    // let the list's element type be deduced.
    for (const Registry* reg :
         {static_cast<const Registry*>(nullptr), static_cast<const Registry*>(&empty)}) {
      ScriptCaller caller({c.reply});
      auto [res, status] =
          agentloop::Run(core::Context::Background(), caller, prompt("where is main.go?"), reg, {});
      ASSERT_TRUE(status);
      EXPECT_EQ(res.message, c.want) << c.name;
      EXPECT_EQ(caller.calls.size(), 1u) << c.name;
    }
  }
  // A failed call passes its error through unchanged and leaves the message empty.
  ScriptCaller failing({Err("connection refused")});
  auto [res, status] =
      agentloop::Run(core::Context::Background(), failing, prompt("hi"), nullptr, {});
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().message(), "connection refused");
  EXPECT_EQ(res.message, "");
}

// The turn is stopped while a step waits (the user closed the page during
// a command's question): the run ends with what the step says became of
// it, not with the next model call's bare "context canceled". A step that
// finished before the stop lets the run go on as before.
TEST(Loop, AStopDuringAStepEndsWithTheStepsWords) {
  struct Case {
    std::string name;
    // A default error has an empty message, and the code below tests for that to let the step
    // succeed.
    core::Error step_error;  // none: the step succeeds
    std::string want;
    // Null skips the check of the error's identity. The case "interrupted" has no identity of its
    // own but still expects kCanceled, so the loop has to supply it when the context has ended.
    const core::ErrorKind* want_kind;
  } cases[] = {
      {"a step that says why", core::Error("not answered in 4s; nothing ran", &core::kCanceled),
       "not answered in 4s; nothing ran", &core::kCanceled},
      {"a step without an identity", core::Error("interrupted"), "interrupted", &core::kCanceled},
      {"a step that finished", core::Error(), "context canceled", nullptr},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = core::WithCancel(core::Context::Background());
    Registry tools = NewRegistry({Tool{
        "ask", "", "", [&](const core::ContextPtr&, const Args&) -> core::Result<std::string> {
          // Cancelled before the tool returns, so the context has already ended when the loop
          // looks at the step's outcome.
          cancel();
          if (c.step_error.message().empty()) return std::string("exit code: 0");
          return core::Fail(c.step_error);
        }}});
    // As a real caller does once the turn's context has ended.
    ScriptCaller caller({R(Call("ask")), Err("context canceled"), R("done")});
    auto [res, status] = agentloop::Run(ctx, caller, prompt("hi"), &tools, {});
    ASSERT_FALSE(status) << c.name;
    EXPECT_EQ(status.error().message(), c.want) << c.name;
    if (c.want_kind) EXPECT_TRUE(status.error().Is(*c.want_kind)) << c.name;
    ASSERT_EQ(res.steps.size(), 1u) << c.name;
    EXPECT_EQ(res.steps[0].error, c.step_error.message()) << c.name;
    EXPECT_EQ(caller.calls.size(), c.step_error.message().empty() ? 2u : 1u) << c.name;
  }
}

// Follows the guard against repeating a failing call. With five replies, the first two calls run
// and fail, the third is refused with the warning, the fourth with the stop text, and the fifth
// has to be the answer; if it is a call again, a fallback listing the two steps takes its place.
TEST(Loop, RepeatedFailingCall) {
  const std::string same = Call("fails", R"({"path":"x"})");
  struct Case {
    std::string name;
    Reply last;
    std::string want;
  } cases[] = {
      {"prose after the stop", R(" I could not read x. "), "I could not read x."},
      {"a call after the stop", R(same),
       S(kRepeatStopAnswerPrefix) + "- fails (error: path is required)\n- fails (error: path is "
                                    "required)"},
  };
  Registry tools = workspaceTools();
  for (const auto& c : cases) {
    ScriptCaller caller({R(same), R(same), R(same), R(same), c.last});
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(res.message, c.want) << c.name;
    EXPECT_EQ(res.steps.size(), 2u) << c.name;  // refused calls record no step
    const std::string obs = "OBSERVATION [fails]:\nERROR: path is required";
    // A refused call gets a nudge in place of an observation, so two observations are followed by
    // two nudges, both giving 2 as the failure count. No path-guessing nudge appears, although
    // four failing calls were asked for.
    EXPECT_EQ(added(caller.calls.back()),
              (std::vector<std::string>{
                  obs, obs,
                  "You already called fails with these exact arguments 2 times and it failed "
                  "every time. Do not call it again. Try a different tool or path, or give your "
                  "final answer. If a path does not exist, say so and move on.",
                  "You keep repeating fails with the same arguments after it has already failed 2 "
                  "times. Stop calling tools now and answer in plain text using what you already "
                  "know."}))
        << c.name;
  }

  // An alias of the same tool is another call; different arguments too.
  ScriptCaller varied({R(same), R(same), R(Call("FAILS", R"({"path":"x"})")),
                       R(Call("fails", R"({"path":"y"})")), R("ok")});
  auto [res, status] =
      agentloop::Run(core::Context::Background(), varied, prompt("hi"), &tools, {});
  ASSERT_TRUE(status);
  // Four steps mean that none of the calls was refused: each distinct key was tried at most twice.
  EXPECT_EQ(res.steps.size(), 4u);
}

TEST(Loop, FailureStreaks) {
  // Each number gives a different path, which keeps the guard against repeated calls out of the
  // way and leaves the streak of failures as the thing tested.
  auto missing = [](int n) {
    return R(Call("read_file", "{\"path\":\"missing" + std::to_string(n) + "\"}"));
  };
  const std::string guess = S(kPathGuessingNudge);
  // Three failures, a success, then six failures in a row.
  std::vector<Reply> script = {missing(1), missing(2), missing(3), R(Call("list_files"))};
  for (int n = 4; n < 10; ++n) script.push_back(missing(n));
  script.push_back(R("Could not find them."));
  ScriptCaller caller(script);
  Registry tools = workspaceTools();
  Options opts;
  // High enough that the step limit does not cut in before the streak reaches its end.
  opts.max_steps = 30;
  auto [res, status] =
      agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
  ASSERT_TRUE(status);
  EXPECT_EQ(res.message, "Could not find them.");
  EXPECT_EQ(res.steps.size(), 10u);
  EXPECT_EQ(res.steps[0].error, "Cannot read missing1: no such file");
  EXPECT_EQ(caller.calls.size(), 11u);

  std::vector<std::string> nudges;
  for (const auto& m : added(caller.calls.back())) {
    // Observations are also user messages, so they are filtered out by their prefix to leave the
    // nudges.
    if (!m.starts_with("OBSERVATION [")) nudges.push_back(m);
  }
  EXPECT_EQ(nudges, (std::vector<std::string>{guess, guess, S(kFailureStopNudge)}));

  // A call in reply to the stop nudge is replaced by the fallback.
  std::vector<Reply> six;
  for (int n = 1; n <= 6; ++n) six.push_back(missing(n));
  // The seventh call answers the stop nudge, where plain text is wanted, so the fallback message
  // takes its place.
  six.push_back(missing(7));
  ScriptCaller stubborn(six);
  auto [res2, status2] =
      agentloop::Run(core::Context::Background(), stubborn, prompt("hi"), &tools, opts);
  ASSERT_TRUE(status2);
  // Only the beginning is compared, up to the first failed step; more step lines follow it.
  EXPECT_TRUE(res2.message.starts_with(S(kFailureStopAnswerPrefix) +
                                       "- read_file (error: Cannot read missing1: no such file)\n"))
      << res2.message;
}

// A path refused as a secret exists and was found: it is no guess. The
// streak of missing paths neither grows nor ends with it, and the refused
// step still counts as failed.
TEST(Loop, RefusedPathsAreNotGuesses) {
  auto read = [](const std::string& p) { return R(Call("read_file", "{\"path\":\"" + p + "\"}")); };
  struct Case {
    std::string name;
    std::vector<Reply> calls;
    std::vector<std::string> nudges;
  } cases[] = {
      {"three credential files",
       {read("home/.netrc"), read("home/.npmrc"), read("home/.pypirc")},
       {}},
      {"six refusals of both kinds",
       {read("home/.netrc"), read("keys/id_rsa"), read("home/.npmrc"), read("keys/.ssh"),
        read("home/.pypirc"), read("keys/deploy_key")},
       {}},
      {"a refusal between missing paths",
       {read("missing1"), read("home/.netrc"), read("missing2"), read("missing3")},
       {S(kPathGuessingNudge)}},
  };
  Registry tools = workspaceTools();
  Options opts;
  opts.max_steps = 30;
  for (const auto& c : cases) {
    // Adds the case's name to the failure messages of the checks in this block, including those
    // that do not print it themselves.
    SCOPED_TRACE(c.name);
    std::vector<Reply> script = c.calls;
    script.push_back(R("Those are credential files; I may not read them."));
    ScriptCaller caller(script);
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
    ASSERT_TRUE(status);
    EXPECT_EQ(res.message, "Those are credential files; I may not read them.");
    ASSERT_EQ(res.steps.size(), c.calls.size());
    for (const auto& step : res.steps) EXPECT_FALSE(step.error.empty()) << step.tool;
    std::vector<std::string> nudges;
    for (const auto& m : added(caller.calls.back())) {
      if (!m.starts_with("OBSERVATION [")) nudges.push_back(m);
    }
    EXPECT_EQ(nudges, c.nudges);
  }

  // The match needs the colon and the space after "blocked", so a file called blocked.txt is not
  // taken for a refusal, while a reason that starts with the marker and names no path is.
  struct Reason {
    std::string reason;
    bool refused;
  } reasons[] = {
      {"Cannot read home/.netrc: blocked: credential file", true},
      {"blocked: private key", true},
      {"id_rsa: blocked: private key", true},
      {"Cannot read a.go: no such file", false},
      {"Cannot read blocked.txt: no such file", false},
      {"command failed (exit code 1)", false},
  };
  for (const auto& r : reasons) EXPECT_EQ(refusedPath(r.reason), r.refused) << r.reason;
}

// When the allowed replies are used up, the loop adds the limit nudge and makes one more call for
// a plain answer. With the default of 6 that is seven calls. If that last reply is a tool call, it
// is not run, and a list of the steps becomes the answer.
TEST(Loop, StepLimit) {
  Registry tools = workspaceTools();
  const std::string list = Call("list_files");
  struct Case {
    std::string name;
    // Zero takes the default.
    int max_steps;
    // Equals the limit in force, so that the reply after these is the answer to the limit nudge.
    int calls_before_final;
    Reply final_reply;
    std::string want;
  } cases[] = {
      {"default of six", 0, 6, R(" Found two files. "), "Found two files."},
      {"call after the limit nudge", 2, 2, R(list),
       S(kLimitAnswerPrefix) + "- list_files\n- list_files"},
  };
  for (const auto& c : cases) {
    // The same call each time is fine here: it succeeds, and the repeat guard counts failures.
    std::vector<Reply> script(c.calls_before_final, R(list));
    script.push_back(c.final_reply);
    ScriptCaller caller(script);
    Options opts;
    opts.max_steps = c.max_steps;
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(res.message, c.want) << c.name;
    EXPECT_EQ(caller.calls.size(), script.size()) << c.name;
    EXPECT_EQ(caller.calls.back().back().content, S(kLimitReachedNudge)) << c.name;
  }

  // Nudged replies count against the limit like tool calls.
  ScriptCaller nudged({R("Let me check."), R(list), R("answer")});
  Options two;
  two.max_steps = 2;
  auto [res, status] =
      agentloop::Run(core::Context::Background(), nudged, prompt("hi"), &tools, two);
  ASSERT_TRUE(status);
  EXPECT_EQ(res.message, "answer");
  EXPECT_EQ(res.steps.size(), 1u);
}

// Checks that a run whose last allowed reply is a tool call gets one extension: 4 replies plus 8
// more make 12 steps, and the thirteenth call asks for the summary. At the extension the older
// steps are compacted and the near-limit nudge is added.
TEST(Loop, ContinueOnLimitExtendsOnce) {
  Registry tools = workspaceTools();
  std::vector<Reply> script;
  for (int n = 0; n < 12; ++n)
    script.push_back(R(Call("read_file", "{\"path\":\"f" + std::to_string(n) + "\"}")));
  // Padded with blanks to show that the closing reply is trimmed although it is otherwise left
  // alone.
  script.push_back(R("  " + Call("read_file", R"({"path":"more"})") + "\n"));
  ScriptCaller caller(script);
  Options opts;
  opts.max_steps = 4;
  opts.continue_on_limit = true;
  auto [res, status] =
      agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
  ASSERT_TRUE(status);
  EXPECT_EQ(res.steps.size(), 12u);
  EXPECT_EQ(caller.calls.size(), 13u);
  // The closing reply comes back as it is, even as a tool call.
  EXPECT_EQ(res.message, Call("read_file", R"({"path":"more"})"));

  // The fifth call sees the compacted conversation and the near-limit nudge.
  const auto& fifth = caller.calls[4];
  // System, question, the compact summary, the last reply with its observation, and the nudge. Of
  // the four steps, f0 to f2 survive as single lines and f3 is kept whole.
  ASSERT_EQ(fifth.size(), 6u);
  EXPECT_EQ(fifth[2].role, "system");
  EXPECT_EQ(fifth[2].content,
            "Earlier tool results this round (compact — re-read files if you need full "
            "content):\n- read_file (f0)\n- read_file (f1)\n- read_file (f2)");
  EXPECT_EQ(fifth[4].content, "OBSERVATION [read_file]:\ncontent of f3");
  EXPECT_EQ(fifth[5].content, S(kNearLimitNudge));
  EXPECT_EQ(caller.calls.back().back().content, S(kSubtaskSummaryNudge));

  // A prose reply as the last allowed one gets no extension.
  ScriptCaller prose({R(Call("list_files")), R("Let me check."), R("Summary. CHUNK_DONE: ok")});
  Options two;
  two.max_steps = 2;
  two.continue_on_limit = true;
  auto [res2, status2] =
      agentloop::Run(core::Context::Background(), prose, prompt("hi"), &tools, two);
  ASSERT_TRUE(status2);
  EXPECT_EQ(res2.message, "Summary. CHUNK_DONE: ok");
  EXPECT_EQ(prose.calls.size(), 3u);
}

// A user message estimated at `tokens` tokens (role 1, content, plus 4).
Message sized(int tokens) { return {"user", std::string((tokens - 5) * 4, 'a'), {}}; }

// Covers the three levels of context use: below the warning nothing happens, above it the callback
// is told, and at the split level the run compacts or gives up with a request to split.
TEST(Loop, ContextPressure) {
  Registry tools = workspaceTools();
  {
    // This reply must stay unused: the size is checked before the first model call, so an
    // oversized prompt splits without a request.
    ScriptCaller caller({R("never")});
    Options opts;
    opts.context_tokens = 8192;
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, {sized(7000)}, &tools, opts);
    ASSERT_TRUE(status);
    EXPECT_TRUE(res.needs_split);
    EXPECT_EQ(res.est_tokens, 7000);
    EXPECT_EQ(res.message, S(kSplitMessage));
    EXPECT_TRUE(caller.calls.empty());
  }
  {
    // No context size: no estimate, no callback, no split.
    ScriptCaller caller({R("fine")});
    bool called = false;
    Options opts;
    opts.on_context_pressure = [&](int, int) { called = true; };
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, {sized(70000)}, &tools, opts);
    EXPECT_EQ(res.message, "fine");
    EXPECT_FALSE(called);
  }
  {
    // Between the warning and the split level the callback is told.
    ScriptCaller caller({R("fine")});
    std::vector<std::pair<int, int>> seen;
    Options opts;
    opts.context_tokens = 8192;
    opts.on_context_pressure = [&](int est, int size) { seen.emplace_back(est, size); };
    // 5500 lies between 5222 and 6297, which are 0.68 and 0.82 of 8192 less the default reserve of
    // 512, so the callback is told and the run goes on.
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, {sized(5500)}, &tools, opts);
    EXPECT_EQ(res.message, "fine");
    EXPECT_EQ(seen, (std::vector<std::pair<int, int>>{{5500, 8192}}));
  }
  {
    // Big observations push the conversation over the limit: with history
    // steps it is compacted and goes on, without it splits.
    std::vector<Reply> script(4, R(Call("read_file", R"({"path":"big"})")));
    script.push_back(R("done"));
    for (int history : {10, 0}) {
      ScriptCaller caller(script);
      Options opts;
      opts.context_tokens = 8192;
      opts.max_steps = 10;
      // An observation of about 8000 characters is roughly 2000 tokens. Three of them stay under
      // the split level of about 6297 and the fourth crosses it, so both runs have to decide just
      // before their fifth model call.
      opts.max_observation_chars = 8000;
      opts.max_history_steps = history;
      auto [res, status] =
          agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, opts);
      ASSERT_TRUE(status);
      if (history == 10) {
        EXPECT_EQ(res.message, "done");
        EXPECT_EQ(res.steps.size(), 4u);
        // The summary sits directly after the two prompt messages.
        EXPECT_EQ(caller.calls.back()[2].role, "system");  // the compact summary
      } else {
        EXPECT_TRUE(res.needs_split);
        EXPECT_EQ(res.steps.size(), 4u);
        // The fifth request is never sent, so the split comes from the loop's own estimate and not
        // from an error of the model.
        EXPECT_EQ(caller.calls.size(), 4u);
        EXPECT_GE(res.est_tokens, ContextPressureLimit(8192, 0, 0));
      }
    }
  }
}

// Follows the two stages of recovery from an overflow error: first the older steps are compacted
// and the call is retried, then the conversation is shrunk to its essentials and tried once more.
// Errors of another kind skip both.
TEST(Loop, OverflowRecovery) {
  Registry tools = workspaceTools();
  const std::string a = Call("read_file", R"({"path":"a"})");
  const std::string b = Call("read_file", R"({"path":"b"})");
  {
    // Compaction cures it.
    ScriptCaller caller({R(a), R(b), Overflow(), R("answer")});
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(res.message, "answer");
    ASSERT_EQ(caller.calls.size(), 4u);
    // The prompt and two exchanges of reply and observation, 2 + 4 messages. After compaction the
    // exchange for "a" has become one summary line and the one for "b" is intact, which gives
    // five.
    EXPECT_EQ(caller.calls[2].size(), 6u);
    const auto& retried = caller.calls[3];
    ASSERT_EQ(retried.size(), 5u);
    EXPECT_EQ(retried[2].content,
              "Earlier tool results this round (compact — re-read files if you need full "
              "content):\n- read_file (a)");
  }
  {
    // Still too big after compaction: the shrunk conversation is tried and
    // stays in force for the rest of the run.
    ScriptCaller caller({R(a), R(b), Overflow(), Overflow(), R(a), R("answer")});
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, {});
    ASSERT_TRUE(status);
    EXPECT_EQ(res.message, "answer");
    ASSERT_EQ(caller.calls.size(), 6u);
    // Calls 0 and 1 ran the steps, call 2 overflowed, call 3 was the compacted retry that
    // overflowed again, so call 4 is the first with the shrunk conversation.
    const auto& shrunk = caller.calls[4];
    // What remains is the system message, a summary with bare tool names and the newest
    // observation. Unlike the compacted form, the summary no longer names the paths.
    ASSERT_EQ(shrunk.size(), 3u);
    EXPECT_EQ(shrunk[0].content, "You are a helper.");
    EXPECT_EQ(shrunk[1].content,
              "Earlier tool results (compact — re-read files if you need detail):\n- read_file\n- "
              "read_file");
    EXPECT_EQ(shrunk[2].content, "OBSERVATION [read_file]:\ncontent of b");
    // Three shrunk messages plus the new call and its observation. Had the loop gone back to the
    // longer history, there would be more.
    EXPECT_EQ(caller.calls[5].size(), 5u);  // shrunk conversation plus one exchange
  }
  {
    // Without steps compaction cannot help: straight to the shrink, whose
    // failure is final and carries no steps.
    ScriptCaller caller({Overflow(), Overflow()});
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, {});
    ASSERT_FALSE(status);
    EXPECT_TRUE(IsContextOverflow(status.error()));
    EXPECT_EQ(caller.calls.size(), 2u);
    // With no steps to leave out, the retry still holds two messages, and its failure is handed
    // back as the same kind of overflow error.
    EXPECT_EQ(caller.calls[1].size(), 2u);
  }
  {
    // Other errors end the run at once, with the steps so far.
    ScriptCaller caller({R(a), Err("503 busy")});
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), &tools, {});
    ASSERT_FALSE(status);
    EXPECT_EQ(status.error().message(), "503 busy");
    // The step that ran before the failure is still returned, so the work done is not lost along
    // with the error.
    EXPECT_EQ(res.steps.size(), 1u);
    EXPECT_EQ(caller.calls.size(), 2u);
  }
}

// Checks what reaches the user while a reply arrives. Leading blanks are held back until the first
// fragment with visible text decides: an opening brace or a code fence silences the reply, and
// other text releases the blanks together with that fragment, so "  ", "\n", "Hello" arrive as "
// \nHello". The decision is not revised, which is why a single backtick lets the rest of a fence
// through. A reply of blanks alone releases nothing.
TEST(Loop, StreamingFilter) {
  struct Case {
    std::string name;
    Reply reply;
    std::vector<std::string> want;
  } cases[] = {
      {"prose with leading blanks",
       Chunks({"  ", "\n", "Hello", " world"}),
       {"  \nHello", " world"}},
      {"tool call", Chunks({" ", "{\"tool\":", "\"list_files\"}"}), {}},
      {"fenced call", Chunks({"\n", "```json\n", "{}\n```"}), {}},
      {"one backtick first counts as prose", Chunks({"`", "``json\n{}"}), {"`", "``json\n{}"}},
      {"blank reply", Chunks({" ", "\n"}), {}},
  };
  for (const auto& c : cases) {
    ScriptCaller caller({c.reply});
    std::vector<std::string> deltas;
    Options opts;
    // Each fragment is copied into a string, because a view need not stay valid after the callback
    // returns.
    opts.on_delta = [&](std::string_view d) { deltas.emplace_back(d); };
    // Without a registry the loop makes one plain model call, so the recorded fragments come from
    // a single reply.
    auto [res, status] =
        agentloop::Run(core::Context::Background(), caller, prompt("hi"), nullptr, opts);
    ASSERT_TRUE(status) << c.name;
    EXPECT_EQ(deltas, c.want) << c.name;
  }

  // Nudges are never streamed, narrated replies are; a caller that cannot
  // stream sends nothing.
  Registry tools = workspaceTools();
  ScriptCaller narrating({R("Let me check."), R(Call("list_files")), R("Two files.")});
  std::string streamed;
  Options opts;
  opts.on_delta = [&](std::string_view d) { streamed += d; };
  auto [res, status] =
      agentloop::Run(core::Context::Background(), narrating, prompt("hi"), &tools, opts);
  ASSERT_TRUE(status);
  // The decision is taken afresh for each reply: the silenced tool call in the middle does not
  // keep the final answer from being shown.
  EXPECT_EQ(streamed, "Let me check.Two files.");

  PlainCaller plain({R("Hello")});
  // The options are used again and their callback still appends to this string, so the earlier
  // text has to go first.
  streamed.clear();
  auto [res2, status2] =
      agentloop::Run(core::Context::Background(), plain, prompt("hi"), &tools, opts);
  EXPECT_EQ(res2.message, "Hello");
  EXPECT_EQ(streamed, "");
}

// The expected texts are written out in full so that a change to a constant has to be made here as
// well. The lines are broken in other places than in the header, which makes no difference, as
// adjacent literals are joined. The formats are compared with their {} still unfilled.
TEST(Loop, SteeringTextsWordForWord) {
  // What the loop tells the model, and the answers it gives in place of a
  // reply, are fixed texts.
  struct Case {
    std::string_view got;
    std::string_view want;
  } cases[] = {
      {kMalformedToolNudge,
       "Your previous message looked like a tool call but was not valid JSON, so it was not shown "
       "to the user and no tool ran. Reply NOW with ONLY one valid JSON object like "
       "{\"tool\":\"list_files\",\"args\":{\"path\":\".\"}}. Do not use markdown fences or prose."},
      {kDeferralNudge,
       "You described what you intend to do but did not call a tool, so nothing happened and the "
       "user only saw that sentence. If you need a tool, reply NOW with ONLY the JSON tool call "
       "and no other text. If you do not need a tool, give your final answer directly."},
      {kRecoveryNudge,
       "You just described the next steps after a failed tool call, but the user needs you to ACT. "
       "Recover from the failed path now: reply with ONLY the next JSON tool call (for example "
       "list_files or search_workspace) and no prose."},
      {kExploreFirstNudge,
       "You answered about the workspace without calling any tools. If this needs repo facts, "
       "reply NOW with ONLY one JSON tool call (read_file, list_files, search_workspace, "
       "find_files, or explore_path) — do not guess from memory. If you truly do not need the "
       "codebase, give your final answer in plain text."},
      {kFailureStopNudge,
       "Too many tool calls failed in a row (mostly wrong paths). STOP calling tools now. Answer "
       "in plain text: state which paths you could not find and report what you DID confirm from "
       "the successful results above. Do not guess more paths."},
      {kPathGuessingNudge,
       "Several tool calls just failed in a row — you are guessing paths that do not exist. STOP "
       "guessing. Do exactly one of these next: (1) call find_files with the bare file name (no "
       "directory) to locate it, (2) call list_files on a parent directory you have already "
       "confirmed exists, or (3) call explore_path on the closest known directory. Use a path from "
       "a previous successful result verbatim — do not invent new ones."},
      {kNearLimitNudge,
       "You are near the tool limit for this subtask. Use only a few more targeted tools if "
       "absolutely necessary, then finish with CHUNK_DONE:. If the subtask is still too broad, say "
       "that briefly and end with CHUNK_DONE: so the app can split it smaller."},
      {kSubtaskSummaryNudge,
       "Briefly summarize what you accomplished this subtask and end with CHUNK_DONE: <one "
       "sentence>."},
      {kLimitReachedNudge,
       "You have reached the tool-call limit. Answer now in plain text using what you have "
       "learned. Do not call any more tools."},
      {kRepeatWarningFormat,
       "You already called {} with these exact arguments {} times and it failed every time. Do not "
       "call it again. Try a different tool or path, or give your final answer. If a path does not "
       "exist, say so and move on."},
      {kRepeatStopFormat,
       "You keep repeating {} with the same arguments after it has already failed {} times. Stop "
       "calling tools now and answer in plain text using what you already know."},
      {kNoToolsAnswer,
       "I tried to call a workspace tool, but tools are not available in this chat."},
      {kMalformedToolAnswer,
       "The local model tried to call a workspace tool, but produced malformed tool JSON. Please "
       "retry the request or switch to a local model with stronger tool-call support."},
      {kLimitAnswerPrefix,
       "I reached the tool-call limit before finishing. Here is what I found so far:\n"
       "\n"},
      {kFailureStopAnswerPrefix,
       "I stopped because too many path lookups failed in a row. Here is what I confirmed so far:\n"
       "\n"},
      {kRepeatStopAnswerPrefix,
       "I stopped because the same tool call kept failing without making progress. Here is what I "
       "found so far:\n"
       "\n"},
      {kMalformedToolStepsHeader,
       "\n"
       "\n"
       "What ran before that:\n"},
      {kSplitMessage,
       "CONTEXT_SPLIT: approaching context limit — split this subtask into smaller steps"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

// The key decides whether a call counts as a repeat, so it must not depend on the order in which
// the arguments were given, yet has to change with the tool's written name and with a missing
// argument.
TEST(Loop, CallKeys) {
  Args a{{"path", "x"}, {"n", 1.0}};
  Args b{{"n", 1.0}, {"path", "x"}};
  EXPECT_EQ(callKey("read_file", a), callKey("read_file", b));
  // Although "cat" runs read_file, it has a key of its own, so failures under one name do not
  // count towards the other.
  EXPECT_NE(callKey("read_file", a), callKey("cat", a));
  EXPECT_NE(callKey("read_file", a), callKey("read_file", {{"path", "x"}}));
}

}  // namespace
}  // namespace agentloop
