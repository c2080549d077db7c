/*
 * Checks the JSON form of a thread record and the helpers that change a record in memory. Two
 * constant fixtures are decoded and encoded again, and smaller inputs cover lenient reading,
 * members left out when empty, and the time format. The remaining tests run step marking and the
 * goal message through tables of cases and look at the fields afterwards. Each test builds its own
 * records, so the tests can run in any order.
 */
#include "internal/quendaldesktop/docs/session.h"

#include <gtest/gtest.h>

#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

// Every member of the record set, in the order and form the store writes it.
constexpr std::string_view kFullRecord = R"json({
  "id": "7b0c7f5e-3f55-4c1e-9a51-0d2f8a6c9e11",
  "createdAt": "2025-01-02T15:04:05Z",
  "updatedAt": "2025-01-02T15:09:00Z",
  "goal": "Fix the \u003cparser\u003e \u0026 add tests — ünïcode",
  "agentId": "local-1",
  "status": "blocked",
  "archived": true,
  "archivedAt": "2025-01-03T08:00:00Z",
  "threadMemory": "# Thread memory\nline",
  "steps": [
    {
      "name": "plan",
      "status": "complete",
      "summary": "3 subtasks",
      "startedAt": "2025-01-02T15:04:06Z",
      "endedAt": "2025-01-02T15:05:00Z"
    },
    {
      "name": "build",
      "status": "running"
    }
  ],
  "messages": [
    {
      "role": "user",
      "content": "Fix the parser",
      "images": [
        "data:image/png;base64,AAAA"
      ],
      "at": "2025-01-02T15:04:05Z"
    },
    {
      "role": "assistant",
      "content": "Done.\n\tTabs and \"quotes\"",
      "at": "2025-01-02T15:06:00Z",
      "durationMs": 12345678901,
      "toolCount": 2,
      "subtask": "1/3",
      "kind": "subtask_done",
      "toolSteps": [
        {
          "tool": "write_file",
          "path": "src/parser.go",
          "ok": true,
          "preview": "+func"
        },
        {
          "tool": "read_file",
          "ok": false
        }
      ]
    }
  ],
  "artifacts": [
    {
      "name": "report.md",
      "description": "round report",
      "at": "2025-01-02T15:07:00Z"
    },
    {
      "name": "bare",
      "at": "2025-01-02T15:07:01Z"
    }
  ],
  "testResults": [
    {
      "command": "go test ./...",
      "exitCode": 1,
      "stdout": "",
      "stderr": "FAIL",
      "passed": false,
      "at": "2025-01-02T15:08:00Z"
    }
  ],
  "jobs": [
    {
      "id": "0f9a4c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
      "kind": "loop",
      "status": "error",
      "text": "Also handle comments",
      "mode": "agent",
      "step": "plan",
      "agentId": "local-1",
      "images": [
        "img"
      ],
      "userAt": "2025-01-02T15:04:10Z",
      "createdAt": "2025-01-02T15:04:10Z",
      "startedAt": "2025-01-02T15:04:11Z",
      "endedAt": "2025-01-02T15:05:11Z",
      "error": "job timed out (no response from runner)",
      "resume": true
    },
    {
      "id": "1f9a4c1e-5b6d-4e7f-8a9b-0c1d2e3f4a5b",
      "kind": "chat",
      "status": "queued",
      "createdAt": "2025-01-02T15:04:12Z"
    }
  ],
  "failureCode": "harness.preflight_blocked",
  "lastToolStep": {
    "tool": "run_command",
    "path": "Makefile",
    "ok": false,
    "preview": "exit 2"
  },
  "harnessDecisions": [
    {
      "at": "2025-01-02T15:08:30Z",
      "code": "harness.compact",
      "detail": "context ~91% of 8192 tokens"
    },
    {
      "at": "2025-01-02T15:08:31Z",
      "code": "harness.retry"
    }
  ]
}
)json";

// A fresh thread: optional members absent, the four lists written as [].
constexpr std::string_view kMinimalRecord = R"json({
  "id": "a",
  "createdAt": "2025-01-02T15:04:05Z",
  "updatedAt": "2025-01-02T15:04:05Z",
  "goal": "g",
  "status": "created",
  "steps": [],
  "messages": [],
  "artifacts": [],
  "testResults": []
}
)json";

TEST(SessionRecord, RoundTripIsByteExact) {
  for (auto fixture : {kFullRecord, kMinimalRecord}) {
    // A fresh record for each fixture, so that nothing from the full one can show up in the output
    // of the minimal one.
    Session s;
    ASSERT_TRUE(jsonutil::Unmarshal(fixture, s));
    EXPECT_EQ(jsonutil::MarshalFile(ToJson(s)), fixture);
  }
}

TEST(SessionRecord, ReadsNullAndMissingListsAsEmptyAndIgnoresUnknownKeys) {
  Session s;
  ASSERT_TRUE(jsonutil::Unmarshal(
      R"({"ID":"x","steps":null,"messages":[{"role":"user","content":"hi","at":"t","extra":1}],"unknown":{"a":1}})",
      s));
  // The input spells this key "ID", so the check also covers a member name that differs in case.
  EXPECT_EQ(s.id, "x");
  EXPECT_TRUE(s.steps.empty());
  ASSERT_EQ(s.messages.size(), 1u);
  EXPECT_EQ(s.messages[0].content, "hi");
  EXPECT_FALSE(s.last_tool_step.has_value());
  std::string out = jsonutil::Marshal(ToJson(s));
  // The null "steps" comes back as []. The pattern ends at the open bracket of "messages" because
  // that list has one entry here.
  EXPECT_NE(out.find(R"("steps":[],"messages":[)"), std::string::npos) << out;
  EXPECT_NE(out.find(R"("artifacts":[],"testResults":[])"), std::string::npos) << out;
  // Unlike the four lists that are written even when empty, an empty job list leaves no member at
  // all.
  EXPECT_EQ(out.find("jobs"), std::string::npos) << out;
}

