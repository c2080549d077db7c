#include "internal/shared/core/task_group.h"

#include <condition_variable>
#include <cstdint>
#include <exception>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <vector>

#include "internal/shared/core/log.h"

namespace core {

// Shared by the group and its tasks, so that a task whose owner ended on it
// can still record its end.
struct TaskGroup::State {
  struct Task {
    uint64_t id = 0;
    std::optional<std::string> key;
    std::jthread thread;
    bool done = false;  // its function returned and its captures are gone
  };

  std::string name;
  ContextPtr parent;
  mutable std::mutex mu;
  std::condition_variable cv;
  bool stopped = false;
  uint64_t next_id = 0;
  std::list<Task> tasks;

  // Moves the ended tasks into `out`, to be joined outside the lock.
  void reapLocked(std::list<Task>& out) {
    for (auto it = tasks.begin(); it != tasks.end();) {
      auto next = std::next(it);
      if (it->done) out.splice(out.end(), tasks, it);
      it = next;
    }
  }

  Task* runningLocked(const std::string& key) {
    for (auto& t : tasks) {
      if (!t.done && t.key == key) return &t;
    }
    return nullptr;
  }

  bool doneLocked(uint64_t id) const {
    for (const auto& t : tasks) {
      if (t.id == id) return t.done;
    }
    return true;
  }

  void finish(uint64_t id) {
    {
      std::lock_guard lock(mu);
      for (auto& t : tasks) {
        if (t.id == id) {
          t.done = true;
          break;
        }
      }
    }
    cv.notify_all();
  }
};

TaskGroup::TaskGroup(std::string name, ContextPtr parent) : state_(std::make_shared<State>()) {
  state_->name = std::move(name);
  state_->parent = parent ? std::move(parent) : Context::Background();
}

TaskGroup::~TaskGroup() {
  Stop();
  Wait();
  std::list<State::Task> rest;
  {
    std::lock_guard lock(state_->mu);
    rest.swap(state_->tasks);
  }
  for (auto& t : rest) {
    // The owner ended on this very task (the task dropped its last
    // reference): the task finishes alone on the shared state.
    if (t.thread.get_id() == std::this_thread::get_id()) {
      t.thread.detach();
    } else if (t.thread.joinable()) {
      t.thread.join();
    }
  }
}

TaskGroup::Fn TaskGroup::withContext(ContextPtr parent, ContextFn fn) {
  return [parent = std::move(parent), fn = std::move(fn)](std::stop_token stop) {
    auto [ctx, cancel] = WithCancel(parent);
    std::stop_callback on_stop(stop, cancel);
    fn(ctx);
  };
}

bool TaskGroup::Go(Fn fn) { return launch(nullptr, std::move(fn)); }

bool TaskGroup::Go(ContextFn fn) {
  return launch(nullptr, withContext(state_->parent, std::move(fn)));
}

bool TaskGroup::Start(const std::string& key, Fn fn) { return launch(&key, std::move(fn)); }

bool TaskGroup::Start(const std::string& key, ContextFn fn) {
  return launch(&key, withContext(state_->parent, std::move(fn)));
}

bool TaskGroup::launch(const std::string* key, Fn fn) {
  std::list<State::Task> ended;
  bool started = false;
  {
    std::lock_guard lock(state_->mu);
    state_->reapLocked(ended);
    if (!state_->stopped && !(key && state_->runningLocked(*key))) {
      State::Task& t = state_->tasks.emplace_back();
      t.id = ++state_->next_id;
      if (key) t.key = *key;
      try {
        // The task records its end under the lock, so never before it is
        // listed.
        t.thread =
            std::jthread([s = state_, id = t.id, fn = std::move(fn)](std::stop_token stop) mutable {
              try {
                fn(std::move(stop));
              } catch (const std::exception& e) {
                Logf("{}: {}", s->name, e.what());
              } catch (...) {
                Logf("{}: unknown failure", s->name);
              }
              // Its captures go before the task counts as ended.
              fn = nullptr;
              s->finish(id);
            });
        started = true;
      } catch (const std::system_error& e) {
        state_->tasks.pop_back();
        Logf("{}: {}", state_->name, e.what());
      }
    }
  }
  // Ended tasks have nothing left to run but their last instructions.
  for (auto& t : ended) t.thread.join();
  return started;
}

bool TaskGroup::Running(const std::string& key) const {
  std::lock_guard lock(state_->mu);
  return state_->runningLocked(key) != nullptr;
}

void TaskGroup::RequestStop(const std::string& key) {
  std::optional<std::stop_source> source;
  {
    std::lock_guard lock(state_->mu);
    if (auto* t = state_->runningLocked(key)) source = t->thread.get_stop_source();
  }
  // Outside the lock: a stop runs the cancellation hooks of the task's
  // context on this thread.
  if (source) source->request_stop();
}

void TaskGroup::Wait(const std::string& key) {
  std::list<State::Task> ended;
  {
    std::unique_lock lock(state_->mu);
    const auto* t = state_->runningLocked(key);
    if (t && t->thread.get_id() != std::this_thread::get_id()) {
      const uint64_t id = t->id;
      state_->cv.wait(lock, [&] { return state_->doneLocked(id); });
    }
    state_->reapLocked(ended);
  }
  for (auto& t : ended) t.thread.join();
}

void TaskGroup::Cancel(const std::string& key) {
  RequestStop(key);
  Wait(key);
}

void TaskGroup::Stop() {
  std::vector<std::stop_source> sources;
  {
    std::lock_guard lock(state_->mu);
    state_->stopped = true;
    for (auto& t : state_->tasks) {
      if (!t.done) sources.push_back(t.thread.get_stop_source());
    }
  }
  for (auto& s : sources) s.request_stop();
}

bool TaskGroup::Stopped() const {
  std::lock_guard lock(state_->mu);
  return state_->stopped;
}

void TaskGroup::Wait() {
  const auto self = std::this_thread::get_id();
  std::list<State::Task> ended;
  {
    std::unique_lock lock(state_->mu);
    state_->cv.wait(lock, [&] {
      for (const auto& t : state_->tasks) {
        if (!t.done && t.thread.get_id() != self) return false;
      }
      return true;
    });
    state_->reapLocked(ended);
  }
  for (auto& t : ended) t.thread.join();
}

size_t TaskGroup::Size() const {
  std::lock_guard lock(state_->mu);
  return state_->tasks.size();
}

}  // namespace core
