/*
 * Pins down the token estimates, the context limits, overflow recognition and both ways of
 * shortening a conversation. Small builders make messages and step traces, and contents() flattens
 * a conversation to "role: content" lines so that a whole result is compared at once. The
 * compaction tests need conversations in which each call stands directly before its observation,
 * with steps listed in the same order. Expected texts are spelled out in full, so a change of
 * summary wording or of the truncation mark shows up here.
 */
#include "internal/shared/agentloop/compact.h"

#include <gtest/gtest.h>

#include "internal/shared/agentloop/tokens.h"

namespace agentloop {
namespace {

Message sys(std::string c) { return {"system", std::move(c), {}}; }
Message user(std::string c) { return {"user", std::move(c), {}}; }
Message asst(std::string c) { return {"assistant", std::move(c), {}}; }
// Has to begin with the prefix isObservationMessage looks for, or the compaction tests would see
// no exchanges.
Message obs(const std::string& tool) { return user("OBSERVATION [" + tool + "]:\nresult"); }

// An empty path leaves "path" out of the arguments, so the summary line shows no parentheses; an
// empty error marks a successful step.
StepTrace step(std::string tool, std::string path = "", std::string error = "") {
  StepTrace s;
  s.tool = std::move(tool);
  if (!path.empty()) s.args["path"] = path;
  s.error = std::move(error);
  return s;
}

std::vector<std::string> contents(const std::vector<Message>& conv) {
  std::vector<std::string> out;
  for (const auto& m : conv) out.push_back(m.role + ": " + m.content);
  return out;
}

TEST(Tokens, Estimates) {
  struct Case {
    std::string text;
    // The last row separates code points from bytes: "ab——cd——" has 8 code points, giving 2, but
    // takes 16 bytes in UTF-8.
    int want;
  } cases[] = {{"", 0}, {"abc", 1}, {"abcd", 1}, {"abcdefgh", 2}, {"—", 1}, {"ab——cd——", 2}};
  for (const auto& c : cases) EXPECT_EQ(EstimateTokens(c.text), c.want) << c.text;

  // An empty user message still costs 5: 4 for the message itself and 1 for the role text.
  EXPECT_EQ(EstimateMessagesTokens({user("")}), 5);
  // The terms are role, content, message overhead and image. The image string has 26 characters,
  // and a quarter of that, rounded down, is the 6.
  EXPECT_EQ(EstimateMessagesTokens({Message{"user", "abcdefgh", {"data:image/png;base64,AAAA"}}}),
            1 + 2 + 4 + 6);

  // 25 empty messages estimate 4 tokens each.
  std::vector<Message> conv(25, Message{"", "", {}});
  ASSERT_EQ(EstimateMessagesTokens(conv), 100);
  EXPECT_EQ(AdjustedMessagesTokens(conv, 1.35), 135);
  // A tiny factor still gives 1 for a conversation that is not empty, since 100 * 0.001 would
  // otherwise vanish.
  EXPECT_EQ(AdjustedMessagesTokens(conv, 0.001), 1);
  EXPECT_EQ(AdjustedMessagesTokens(conv, 1), 100);
  // Zero and negative factors mean no adjustment, so the plain estimate of 100 comes back.
  EXPECT_EQ(AdjustedMessagesTokens(conv, 0), 100);
  EXPECT_EQ(AdjustedMessagesTokens(conv, -2), 100);
  EXPECT_EQ(AdjustedMessagesTokens({}, 2), 0);
}

TEST(Tokens, PressureLimit) {
  struct Case {
    int ctx, reserve;
    double ratio;
    // The usual result is (ctx - reserve) * ratio, rounded down: (8192 - 512) * 0.82 = 6297.6
    // gives 6297. A ratio of 1.5 or all zeros leads to that same number, while 1.0 is still
    // accepted and gives 7680. Tight windows do not follow the plain product: 488 * 0.1 would be
    // 48, but the row wants 256.
    int want;
  } cases[] = {
      {8192, 512, 0.82, 6297}, {600, 512, 0.82, 472},    {1000, 512, 0.1, 256},
      {8192, 512, 1.5, 6297},  {0, 0, 0, 6297},          {8192, 512, 1.0, 7680},
      {300, 100, 0.5, 172},    {16384, 512, 0.35, 5555},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ContextPressureLimit(c.ctx, c.reserve, c.ratio), c.want)
        << c.ctx << " " << c.reserve << " " << c.ratio;
  }
}

TEST(Tokens, OverflowRecognition) {
  struct Case {
    std::string text;
    bool want;
  } cases[] = {
      {"llama.cpp chat 400 Bad Request: the request EXCEEDS THE AVAILABLE CONTEXT SIZE, try", true},
      {"type exceed_context_size_error", true},
      {"Context size has been exceeded.", true},
      {"connection refused", false},
  };
  // The rows mix upper and lower case and different wordings, so recognition may not depend on
  // case or on one exact message.
  for (const auto& c : cases) EXPECT_EQ(IsContextOverflow(core::Error(c.text)), c.want) << c.text;
  EXPECT_FALSE(IsContextOverflow(std::optional<core::Error>()));
}

TEST(Compact, DropsOldestExchangesAndStacksSummaries) {
  std::vector<Message> conv = {sys("prompt"), user("question"),  asst("call1"), obs("read_file"),
                               asst("call2"), obs("list_files"), asst("call3"), obs("cat")};
  std::vector<StepTrace> steps = {step("read_file", "a.go", "Cannot read a.go"),
                                  step("list_files", "src"), step("cat")};

  // Observations stand at 3, 5 and 7. Keeping 2 drops the first, so messages 2 and 3 give way to
  // one summary line.
  auto once = compactConversation(conv, steps, 2);
  EXPECT_EQ(contents(once),
            (std::vector<std::string>{
                "system: prompt", "user: question",
                "system: Earlier tool results this round (compact — re-read files if you need full "
                "content):\n- read_file (a.go) [error]",
                "assistant: call2", "user: OBSERVATION [list_files]:\nresult", "assistant: call3",
                "user: OBSERVATION [cat]:\nresult"}));
  EXPECT_EQ(conv.size(), 8u);  // the input is not changed

  once.push_back(asst("call4"));
  once.push_back(obs("grep"));
  steps.push_back(step("grep"));
  // Now there are 4 steps but 3 observations, so the summary starts at step 4 - 3 = 1, list_files.
  // The first summary is no observation and stays in front of the second.
  auto twice = compactConversation(once, steps, 2);
  EXPECT_EQ(contents(twice),
            (std::vector<std::string>{
                "system: prompt", "user: question",
                "system: Earlier tool results this round (compact — re-read files if you need full "
                "content):\n- read_file (a.go) [error]",
                "system: Earlier tool results this round (compact — re-read files if you need full "
                "content):\n- list_files (src)",
                "assistant: call3", "user: OBSERVATION [cat]:\nresult", "assistant: call4",
                "user: OBSERVATION [grep]:\nresult"}));
}

TEST(Compact, NudgesAmongRemovedExchangesGoWithThem) {
  std::vector<Message> conv = {sys("p"),   user("q"), asst("c1"), obs("a"), user("nudge"),
                               asst("c2"), obs("b"),  asst("c3"), obs("c")};
  std::vector<StepTrace> steps = {step("a"), step("b"), step("c")};
  // Observations at 3, 6 and 8 with 1 kept put the cut at 7, so messages 2 to 6 go and the nudge
  // at 4 goes with them.
  auto out = compactConversation(conv, steps, 1);
  EXPECT_EQ(contents(out), (std::vector<std::string>{
                               "system: p", "user: q",
                               "system: Earlier tool results this round (compact — re-read files "
                               "if you need full content):\n- a\n- b",
                               "assistant: c3", "user: OBSERVATION [c]:\nresult"}));
}

TEST(Compact, UnchangedCases) {
  std::vector<StepTrace> three = {step("a"), step("b"), step("c")};
  struct Case {
    std::string name;
    std::vector<Message> conv;
    std::vector<StepTrace> steps;
    // Each row stops at a different early return. "few steps" has two observations but one step,
    // "few observations" has three steps but one observation, and "observation only first" works
    // because the search starts at index 1.
    int keep;
  } cases[] = {
      {"keep 0", {sys("p"), asst("c"), obs("a"), asst("c"), obs("b")}, three, 0},
      {"few steps", {sys("p"), asst("c"), obs("a"), asst("c"), obs("b")}, {step("a")}, 1},
      {"no observation", {sys("p"), user("q"), asst("x")}, three, 1},
      {"observation only first", {obs("a"), user("q"), asst("x")}, three, 1},
      {"few observations", {sys("p"), asst("c"), obs("a")}, three, 1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(compactConversation(c.conv, c.steps, c.keep), c.conv) << c.name;
  }
}

TEST(Shrink, KeepsPromptSummaryAndLastMessage) {
  EXPECT_EQ(shrinkForRetry({}, {}, 10), std::vector<Message>{});
  // The single message is head and last message at once and must appear once; without steps no
  // summary is added.
  EXPECT_EQ(shrinkForRetry({sys("only")}, {}, 10), std::vector<Message>{sys("only")});

  std::string long_prompt(50, 'p');
  std::vector<Message> conv = {sys(long_prompt), sys("second system message"), user("q"),
                               asst("call"), user("OBSERVATION [read_file]:\n0123456789")};
  std::vector<StepTrace> steps = {step("read_file", "a", "boom")};
  // With a limit of 12 the first prompt keeps its 50 characters, while the second system message,
  // the summary and the last message are each cut to 12 plus the mark. The question and the call
  // in the middle are gone.
  auto out = shrinkForRetry(conv, steps, 12);
  EXPECT_EQ(contents(out), (std::vector<std::string>{
                               "system: " + long_prompt,
                               "system: second syste\n…(truncated)…",
                               "system: Earlier tool\n…(truncated)…",
                               "user: OBSERVATION \n…(truncated)…",
                           }));

  // Without leading system messages the first message is kept; a length of
  // 0 means 6000.
  auto plain = shrinkForRetry({user("q1"), asst("a"), user("q2")}, {}, 0);
  EXPECT_EQ(contents(plain), (std::vector<std::string>{"user: q1", "user: q2"}));
}

TEST(Summaries, StepsPathsAndClamp) {
  EXPECT_EQ(summarizeSteps({}), "(no tools were run)");
  EXPECT_EQ(summarizeSteps({step("read_file", "a"), step("cat", "", "Cannot read b")}),
            "- read_file\n- cat (error: Cannot read b)");

  struct PathCase {
    Args args;
    // The blank "path" and the numeric one are both passed over in favour of a later key, while "
    // a.go " comes back with its spaces.
    std::string want;
  } paths[] = {
      {{}, ""},
      {{{"path", " a.go "}}, " a.go "},
      {{{"path", "  "}, {"query", "needle"}}, "needle"},
      {{{"path", 5.0}, {"cwd", "sub"}}, "sub"},
      {{{"other", "x"}}, ""},
  };
  for (const auto& c : paths) EXPECT_EQ(stepArgPath(c.args), c.want);

  // "héllo" is 5 code points but 6 bytes, so a limit counted in bytes would cut it.
  EXPECT_EQ(clamp("héllo", 5), "héllo");
  EXPECT_EQ(clamp("héllo wörld", 4), "héll\n…(truncated)…");
}

}  // namespace
}  // namespace agentloop
