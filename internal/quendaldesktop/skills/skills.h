// Deterministic, named operations on the workspace that the agent runs
// through its tools. A skill reads the workspace through the file browser,
// the git store or the command runner and never writes a file: every edit it
// wants becomes a proposal that Execute records as a pending change of the
// thread. Besides proposals a skill leaves an answer text for the agent.
#pragma once

#include <fmt/core.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/quendaldesktop/changes/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace files {
class Browser;
}
namespace changes {
class Store;
}
namespace gitstore {
class Store;
}
namespace commandrunner {
class Runner;
struct Request;
}  // namespace commandrunner

namespace skills {

// Argument name to the JSON value the model sent.
using Args = std::map<std::string, jsonutil::Json>;

// A skill's name (the key it is registered and called under), description
// and a JSON example of its arguments (may be empty).
struct Meta {
  std::string name;
  std::string description;
  std::string args_hint;
};

// The context of one execution. The caller fills ctx, files, git, commands,
// workspace and args, and for edit-capable runs changes and session_id;
// Execute owns proposals, notes and output.
struct Env {
  core::ContextPtr ctx;
  std::shared_ptr<files::Browser> files;    // absent when no workspace is open
  std::shared_ptr<changes::Store> changes;  // absent for read-only runs
  std::shared_ptr<gitstore::Store> git;     // the workspace root's git store
  std::shared_ptr<commandrunner::Runner> commands;
  // The command approval gate every command a skill runs passes first (the
  // agent's run_command gate); absent, no command runs.
  std::function<core::Status(const core::ContextPtr&, const commandrunner::Request&)> approve;
  std::string workspace;   // absolute workspace folder
  std::string session_id;  // thread the proposals go to; empty for read-only runs
  Args args;
  std::vector<changes::Proposal> proposals;
  std::vector<std::string> notes;
  std::string output;  // the skill's main answer, when it has one

  // Appends one formatted line to notes.
  template <typename... A>
  void note(fmt::format_string<A...> f, A&&... a) {
    notes.push_back(fmt::format(f, std::forward<A>(a)...));
  }
};

// The hook an execution stopped in (or "afterEnd" when it completed).
using Phase = std::string;
inline constexpr std::string_view kPhaseBeforeStart = "beforeStart";
inline constexpr std::string_view kPhaseInit = "init";
inline constexpr std::string_view kPhaseRun = "run";
inline constexpr std::string_view kPhaseAfterEnd = "afterEnd";

// The outcome of Execute; the agent sees message.
struct Result {
  std::string skill;
  Phase phase;
  int files_changed = 0;
  int replacements = 0;
  std::string message;
};

// The contract every skill implements. Execute calls BeforeStart, Init, Run
// and AfterEnd in that order. Init stores the arguments in the instance, so
// one instance serves one execution at a time.
class Lifecycle {
 public:
  virtual ~Lifecycle() = default;
  // Last hook, after the proposals were recorded.
  virtual core::Status AfterEnd(Env& env) = 0;
  // Preconditions (workspace, change store, thread).
  virtual core::Status BeforeStart(Env& env) = 0;
  // Reads and validates the arguments into the instance.
  virtual core::Status Init(Env& env) = 0;
  virtual skills::Meta Meta() const = 0;
  // The work: fills proposals, notes and output of the env.
  virtual core::Status Run(Env& env) = 0;
};

// Hooks that do nothing and succeed; every skill derives from it.
class Base : public Lifecycle {
 public:
  core::Status AfterEnd(Env&) override { return {}; }
  core::Status BeforeStart(Env&) override { return {}; }
  core::Status Init(Env&) override { return {}; }
};

// Registered skills in catalogue order. Not safe for concurrent executions:
// make one runner per tool registry.
class Runner {
 public:
  // Adds the skill under its trimmed name; a known name keeps its place and
  // gets the new instance. A blank name is ignored.
  void Register(std::unique_ptr<Lifecycle> skill);
  // "- name: description" lines (plus "  args: hint" lines) in order.
  std::string Catalog() const;
  // Runs one skill. The result is filled also next to an error: its message
  // is what the agent should see when it is not empty.
  std::pair<Result, core::Status> Execute(Env* env, std::string_view name);

  // Registered names in catalogue order.
  const std::vector<std::string>& Names() const { return order_; }

 private:
  std::map<std::string, std::unique_ptr<Lifecycle>, std::less<>> skills_;
  std::vector<std::string> order_;
};

// A runner with every built-in skill registered in catalogue order; each
// call makes new instances.
Runner NewRunner();

// The fixed catalogue order of every built-in skill name. Skills that are
// not built are left out of a runner, the others keep this order.
const std::vector<std::string_view>& catalogueOrder();

// The summary line of an execution, then the notes.
std::string formatResult(std::string_view skill, int files, int replacements,
                         const std::vector<std::string>& notes);

}  // namespace skills
