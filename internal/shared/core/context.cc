/*
 * Contexts form a tree in which each child owns its parent, and an end travels the other way,
 * through hooks that children register on their parents. Cancel functions, the timer thread and
 * the parent's hook all end a context through CancelWith, where the first caller to set done_
 * under mu_ fixes the error. The With functions build a child, fill its fields and link it; its
 * destructor takes back the hook and the timer entry.
 */
#include "internal/shared/core/context.h"

#include <thread>
#include <vector>

#include "internal/shared/core/deadline_timer.h"

namespace core {
namespace {

internal::DeadlineTimer& Timer() {
  // Made at first use, so a process that sets no deadline starts no timer thread.
  static internal::DeadlineTimer timer;
  return timer;
}

}  // namespace

Context::Context(ContextPtr parent) : parent_(std::move(parent)) {
  if (parent_) deadline_ = parent_->deadline_;
}

Context::~Context() {
  // Short-lived children take their hooks along, or a long-lived parent's map would keep growing.
  if (parent_ && parent_hook_) parent_->RemoveAfterDone(parent_hook_);
  // The deadline is part of the entry's key, so it must not change after Add.
  if (timer_id_) Timer().Remove(*deadline_, timer_id_);
}

ContextPtr Context::Background() {
  static ContextPtr bg = [] {
    auto c = std::make_shared<Context>(nullptr);
    c->never_ends_ = true;
    return c;
  }();
  return bg;
}

bool Context::Done() const {
  std::lock_guard lock(mu_);
  return done_;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(mu_);
  return err_;
}

bool Context::WaitFor(std::chrono::nanoseconds d) const {
  return WaitUntil(std::chrono::steady_clock::now() +
                   std::chrono::duration_cast<std::chrono::steady_clock::duration>(d));
}

bool Context::WaitUntil(SteadyTime t) const {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, t, [this] { return done_; });
}

void Context::Wait() const {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [this] { return done_; });
}

const std::any* Context::Value(const void* key) const {
  for (const Context* c = this; c; c = c->parent_.get()) {
    // A context made without a value has a null key; has_value() keeps a lookup of null from
    // matching it.
    if (c->value_key_ == key && c->value_.has_value()) return &c->value_;
  }
  return nullptr;
}

uint64_t Context::AfterDone(std::function<void()> fn) {
  // A hook on the root could never run, so it is dropped. No hook has the id 0, as next_hook_
  // starts at 1.
  if (never_ends_) return 0;
  {
    std::lock_guard lock(mu_);
    if (!done_) {
      uint64_t id = next_hook_++;
      hooks_.emplace(id, std::move(fn));
      return id;
    }
  }
  fn();
  return 0;
}

void Context::RemoveAfterDone(uint64_t id) {
  if (id == 0) return;
  std::lock_guard lock(mu_);
  hooks_.erase(id);
}

void Context::CancelWith(const Error& err) {
  std::map<uint64_t, std::function<void()>> hooks;
  {
    std::lock_guard lock(mu_);
    if (done_) return;
    done_ = true;
    err_ = err;
    // Taken out under the lock but run after it, so a hook may call back into this context without
    // deadlocking on mu_.
    hooks.swap(hooks_);
  }
  cv_.notify_all();
  for (auto& [id, fn] : hooks) fn();
}

// Links a new child to its parent so that the parent's end reaches it.
void LinkToParent(const ContextPtr& child, const ContextPtr& parent) {
  // Weak, or the parent's map would keep the child alive. The raw parent pointer is used only
  // while the child is held, and the child owns its parent.
  std::weak_ptr<Context> weak = child;
  // Hooks run outside the parent's lock, so cancelling the child here is safe.
  child->parent_hook_ = parent->AfterDone([weak, parent_ptr = parent.get()] {
    if (auto c = weak.lock()) {
      auto e = parent_ptr->Err();
      c->CancelWith(e ? *e : Error(kCanceled));
    }
  });
}

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent) {
  auto child = std::make_shared<Context>(parent);
  LinkToParent(child, parent);
  std::weak_ptr<Context> weak = child;
  return {child, [weak] {
            if (auto c = weak.lock()) c->CancelWith(Error(kCanceled));
          }};
}

std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline) {
  // With a parent ending in 10s and a request for 1h, the child keeps the inherited 10s and needs
  // no timer: the parent's hook ends it.
  if (parent->deadline_ && *parent->deadline_ <= deadline) return WithCancel(parent);
  auto [child, cancel] = WithCancel(parent);
  child->deadline_ = deadline;
  if (deadline <= std::chrono::steady_clock::now()) {
    // If the parent had already ended, this changes nothing and the parent's error stays.
    child->CancelWith(Error(kDeadlineExceeded));
  } else {
    child->timer_id_ = Timer().Add(deadline, child);
  }
  return {child, cancel};
}

std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout) {
  return WithDeadline(parent, std::chrono::steady_clock::now() +
                                  std::chrono::duration_cast<SteadyTime::duration>(timeout));
}

ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value) {
  auto child = std::make_shared<Context>(parent);
  child->value_key_ = key;
  child->value_ = std::move(value);
  LinkToParent(child, parent);
  return child;
}

}  // namespace core
