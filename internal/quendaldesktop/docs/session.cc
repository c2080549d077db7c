/*
 * Turns the thread record and its parts into JSON and back, and holds small helpers that change a
 * record in memory before it is saved. The session's pair of functions reaches the pairs of its
 * parts through its lists, so one call writes or reads a whole thread. Keys in a pair must agree:
 * one changed on a single side loses that field on the next load. The helpers take no lock, so
 * callers guard a shared record themselves.
 */
#include "internal/quendaldesktop/docs/session.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {

using jsonutil::Json;
using jsonutil::Object;
using jsonutil::ObjectReader;

// Put writes the key whatever the value, while PutOmitEmpty leaves an empty value out. A failed
// step therefore says ok is false instead of lacking the key.
Json ToJson(const ToolStep& v) {
  return Object()
      .Put("tool", v.tool)
      .PutOmitEmpty("path", v.path)
      .Put("ok", v.ok)
      .PutOmitEmpty("preview", v.preview)
      .PutOmitEmpty("command", v.command)
      .PutOmitEmpty("output", v.output);
}

// The reader fills v's fields directly and reports through one status at the end, so check it
// before using v: on an error some fields may already be changed.
core::Status FromJson(const Json& j, ToolStep& v) {
  ObjectReader rd(j);
  rd("tool", v.tool)("path", v.path)("ok", v.ok)("preview", v.preview)("command", v.command)(
      "output", v.output);
  return rd.status();
}

Json ToJson(const Message& v) {
  return Object()
      .Put("role", v.role)
      .Put("content", v.content)
      .PutOmitEmpty("images", v.images)
      .Put("at", v.at)
      .PutOmitEmpty("durationMs", v.duration_ms)
      .PutOmitEmpty("toolCount", v.tool_count)
      .PutOmitEmpty("subtask", v.subtask)
      .PutOmitEmpty("kind", v.kind)
      .PutOmitEmpty("toolSteps", v.tool_steps)
      .PutOmitEmpty("error", v.error);
}

core::Status FromJson(const Json& j, Message& v) {
  ObjectReader rd(j);
  rd("role", v.role)("content", v.content)("images", v.images)("at", v.at)(
      "durationMs", v.duration_ms)("toolCount", v.tool_count)("subtask", v.subtask)("kind", v.kind)(
      "toolSteps", v.tool_steps)("error", v.error);
  return rd.status();
}

Json ToJson(const Step& v) {
  return Object()
      .Put("name", v.name)
      .Put("status", v.status)
      .PutOmitEmpty("summary", v.summary)
      .PutOmitEmpty("startedAt", v.started_at)
      .PutOmitEmpty("endedAt", v.ended_at);
}

core::Status FromJson(const Json& j, Step& v) {
  ObjectReader rd(j);
  rd("name", v.name)("status", v.status)("summary", v.summary)("startedAt", v.started_at)(
      "endedAt", v.ended_at);
  return rd.status();
}

Json ToJson(const Artifact& v) {
  return Object().Put("name", v.name).PutOmitEmpty("description", v.description).Put("at", v.at);
}

core::Status FromJson(const Json& j, Artifact& v) {
  ObjectReader rd(j);
  rd("name", v.name)("description", v.description)("at", v.at);
  return rd.status();
}

// Nothing is omitted here: exit code 0 and passed false are results and must not look like missing
// values. stdout and stderr are macros in the C library, hence the member names ending in _text.
Json ToJson(const TestResult& v) {
  return Object()
      .Put("command", v.command)
      .Put("exitCode", v.exit_code)
      .Put("stdout", v.stdout_text)
      .Put("stderr", v.stderr_text)
      .Put("passed", v.passed)
      .Put("at", v.at);
}

core::Status FromJson(const Json& j, TestResult& v) {
  ObjectReader rd(j);
  rd("command", v.command)("exitCode", v.exit_code)("stdout", v.stdout_text)(
      "stderr", v.stderr_text)("passed", v.passed)("at", v.at);
  return rd.status();
}

Json ToJson(const HarnessDecision& v) {
  return Object().Put("at", v.at).Put("code", v.code).PutOmitEmpty("detail", v.detail);
}

core::Status FromJson(const Json& j, HarnessDecision& v) {
  ObjectReader rd(j);
  rd("at", v.at)("code", v.code)("detail", v.detail);
  return rd.status();
}

// The proof has to be saved with the job: without it, JobProof would no longer take the job as the
// program's own after the next load.
Json ToJson(const Job& v) {
  return Object()
      .Put("id", v.id)
      .Put("kind", v.kind)
      .Put("status", v.status)
      .PutOmitEmpty("text", v.text)
      .PutOmitEmpty("mode", v.mode)
      .PutOmitEmpty("step", v.step)
      .PutOmitEmpty("agentId", v.agent_id)
      .PutOmitEmpty("images", v.images)
      .PutOmitEmpty("userAt", v.user_at)
      .Put("createdAt", v.created_at)
      .PutOmitEmpty("startedAt", v.started_at)
      .PutOmitEmpty("endedAt", v.ended_at)
      .PutOmitEmpty("error", v.error)
      .PutOmitEmpty("resume", v.resume)
      .PutOmitEmpty("proof", v.proof);
}

// The proof is only copied here, not checked; JobProof judges it against the record.
core::Status FromJson(const Json& j, Job& v) {
  ObjectReader rd(j);
  rd("id", v.id)("kind", v.kind)("status", v.status)("text", v.text)("mode", v.mode)(
      "step", v.step)("agentId", v.agent_id)("images", v.images)("userAt", v.user_at)(
      "createdAt", v.created_at)("startedAt", v.started_at)("endedAt", v.ended_at)(
      "error", v.error)("resume", v.resume)("proof", v.proof);
  return rd.status();
}