TEST(SessionRecord, ActivityEventOmitsEmptyMembers) {
  ActivityEvent ev{.id = "e",
                   .session_id = "s",
                   .timestamp = "2025-01-02T15:04:05Z",
                   .kind = "test",
                   .title = "Tests passed"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(ev)),
            R"({"id":"e","sessionId":"s","timestamp":"2025-01-02T15:04:05Z","kind":"test",)"
            R"("title":"Tests passed"})");
  // Only the tool and its result are set, so the step must be written without "path" and
  // "preview". The files are assigned after the step but are expected before it: the encoder fixes
  // the order.
  ev.last_tool_step = ToolStep{.tool = "t", .ok = true};
  ev.files = {"a.go"};
  EXPECT_EQ(jsonutil::Marshal(ToJson(ev)),
            R"({"id":"e","sessionId":"s","timestamp":"2025-01-02T15:04:05Z","kind":"test",)"
            R"("title":"Tests passed","files":["a.go"],"lastToolStep":{"tool":"t","ok":true}})");
}

TEST(SessionRecord, NowIsUTCWithWholeSeconds) {
  std::string now = Now();
  // "2025-01-02T15:04:05Z" has 10 + 1 + 8 + 1 = 20 characters; a fraction of a second or a numeric
  // offset would make it longer. Stopping here on a mismatch also keeps back() off an empty
  // string.
  ASSERT_EQ(now.size(), 20u) << now;
  EXPECT_EQ(now.back(), 'Z');
  EXPECT_TRUE(core::ParseRFC3339(now).has_value());
}

TEST(MarkStep, StampsStartAndEnd) {
  // A fixed time long past, so a stamp taken during the test can't equal it.
  const std::string old = "2000-01-01T00:00:00Z";
  Session s;
  // No step has this name yet, so the call adds one, with both stamps set even though it is still
  // running.
  MarkStep(s, "plan", "running", "planning");
  ASSERT_EQ(s.steps.size(), 1u);
  EXPECT_EQ(s.steps[0].started_at, s.steps[0].ended_at);
  EXPECT_FALSE(s.steps[0].started_at.empty());

  // `started_before` is the start the step holds before the call; the two flags say which stamps
  // the call must replace.
  struct Case {
    std::string status;
    std::string started_before;
    bool expect_started_now;
    bool expect_ended_now;
  };
  const Case cases[] = {
      // Running keeps an existing start and the end.
      {"running", old, false, false},
      // Running stamps a missing start.
      {"running", "", true, false},
      // Any other status moves only the end.
      {"complete", old, false, true},
      {"blocked", "", false, true},
  };
  for (const auto& c : cases) {
    // The cases share one step, so both stamps are set again on each pass; otherwise the end
    // written by one case would carry into the next.
    s.steps[0].started_at = c.started_before;
    s.steps[0].ended_at = old;
    MarkStep(s, "plan", c.status, "");
    const Step& st = s.steps[0];
    EXPECT_EQ(st.status, c.status);
    // The first pass is the one that proves this, as the step still holds "planning" from the call
    // above.
    EXPECT_EQ(st.summary, "") << "an empty summary replaces the old one";
    // With "blocked" and no start, the start must stay empty: "" equals "", and the flag is false,
    // so both sides are true.
    EXPECT_EQ(st.started_at == c.started_before, !c.expect_started_now) << c.status;
    EXPECT_EQ(st.ended_at != old, c.expect_ended_now) << c.status;
  }
  // A new name adds a second step. Being new, it gets a start even with a status other than
  // "running", which the existing step did not.
  MarkStep(s, "build", "failed", "x");
  ASSERT_EQ(s.steps.size(), 2u);
  EXPECT_EQ(s.steps[1].started_at, s.steps[1].ended_at);
}

TEST(EnsureUserMessage, AddsGoalOnlyWithoutAnExactUserMessage) {
  struct Case {
    std::string name;
    std::string goal;
    std::vector<std::string> roles;
    bool expect_added;
  };
  const Case cases[] = {
      {"no messages", "  Fix it  ", {}, true},
      {"only assistant", "Fix it", {"assistant"}, true},
      {"role differs in case", "Fix it", {"User"}, true},
      {"has user", "Fix it", {"assistant", "user"}, false},
      {"blank goal", "  ", {}, false},
  };
  for (const auto& c : cases) {
    Session s;
    s.goal = c.goal;
    s.created_at = "2025-01-02T15:04:05Z";
    // The content differs from the goal, so the "has user" case shows that a user message with
    // other text is enough to keep the goal from being added.
    for (const auto& r : c.roles) s.messages.push_back(Message{.role = r, .content = "x"});
    EnsureUserMessage(s);
    EXPECT_EQ(s.messages.size(), c.roles.size() + (c.expect_added ? 1 : 0)) << c.name;
    if (c.expect_added) {
      // The goal goes in front of what is there: with one assistant message before the call, index
      // 0 must now be the user's. Its text is the trimmed goal, "  Fix it  " becoming "Fix it".
      EXPECT_EQ(s.messages[0].role, "user");
      EXPECT_EQ(s.messages[0].content, "Fix it");
      EXPECT_EQ(s.messages[0].at, s.created_at);
    }
  }
  // Without a creation time to copy, the added message must still carry some time.
  Session undated;
  undated.goal = "g";
  EnsureUserMessage(undated);
  ASSERT_EQ(undated.messages.size(), 1u);
  EXPECT_FALSE(undated.messages[0].at.empty());
}

}  // namespace
}  // namespace docs
