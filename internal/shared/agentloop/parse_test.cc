/*
 * Pins down how replies become tool calls and how the text heuristics answer, mostly through
 * tables of named or self-describing cases. The ParseAction table goes through the whole path,
 * from fence stripping to canonical arguments, and compares the arguments as marshalled JSON text.
 * Separate tests cover number and key normalisation and the exact output of fence stripping. A new
 * behaviour is usually one more row rather than a new test.
 */
#include "internal/shared/agentloop/parse.h"

#include <gtest/gtest.h>

namespace agentloop {
namespace {

using jsonutil::Json;

// The rows fix precedence and scan limits as well as plain successes. In the escaped-quote row,
// for instance, the brace after the escaped quote is still string content, so the object must not
// be cut off there.
TEST(ParseAction, FindsTheCallAmidProseFencesAndOtherObjects) {
  // A row that leaves args_json out expects an empty argument map, which is also the result when
  // the arguments came as text.
  struct Case {
    std::string name;
    std::string reply;
    std::optional<std::string> tool;  // nullopt: no call
    std::string args_json = "{}";
  } cases[] = {
      {"canonical", R"({"tool":"read_file","args":{"path":"a.go"}})", "read_file",
       R"({"path":"a.go"})"},
      {"prose then fenced json",
       "I will read it now.\n```json\n{\"tool\": \"read_file\", \"args\": {\"path\": "
       "\"src/x.ts\"}}\n"
       "```",
       "read_file", R"({"path":"src/x.ts"})"},
      {"fence with prose on the fence line dropped whole",
       "```json {\"tool\":\"ignored\"}\n{\"tool\":\"list_files\"}\n```", "list_files"},
      {"name and arguments", R"({"name":"list_files","arguments":{"path":"."}})", "list_files",
       R"({"path":"."})"},
      {"action and input", R"({"action":"grep","input":{"query":"x"}})", "grep",
       R"({"query":"x"})"},
      {"tool_name and parameters", R"({"tool_name":" cat ","parameters":{"path":"b"}})", "cat",
       R"({"path":"b"})"},
      {"args as text gives an empty map", R"({"tool":"list_files","args":"{\"path\":\".\"}"})",
       "list_files"},
      {"non-object args skipped for the next key",
       R"({"tool":"t","args":["x"],"input":null,"parameters":{"k":1}})", "t", R"({"k":1})"},
      {"blank tool falls through to name", R"({"tool":"  ","name":"ls"})", "ls"},
      {"bare argument object skipped, next one taken",
       R"(Args: {"path":"."} then {"tool":"list_files","args":{"path":"."}})", "list_files",
       R"({"path":"."})"},
      {"first of two calls", R"({"tool":"a"} {"tool":"b"})", "a"},
      {"nested object is no candidate by itself", R"({"wrapper":{"tool":"read_file"}})",
       std::nullopt},
      {"brace inside a string", R"({"tool":"search_workspace","args":{"query":"func {"}})",
       "search_workspace", R"({"query":"func {"})"},
      {"escaped quote inside a string",
       R"({"tool":"search_workspace","args":{"query":"say \"}\" now"}})", "search_workspace",
       R"({"query":"say \"}\" now"})"},
      {"unmatched quote in prose hides the object",
       R"(He said "hi {"tool":"read_file","args":{"path":"a"}})", std::nullopt},
      {"stray closing brace in prose ignored", R"(} {"tool":"ls"})", "ls"},
      {"unbalanced object", R"({"tool":"read_file","args":{"path":"a"})", std::nullopt},
      {"invalid json", R"({"tool": read_file})", std::nullopt},
      {"number as tool name", R"({"tool": 5})", std::nullopt},
      {"key case matters", R"({"Tool":"read_file"})", std::nullopt},
      {"empty reply", "   \n", std::nullopt},
      {"plain prose", "The answer is 42.", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseAction(c.reply);
    if (!c.tool) {
      // The message reads got->tool, which is fine because gtest evaluates the streamed part only
      // on failure, when got does hold a call.
      EXPECT_FALSE(got.has_value()) << c.name << ": got " << got->tool;
      continue;
    }
    // ASSERT rather than EXPECT, since the lines below dereference got; a failure here ends the
    // whole test and skips the remaining rows.
    ASSERT_TRUE(got.has_value()) << c.name;
    EXPECT_EQ(got->tool, *c.tool) << c.name;
    // Comparing text also checks key order and number format: the argument 1 must print as 1,
    // although it is held as a double.
    EXPECT_EQ(jsonutil::Marshal(jsonutil::Encode(got->args)), c.args_json) << c.name;
  }
}

