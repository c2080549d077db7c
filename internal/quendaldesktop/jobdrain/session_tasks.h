// The background tasks of the thread features: one drain task per thread at
// a time, plus one-shot tasks such as the job recovery at workspace opening.
// The owner stops and joins every task on shutdown; no task outlives it.
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "internal/shared/core/context.h"

namespace quendaldesktop::jobdrain {

class SessionTasks {
 public:
  using Fn = std::function<void(const core::ContextPtr&)>;

  SessionTasks();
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
  bool stopping() const { return stopping_; }
  // True while a task of the key is alive (for tests).
  bool Alive(const std::string& key);

 private:
  // One per key, made on first use and kept for the owner's life.
  struct Coordinator {
    std::mutex mu;
    bool running = false;
    bool again = false;
    std::thread worker;
  };
  struct OneShot {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  Coordinator& coordinator(const std::string& key);

  core::ContextPtr ctx_;
  core::CancelFunc cancel_;
  std::atomic<bool> stopping_{false};
  std::mutex table_mu_;
  std::map<std::string, std::unique_ptr<Coordinator>> coordinators_;
  std::list<OneShot> one_shots_;
};

}  // namespace quendaldesktop::jobdrain
