// The pure helpers of a chat turn: how much of the conversation is sent, the
// retry prompt, the stored-turn checks, step payloads and completion
// cleaning.
#include "internal/quendaldesktop/chatturns/chat_turn.h"

#include <gtest/gtest.h>

#include "internal/quendaldesktop/agentrun/status.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/runsetup/agents.h"

namespace quendaldesktop::chatturns {
namespace {

agents::Message M(std::string role, std::string content, std::vector<std::string> images = {}) {
  return agents::Message{std::move(role), std::move(content), std::move(images)};
}

std::vector<std::string> Contents(const std::vector<agents::Message>& msgs) {
  std::vector<std::string> out;
  for (const auto& m : msgs) out.push_back(m.content);
  return out;
}

TEST(ChatTurn, TrimChatMessages) {
  std::vector<agents::Message> seven;
  for (int i = 1; i <= 7; ++i) seven.push_back(M(i % 2 ? "user" : "assistant", std::to_string(i)));
  std::vector<agents::Message> six(seven.begin(), seven.end() - 1);
  struct Case {
    std::string name;
    std::vector<agents::Message> in;
    std::string mode;
    std::vector<std::string> want;
  };
  std::vector<Case> cases = {
      {"seven keep the last six", seven, "agent", {"2", "3", "4", "5", "6", "7"}},
      {"six go whole", six, "ask", {"1", "2", "3", "4", "5", "6"}},
      {"empty", {}, "ask", {}},
      {"source tree keeps the last user message",
       {M("user", "a"), M(" user ", "b"), M("assistant", "c")},
       " SourceTree ",
       {"b"}},
      {"source tree without a user message",
       {M("assistant", "x"), M("system", "y")},
       "sourcetree",
       {"y"}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Contents(trimChatMessages(c.in, c.mode)), c.want) << c.name;
  }
}

TEST(ChatTurn, MinifyForRetry) {
  std::vector<agents::Message> prompt = {
      M("system", "base rules"),
      M("system", "memory"),
      M("system", "  # Zorvak Tidewell context\nstuff"),
      M("user", "first"),
      M("assistant", "answer"),
      M(" user ", "second", {"img"}),
      M("assistant", "late"),
  };
  auto got = minifyForRetry(prompt);
  EXPECT_EQ(Contents(got), (std::vector<std::string>{"base rules", "memory", "second"}));
  EXPECT_EQ(got.back().images, std::vector<std::string>{"img"});
  EXPECT_EQ(Contents(minifyForRetry({M("system", "s"), M("assistant", "a")})),
            std::vector<std::string>{"s"});
}

TEST(ChatTurn, TrailingUserMatches) {
  docs::Session s;
  s.messages.push_back({.role = "user", .content = "  hello  ", .images = {"a", "b"}});
  s.messages.push_back({.role = " ", .content = "ignored"});
  struct Case {
    std::string name;
    std::string content;
    std::vector<std::string> images;
    bool want;
  };
  std::vector<Case> cases = {
      {"same text and images", "hello ", {"a", "b"}, true},
      {"other text", "hello!", {"a", "b"}, false},
      {"other images", "hello", {"b", "a"}, false},
      {"no images", "hello", {}, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(trailingUserMatches(&s, c.content, c.images), c.want) << c.name;
  }
  EXPECT_FALSE(trailingUserMatches(nullptr, "hello", {}));
  s.messages.push_back({.role = "assistant", .content = "hi"});
  EXPECT_FALSE(trailingUserMatches(&s, "hello", {"a", "b"}));
}

TEST(ChatTurn, LastUserMessage) {
  std::string long_text(300, 'x');
  EXPECT_EQ(lastUserMessage({M("user", "  " + long_text + "  ")}), std::string(120, 'x'));
  EXPECT_EQ(lastUserMessage({M("user", "text"), M("user", " ", {"data:image/png;base64,AA"})}),
            "[Image]");
  // Blank user messages and other roles are skipped.
  EXPECT_EQ(lastUserMessage({M("user", "real"), M("user", "  "), M("assistant", "no")}), "real");
  EXPECT_EQ(lastUserMessage({M("User", "case matters")}), "");
  EXPECT_EQ(lastUserMessage({}), "");
}

TEST(ChatTurn, ToolStepPayload) {
  agentloop::StepTrace ok{.tool = "read_file",
                          .args = {{"path", jsonutil::Json(" src/a.ts ")}},
                          .observation = std::string(3000, 'o'),
                          .error = ""};
  auto j = toolStepPayload(ok);
  EXPECT_EQ(j["tool"], "read_file");
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["path"], "src/a.ts");
  EXPECT_EQ(j["preview"], std::string(2400, 'o') + "…");

  agentloop::StepTrace failed{.tool = "propose_change",
                              .args = {{"path", jsonutil::Json(7)}},
                              .observation = "ignored",
                              .error = "  boom  "};
  j = toolStepPayload(failed);
  EXPECT_EQ(j["ok"], false);
  EXPECT_FALSE(j.contains("path"));
  EXPECT_EQ(j["preview"], "boom");

  j = toolStepPayload({.tool = "git_status", .args = {{"path", jsonutil::Json("  ")}}});
  EXPECT_EQ(j, jsonutil::Parse(R"({"tool":"git_status","ok":true})").value());
}

TEST(ChatTurn, FailedStepsShowTheCommandAndWhatItPrinted) {
  const std::string printed = "exit code: 1\nstdout:\nbuilding\nstderr:\nmake: *** no rule";
  struct Case {
    std::string name;
    agentloop::StepTrace step;
    std::string command;  // "" when absent
    std::string output;   // "" when absent
  };
  std::vector<Case> cases = {
      {"failed command",
       {.tool = "run_command",
        .args = jsonutil::Parse(R"({"command":"make","args":[" test ",7,""]})").value(),
        .observation = printed,
        .error = "command failed (exit code 1)"},
       "make test",
       printed},
      {"command that worked",
       {.tool = "run_command",
        .args = jsonutil::Parse(R"({"command":"git","args":["status"]})").value(),
        .observation = "exit code: 0"},
       "git status",
       ""},
      {"tool error echoed as the observation",
       {.tool = "read_file", .observation = "ERROR: no such file", .error = "no such file"},
       "",
       ""},
      {"refusal with more lines",
       {.tool = "read_file", .observation = "Cannot read x\ntry y", .error = "Cannot read x"},
       "",
       "Cannot read x\ntry y"},
  };
  for (const auto& c : cases) {
    auto j = toolStepPayload(c.step);
    EXPECT_EQ(j.value("command", ""), c.command) << c.name;
    EXPECT_EQ(j.value("output", ""), c.output) << c.name;
    auto stored = chatToolStepsToDocs({c.step});
    ASSERT_EQ(stored.size(), 1u);
    EXPECT_EQ(stored[0].command, c.command) << c.name;
    EXPECT_EQ(stored[0].output, c.output) << c.name;
    EXPECT_EQ(stored[0].preview, j.value("preview", "")) << c.name;
  }
}

TEST(ChatTurn, StoredStepsKeepTheStreamedPreview) {
  agentloop::StepTrace big{.tool = "run_command",
                           .args = {{"command", jsonutil::Json("ls")}},
                           .observation = "exit code: 0\n" + std::string(3000, 'o')};
  auto stored = chatToolStepsToDocs({big});
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0].preview, toolStepPayload(big)["preview"]);
  EXPECT_EQ(stored[0].preview.size(), 2400u + std::string("…").size());
}

