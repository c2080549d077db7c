// The background tasks of the thread features: one drain task per thread at
// a time, plus one-shot tasks such as the job recovery at workspace opening.
// The tasks run in a core::TaskGroup; the owner stops and joins every task
// on shutdown, so no task outlives it.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "internal/shared/core/context.h"
#include "internal/shared/core/task_group.h"

namespace quendaldesktop::jobdrain {

class SessionTasks {
 public:
  using Fn = std::function<void(const core::ContextPtr&)>;

  // The name prefixes what a failing task logs.
  explicit SessionTasks(std::string name);
  ~SessionTasks();
  SessionTasks(const SessionTasks&) = delete;
  SessionTasks& operator=(const SessionTasks&) = delete;

  // Runs fn on a task of the key unless one is alive; then it only asks for
  // another pass. Any number of starts during a pass cause exactly one more
  // pass, and a start after the task has finished starts a new task.
  void Start(const std::string& key, Fn fn);
  // Runs fn once on a task of its own.
  void Go(Fn fn);
  // Cancels the context the tasks are given, waits for every task to end,
  // and refuses later starts. Safe to call twice.
  void Shutdown();
  bool stopping() const { return group_.Stopped(); }
  // True while a task of the key is alive (for tests).
  bool Alive(const std::string& key);

 private:
  // The pass state of a key whose task is alive; erased when it ends.
  struct Passes {
    bool again = false;
  };
  void runPasses(const std::string& key, const Fn& fn, const core::ContextPtr& ctx);

  std::mutex mu_;
  std::map<std::string, Passes> passes_;
  // Last member: its tasks use the members above and are joined first.
  core::TaskGroup group_;
};

}  // namespace quendaldesktop::jobdrain