Json ToJson(const FolderJob& v) {
  return Object()
      .Put("id", v.id)
      .Put("confirmKey", v.confirm_key)
      .PutOmitEmpty("origin", v.origin)
      .PutOmitEmpty("ended", v.ended);
}

// steps, messages, artifacts and testResults are written even when empty; jobs and
// harnessDecisions appear once they hold something.
Json ToJson(const Session& v) {
  Object o;
  o.Put("id", v.id)
      .Put("createdAt", v.created_at)
      .Put("updatedAt", v.updated_at)
      .Put("goal", v.goal)
      .PutOmitEmpty("agentId", v.agent_id)
      .Put("status", v.status)
      .PutOmitEmpty("archived", v.archived)
      .PutOmitEmpty("archivedAt", v.archived_at)
      .PutOmitEmpty("threadMemory", v.thread_memory)
      .Put("steps", v.steps)
      .Put("messages", v.messages)
      .Put("artifacts", v.artifacts)
      .Put("testResults", v.test_results)
      .PutOmitEmpty("jobs", v.jobs)
      .PutOmitEmpty("failureCode", v.failure_code)
      .PutOmitEmpty("lastToolStep", v.last_tool_step)
      .PutOmitEmpty("harnessDecisions", v.harness_decisions);
  // Build is called on the moved object, so o must not be used afterwards.
  return std::move(o).Build();
}

core::Status FromJson(const Json& j, Session& v) {
  ObjectReader rd(j);
  rd("id", v.id)("createdAt", v.created_at)("updatedAt", v.updated_at)("goal", v.goal)(
      "agentId", v.agent_id)("status", v.status)("archived", v.archived)(
      "archivedAt", v.archived_at)("threadMemory", v.thread_memory)("steps", v.steps)(
      "messages", v.messages)("artifacts", v.artifacts)("testResults", v.test_results)(
      "jobs", v.jobs)("failureCode", v.failure_code)("lastToolStep", v.last_tool_step)(
      "harnessDecisions", v.harness_decisions);
  return rd.status();
}

Json ToJson(const FileInfo& v) { return Object().Put("name", v.name).Put("size", v.size); }

core::Status FromJson(const Json& j, FileInfo& v) {
  ObjectReader rd(j);
  rd("name", v.name)("size", v.size);
  return rd.status();
}

Json ToJson(const ActivityEvent& v) {
  return Object()
      .Put("id", v.id)
      .Put("sessionId", v.session_id)
      .Put("timestamp", v.timestamp)
      .Put("kind", v.kind)
      .Put("title", v.title)
      .PutOmitEmpty("detail", v.detail)
      .PutOmitEmpty("files", v.files)
      .PutOmitEmpty("status", v.status)
      .PutOmitEmpty("failureCode", v.failure_code)
      .PutOmitEmpty("harnessCode", v.harness_code)
      .PutOmitEmpty("lastToolStep", v.last_tool_step);
}

core::Status FromJson(const Json& j, ActivityEvent& v) {
  ObjectReader rd(j);
  rd("id", v.id)("sessionId", v.session_id)("timestamp", v.timestamp)("kind", v.kind)(
      "title", v.title)("detail", v.detail)("files", v.files)("status", v.status)(
      "failureCode", v.failure_code)("harnessCode", v.harness_code)("lastToolStep",
                                                                    v.last_tool_step);
  return rd.status();
}

std::string Now() { return core::FormatRFC3339(core::Now(), /*utc=*/true); }

// Works on a trimmed copy, so record.goal keeps its own spacing. With the goal " fix login " and
// one assistant reply, the list becomes user "fix login", then the reply. A second call finds that
// user message and changes nothing.
void EnsureUserMessage(Session& record) {
  std::string goal = core::TrimSpaceCopy(record.goal);
  if (goal.empty()) return;
  for (const auto& m : record.messages) {
    if (m.role == "user") return;
  }
  Message first;
  first.role = "user";
  first.content = std::move(goal);
  // The creation time keeps the message from being dated after replies already in the list; the
  // current time is the fallback.
  first.at = record.created_at.empty() ? Now() : record.created_at;
  record.messages.insert(record.messages.begin(), std::move(first));
}

// A step marked "running" at 10:00 and "complete" at 10:05 ends with those two times as its start
// and end. A repeated "running" keeps the first start. The summary is replaced on each call, so an
// empty one clears the old text.
void MarkStep(Session& record, std::string_view name, std::string_view status,
              std::string_view summary) {
  std::string now = Now();
  for (auto& step : record.steps) {
    if (step.name != name) continue;
    step.status = std::string(status);
    step.summary = std::string(summary);
    if (status == "running") {
      if (step.started_at.empty()) step.started_at = now;
    } else {
      // Any status other than "running" counts as an end, and a later one moves the stamp.
      step.ended_at = now;
    }
    return;
  }
  // Step is filled by position and its members are all strings, so reordering them in the struct
  // would still compile but store values in the wrong fields.
  record.steps.push_back(
      Step{std::string(name), std::string(status), std::string(summary), now, now});
}

// Compares exact lower-case spellings; "running", an empty status or an unlisted word counts as
// not ended.
bool IsTerminal(std::string_view status) {
  return status == "complete" || status == "failed" || status == "blocked";
}

}  // namespace docs
