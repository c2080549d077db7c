// The tools offered to one agent run: registration, the tool-rules text for
// the system prompt, name resolution through a fixed alias table, and
// running one call under its per-tool time-out.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/agentloop/types.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agentloop {

// Runs one call: gets a context carrying the tool's deadline and the
// arguments (never absent: a call without arguments gets an empty map), and
// returns the observation text or an error.
using RunFunc = std::function<core::Result<std::string>(const core::ContextPtr&, const Args&)>;

struct Tool {
  std::string name;
  std::string description;  // one line shown to the model; may be empty
  std::string args_hint;    // an example argument object; may be empty
  RunFunc run;
};

// Per-tool time-outs by resolved name: 45 s for reading and searching, 60 s
// for the local git tools, 120 s for everything else.
std::chrono::nanoseconds toolTimeoutFor(std::string_view name);

// The canonical tool name of a lower-case alias, or "" when it has none.
std::string_view toolAliasTarget(std::string_view lower_alias);
// Number of rows of the alias table.
size_t toolAliasCount();

// Built before a run and only read while it runs; no lock.
class Registry {
 public:
  Registry() = default;

  // Registers the tool under its trimmed name; ignored when the name is
  // blank or it has no run function. A known name keeps its place.
  void Add(Tool tool);
  void Add(std::string name, std::string description, std::string args_hint, RunFunc run);

  bool Has() const { return !order_.empty(); }
  // The tool names in registration order.
  const std::vector<std::string>& Names() const { return order_; }
  // The tool-rules text for the system prompt; "" without tools.
  std::string Instructions() const;

  // The registered name for a name as the model wrote it (exact, then any
  // letter case, then through the alias table); "" when none.
  std::string resolveToolName(std::string_view name) const;

  // Resolves the name and runs the tool under its time-out, which a wait
  // for the user does not use up (ToolTimeHold). An unknown name, the tool's
  // own error, a time-out and an exception thrown by the tool all come back
  // as errors.
  core::Result<std::string> execute(const core::ContextPtr& ctx, std::string_view name,
                                    const Args& args) const;

  // Replaces the time-out table (tests).
  void SetTimeoutFuncForTesting(std::function<std::chrono::nanoseconds(std::string_view)> fn) {
    timeout_for_ = std::move(fn);
  }

 private:
  std::map<std::string, Tool, std::less<>> by_name_;
  std::vector<std::string> order_;
  std::function<std::chrono::nanoseconds(std::string_view)> timeout_for_;
};

// An empty registry with the given tools added in order.
Registry NewRegistry(std::vector<Tool> tools = {});

}  // namespace agentloop