// The input lists b before a, and z before a inside b, so the expected text can match only if
// sorting reaches nested levels, including the object inside the array.
TEST(ParseAction, ArgumentsDecodeAsAJsonMap) {
  auto got = ParseAction(R"({"tool":"t","args":{"b":{"z":1,"a":[2,{"y":true,"x":null}]},"a":3}})");
  ASSERT_TRUE(got);
  // Checks the stored type on its own, because comparing values alone would let an integer 3 pass
  // as 3.0.
  ASSERT_TRUE(got->args.at("a").is_number_float());
  EXPECT_EQ(got->args.at("a").get<double>(), 3.0);
  // Nested keys sorted, numbers printed as Go prints a float64.
  EXPECT_EQ(jsonutil::Marshal(jsonutil::Encode(got->args)),
            R"({"a":3,"b":{"a":[2,{"x":null,"y":true}],"z":1}})");
}

TEST(StripCodeFences, DropsFenceLinesAndEndsWithALineBreak) {
  // The early return: no fence, so no line break is appended.
  EXPECT_EQ(stripCodeFences("no fences"), "no fences");
  // The indented fence and the closing one both vanish, while b keeps a line break of its own,
  // giving two lines.
  EXPECT_EQ(stripCodeFences("a\n  ```json\nb\n```"), "a\nb\n");
}

// One table serves four functions, with fn choosing which one reads the text. Several rows record
// limits of substring matching, so a change to a phrase list may rightly require changing a row.
TEST(Heuristics, Table) {
  // An unscoped enum, so c.fn prints as a number in a failure message: 0 for kDeferral up to 3 for
  // kWorkspace.
  enum Fn { kDeferral, kAttempt, kPlan, kWorkspace };
  struct Case {
    Fn fn;
    std::string text;
    bool want;
  } cases[] = {
      {kDeferral, "Sure, Let me check the config first.", true},
      {kDeferral, "I'm going to look around", true},
      {kDeferral, "I\u2019ll read it", false},  // only the ASCII apostrophe counts
      {kDeferral, "The config sets port 8080.", false},
      {kAttempt, "```json\n{\"TOOL\": read_file}\n```", true},
      {kAttempt, "{\"name\": \"x\", \"arguments\": oops", true},
      {kAttempt, "{\"name\": \"x\"}", false},
      {kAttempt, "```\n```", false},
      {kAttempt, "use the tool called action", false},
      {kPlan, "Step 1: list files. Step 2: read them.", true},
      {kPlan, "Based on the observation, the path is wrong.", true},
      {kPlan, "  ", false},
      {kPlan, "Done.", false},
      {kWorkspace, "where is the router?", true},
      {kWorkspace, "what's in cmd/main", true},
      {kWorkspace, "open settings.yml please", true},
      {kWorkspace, "Update my PROFILE picture", true},  // "file" inside "profile"
      {kWorkspace, "thanks, where is it now?", false},
      {kWorkspace, "Thank you for the code", false},
      {kWorkspace, "where is x?", false},  // shorter than 12 bytes
      {kWorkspace, "tell me a nice joke", false},
  };
  for (const auto& c : cases) {
    // A new Fn value needs its own case below; without one, got stays false and rows that expect
    // false would pass untested.
    bool got = false;
    switch (c.fn) {
      case kDeferral:
        got = looksLikeDeferral(c.text);
        break;
      case kAttempt:
        got = looksLikeToolCallAttempt(c.text);
        break;
      case kPlan:
        got = looksLikeProceduralPlan(c.text);
        break;
      case kWorkspace:
        got = LooksLikeWorkspaceQuestion(c.text);
        break;
    }
    // EXPECT lets the loop go on, so one run reports every row that fails, each with its text.
    EXPECT_EQ(got, c.want) << c.fn << ": " << c.text;
  }
}

}  // namespace
}  // namespace agentloop
