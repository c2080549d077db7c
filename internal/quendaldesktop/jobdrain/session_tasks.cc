#include "internal/quendaldesktop/jobdrain/session_tasks.h"

#include <utility>

namespace quendaldesktop::jobdrain {

SessionTasks::SessionTasks(std::string name) : group_(std::move(name)) {}

SessionTasks::~SessionTasks() { Shutdown(); }

void SessionTasks::Start(const std::string& key, Fn fn) {
  {
    std::lock_guard lock(mu_);
    if (group_.Stopped()) return;
    auto [it, fresh] = passes_.try_emplace(key);
    if (!fresh) {
      it->second.again = true;
      return;
    }
  }
  auto task = [this, key, fn = std::move(fn)](const core::ContextPtr& ctx) {
    runPasses(key, fn, ctx);
  };
  bool started = group_.Start(key, task);
  if (!started && !group_.Stopped()) {
    // The previous task of the key has ended its passes but is still
    // returning. Only the start that made the entry launches the key, so
    // after the wait nothing of the key runs.
    group_.Wait(key);
    started = group_.Start(key, task);
  }
  if (!started) {
    std::lock_guard lock(mu_);
    passes_.erase(key);
  }
}

void SessionTasks::runPasses(const std::string& key, const Fn& fn, const core::ContextPtr& ctx) {
  for (;;) {
    try {
      fn(ctx);
    } catch (...) {
      // The group logs the failure; a later start runs afresh.
      std::lock_guard lock(mu_);
      passes_.erase(key);
      throw;
    }
    std::lock_guard lock(mu_);
    auto it = passes_.find(key);
    if (it == passes_.end()) return;
    if (!it->second.again || group_.Stopped()) {
      passes_.erase(it);
      return;
    }
    it->second.again = false;
  }
}

void SessionTasks::Go(Fn fn) { group_.Go(std::move(fn)); }

void SessionTasks::Shutdown() {
  group_.Stop();
  group_.Wait();
}

bool SessionTasks::Alive(const std::string& key) {
  {
    std::lock_guard lock(mu_);
    if (passes_.contains(key)) return true;
  }
  return group_.Running(key);
}

}  // namespace quendaldesktop::jobdrain
