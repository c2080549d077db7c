// Background tasks owned by one object. Each task runs on a std::jthread of
// its own; a keyed task is refused while another task of the same key runs
// (one per download, per deployment, ...). A task that throws is logged
// under the group's name and ends there. Stop asks every task to stop, Wait
// joins them, the destructor does both; tasks that ended are joined by the
// next start or wait, so the group holds only what still runs.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>

#include "internal/shared/core/context.h"

namespace core {

class TaskGroup {
 public:
  using Fn = std::function<void(std::stop_token)>;
  // A task given a context gets a child of the group's parent context that
  // is cancelled when the task is asked to stop.
  using ContextFn = std::function<void(const ContextPtr&)>;

  explicit TaskGroup(std::string name, ContextPtr parent = Context::Background());
  // Stop and Wait. When the owner ends on one of the group's own tasks,
  // that task is left to finish alone: what it still does after its
  // function touches only state it shares with no one.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a task of its own; false (and nothing runs) after Stop.
  bool Go(Fn fn);
  bool Go(ContextFn fn);
  // As Go, and false while a task of the key runs. A task counts as running
  // until its function has returned and its captures are gone.
  bool Start(const std::string& key, Fn fn);
  bool Start(const std::string& key, ContextFn fn);

  bool Running(const std::string& key) const;
  // Asks the task of the key, if one runs, to stop; returns at once.
  void RequestStop(const std::string& key);
  // Waits until the task of the key (if one runs) has ended. A task never
  // waits for itself.
  void Wait(const std::string& key);
  // RequestStop, then Wait.
  void Cancel(const std::string& key);

  // Asks every task to stop and refuses later starts. Safe to call twice.
  void Stop();
  bool Stopped() const;
  // Waits until every task has ended, also those started meanwhile; a task
  // calling it does not wait for itself.
  void Wait();

  // The tasks held: running, or ended and not yet joined (for tests).
  size_t Size() const;

 private:
  struct State;
  bool launch(const std::string* key, Fn fn);
  static Fn withContext(ContextPtr parent, ContextFn fn);

  std::shared_ptr<State> state_;
};

}  // namespace core