// Every form a step is shown or kept in (the streamed payload, the chat
// turn's and the run's stored steps, the activity detail, the live label)
// masks the secrets its observation, error, output or command line holds;
// the model still got the observation as the tool gave it.
TEST(ChatTurn, ShownAndStoredStepsMaskSecrets) {
  const std::vector<std::string> hidden = {"hunter2", "pw-Secret1", "ghp_abcdefghijklmnop12",
                                           "eyJhbGciOiJIUzI1", "tok-0123456789"};
  struct Case {
    std::string name;
    agentloop::StepTrace step;
  } cases[] = {
      {"a file read",
       {.tool = "read_file",
        .args = {{"path", jsonutil::Json("config/app.yml")}},
        .observation = "db:\n  password: hunter2\n  url: postgres://app:pw-Secret1@db/app\n"}},
      {"a failed command",
       {.tool = "run_command",
        .args = jsonutil::Parse(R"({"command":"curl","args":["-H",)"
                                R"("Authorization: Bearer eyJhbGciOiJIUzI1.x.y","https://h/x"]})")
                    .value(),
        .observation = "exit code: 1\nstdout:\nAPI_TOKEN=tok-0123456789\nstderr:\n401",
        .error = "command failed (exit code 1) with ghp_abcdefghijklmnop12"}},
      {"a search",
       {.tool = "search_workspace",
        .args = {{"query", jsonutil::Json("password")}},
        .observation = "a.go:3: password = \"hunter2\""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> shown = {jsonutil::Marshal(toolStepPayload(c.step)),
                                      agentrun::ToolActivityDetail(c.step)};
    for (const auto& d : chatToolStepsToDocs({c.step})) {
      shown.insert(shown.end(), {d.preview, d.command, d.output});
    }
    for (const auto& d : agentrun::ToolStepsToDocs({c.step})) shown.push_back(d.preview);
    agentrun::StatusEvent e = agentrun::StatusEventFor(c.step);
    shown.insert(shown.end(), {e.label, e.detail});
    for (const auto& text : shown) {
      for (const auto& secret : hidden) {
        EXPECT_EQ(text.find(secret), std::string::npos) << secret << " in " << text;
      }
    }
  }
  // What is not secret stays readable.
  EXPECT_EQ(agentrun::ToolActivityDetail(cases[0].step),
            "db:\n  password: ••••\n  url: postgres://app:••••@db/app");
  EXPECT_EQ(agentrun::StatusEventFor(cases[1].step).label,
            "Ran curl -H Authorization: •••• https://h/x");
}

TEST(ChatTurn, ChatNeedsSplit) {
  EXPECT_TRUE(chatNeedsSplit({.message = "x", .needs_split = true}));
  EXPECT_TRUE(chatNeedsSplit({.message = "ok then CONTEXT_SPLIT: more"}));
  EXPECT_FALSE(chatNeedsSplit({.message = "context split"}));
}

TEST(ChatTurn, LocalRuntimeDownMessage) {
  const std::string tail =
      " is a local model but its runtime isn't running. Start it under Models, or pick an API "
      "agent in the model picker.";
  EXPECT_EQ(localRuntimeDownMessage(runsetup::localRuntimeDownError("Tiny \"Q\"")),
            R"("Tiny \"Q\"")" + tail);
  EXPECT_EQ(localRuntimeDownMessage(runsetup::localRuntimeDownError("")), R"("")" + tail);
}

TEST(ChatTurn, SanitizeCompletion) {
  struct Case {
    std::string in;
    std::string want;
  };
  std::vector<Case> cases = {
      {"```python\nprint(1)\n```", "print(1)"},
      {"  ```\nprint(1)\n  ```  \n", "print(1)"},
      {"```js\nlet a = 1;\nlet b = 2;", "let a = 1;\nlet b = 2;"},
      {"```", "```"},
      {"  a()\n\n  b()\n ", "a()\n\n  b()"},
      {"x ``` y", "x ``` y"},
  };
  for (const auto& c : cases) EXPECT_EQ(sanitizeCompletion(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace quendaldesktop::chatturns
