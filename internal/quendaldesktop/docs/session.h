// The thread record (`session.json`) and its parts, with the in-memory helpers
// that runs, the job runner and the routes apply to a record before saving it.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"

namespace jsonutil {
using Json = nlohmann::ordered_json;  // as in jsonutil/json.h, without the full parser
}  // namespace jsonutil

namespace docs {

struct ToolStep {
  std::string tool;
  std::string path;
  bool ok = false;
  std::string preview;
};

struct Message {
  std::string role;
  std::string content;
  std::vector<std::string> images;
  std::string at;
  int64_t duration_ms = 0;
  int tool_count = 0;
  std::string subtask;
  std::string kind;
  std::vector<ToolStep> tool_steps;
};

struct Step {
  std::string name;
  std::string status;
  std::string summary;
  std::string started_at;
  std::string ended_at;
};

struct Artifact {
  std::string name;
  std::string description;
  std::string at;
};

struct TestResult {
  std::string command;
  int exit_code = 0;
  std::string stdout_text;
  std::string stderr_text;
  bool passed = false;
  std::string at;
};

struct HarnessDecision {
  std::string at;
  std::string code;
  std::string detail;
};

// One element of a thread's job queue. The queue's operations live with the
// job queue; the record only carries the fields.
struct Job {
  std::string id;
  std::string kind;
  std::string status;
  std::string text;
  std::string mode;
  std::string step;
  std::string agent_id;
  std::vector<std::string> images;
  std::string user_at;
  std::string created_at;
  std::string started_at;
  std::string ended_at;
  std::string error;
  bool resume = false;
};

struct Session {
  std::string id;
  std::string created_at;
  std::string updated_at;
  std::string goal;
  std::string agent_id;
  std::string status;
  bool archived = false;
  std::string archived_at;
  std::string thread_memory;
  std::vector<Step> steps;
  std::vector<Message> messages;
  std::vector<Artifact> artifacts;
  std::vector<TestResult> test_results;
  std::vector<Job> jobs;
  std::string failure_code;
  std::optional<ToolStep> last_tool_step;
  std::vector<HarnessDecision> harness_decisions;
};

// One entry of a thread folder listing.
struct FileInfo {
  std::string name;
  int64_t size = 0;
};

// One element of `activity.json`.
struct ActivityEvent {
  std::string id;
  std::string session_id;
  std::string timestamp;
  std::string kind;
  std::string title;
  std::string detail;
  std::vector<std::string> files;
  std::string status;
  std::string failure_code;
  std::string harness_code;
  std::optional<ToolStep> last_tool_step;
};

jsonutil::Json ToJson(const ToolStep& v);
core::Status FromJson(const jsonutil::Json& j, ToolStep& v);
jsonutil::Json ToJson(const Message& v);
core::Status FromJson(const jsonutil::Json& j, Message& v);
jsonutil::Json ToJson(const Step& v);
core::Status FromJson(const jsonutil::Json& j, Step& v);
jsonutil::Json ToJson(const Artifact& v);
core::Status FromJson(const jsonutil::Json& j, Artifact& v);
jsonutil::Json ToJson(const TestResult& v);
core::Status FromJson(const jsonutil::Json& j, TestResult& v);
jsonutil::Json ToJson(const HarnessDecision& v);
core::Status FromJson(const jsonutil::Json& j, HarnessDecision& v);
jsonutil::Json ToJson(const Job& v);
core::Status FromJson(const jsonutil::Json& j, Job& v);
jsonutil::Json ToJson(const Session& v);
core::Status FromJson(const jsonutil::Json& j, Session& v);
jsonutil::Json ToJson(const FileInfo& v);
core::Status FromJson(const jsonutil::Json& j, FileInfo& v);
jsonutil::Json ToJson(const ActivityEvent& v);
core::Status FromJson(const jsonutil::Json& j, ActivityEvent& v);

// The current time as the thread store writes it: UTC, whole seconds, "Z".
std::string Now();

// When the goal is set and no message has the role "user" exactly, puts the
// trimmed goal first as a user message dated at the thread's creation.
void EnsureUserMessage(Session& record);

// Sets the status and summary of the first step named `name`, stamping its
// start (when running) or end; appends a new step with both stamps otherwise.
void MarkStep(Session& record, std::string_view name, std::string_view status,
              std::string_view summary);

// "complete", "failed" and "blocked" end a thread's run.
bool IsTerminal(std::string_view status);

}  // namespace docs
