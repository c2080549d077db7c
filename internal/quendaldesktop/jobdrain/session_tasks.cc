#include "internal/quendaldesktop/jobdrain/session_tasks.h"

#include <vector>

namespace quendaldesktop::jobdrain {

SessionTasks::SessionTasks() {
  auto [ctx, cancel] = core::WithCancel(core::Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
}

SessionTasks::~SessionTasks() { Shutdown(); }

SessionTasks::Coordinator& SessionTasks::coordinator(const std::string& key) {
  std::lock_guard lock(table_mu_);
  auto& c = coordinators_[key];
  if (!c) c = std::make_unique<Coordinator>();
  return *c;
}

void SessionTasks::Start(const std::string& key, Fn fn) {
  Coordinator& c = coordinator(key);
  std::thread finished;
  {
    std::lock_guard lock(c.mu);
    if (stopping_) return;
    if (c.running) {
      c.again = true;
      return;
    }
    c.running = true;
    // The previous task of the key has cleared `running` and is ending.
    finished = std::move(c.worker);
    c.worker = std::thread([this, &c, fn = std::move(fn)] {
      for (;;) {
        fn(ctx_);
        std::unique_lock pass_lock(c.mu);
        if (!c.again || stopping_) {
          c.again = false;
          c.running = false;
          return;
        }
        c.again = false;
      }
    });
  }
  if (finished.joinable()) finished.join();
}

void SessionTasks::Go(Fn fn) {
  std::list<OneShot> reaped;
  {
    std::lock_guard lock(table_mu_);
    if (stopping_) return;
    for (auto it = one_shots_.begin(); it != one_shots_.end();) {
      auto next = std::next(it);
      if (*it->done) reaped.splice(reaped.end(), one_shots_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    one_shots_.push_back(OneShot{std::thread([this, done, fn = std::move(fn)] {
                                   fn(ctx_);
                                   *done = true;
                                 }),
                                 done});
  }
  for (auto& o : reaped) o.thread.join();
}

void SessionTasks::Shutdown() {
  stopping_ = true;
  if (cancel_) cancel_();
  std::vector<std::thread> workers;
  std::list<OneShot> shots;
  {
    std::lock_guard lock(table_mu_);
    for (auto& [key, c] : coordinators_) {
      std::lock_guard clock(c->mu);
      if (c->worker.joinable()) workers.push_back(std::move(c->worker));
    }
    shots.swap(one_shots_);
  }
  // A task never joins itself (it may run the owner's last shutdown).
  auto join = [](std::thread& t) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();
    } else {
      t.join();
    }
  };
  for (auto& t : workers) join(t);
  for (auto& o : shots) join(o.thread);
}

bool SessionTasks::Alive(const std::string& key) {
  Coordinator& c = coordinator(key);
  std::lock_guard lock(c.mu);
  return c.running;
}

}  // namespace quendaldesktop::jobdrain
