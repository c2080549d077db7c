// Cancellation, deadlines and request-scoped values, passed to every call
// that can block. A context ends when it is cancelled, when its deadline
// passes or when its parent ends; callbacks registered with AfterDone run
// once at that moment.
#pragma once

#include <any>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "internal/shared/core/error.h"

namespace core {

class Context;
using ContextPtr = std::shared_ptr<Context>;
using CancelFunc = std::function<void()>;
using SteadyTime = std::chrono::steady_clock::time_point;

class Context : public std::enable_shared_from_this<Context> {
 public:
  // The root context: never ends, has no deadline and no values.
  static ContextPtr Background();

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done; nullopt while running.
  std::optional<Error> Err() const;
  std::optional<SteadyTime> Deadline() const { return deadline_; }

  // Block until the context ends or the time passes; true when it ended.
  bool WaitFor(std::chrono::nanoseconds d) const;
  bool WaitUntil(SteadyTime t) const;
  void Wait() const;

  // Value stored under `key` by WithValue here or in an ancestor.
  const std::any* Value(const void* key) const;

  // Runs fn once when the context ends (at once when it already has). The id
  // removes a callback that is no longer wanted.
  uint64_t AfterDone(std::function<void()> fn);
  void RemoveAfterDone(uint64_t id);

  ~Context();

  // Internal: use the With* functions.
  explicit Context(ContextPtr parent);
  void CancelWith(const Error& err);

 private:
  friend std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr&, SteadyTime);
  friend ContextPtr WithValue(const ContextPtr&, const void*, std::any);
  friend void LinkToParent(const ContextPtr& child, const ContextPtr& parent);

  ContextPtr parent_;
  uint64_t parent_hook_ = 0;
  bool never_ends_ = false;
  std::optional<SteadyTime> deadline_;
  uint64_t timer_id_ = 0;
  const void* value_key_ = nullptr;
  std::any value_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ = false;
  std::optional<Error> err_;
  uint64_t next_hook_ = 1;
  std::map<uint64_t, std::function<void()>> hooks_;
};

std::pair<ContextPtr, CancelFunc> WithCancel(const ContextPtr& parent);
std::pair<ContextPtr, CancelFunc> WithDeadline(const ContextPtr& parent, SteadyTime deadline);
std::pair<ContextPtr, CancelFunc> WithTimeout(const ContextPtr& parent,
                                              std::chrono::nanoseconds timeout);
ContextPtr WithValue(const ContextPtr& parent, const void* key, std::any value);

// A context cancelled when this object goes out of scope.
class ScopedContext {
 public:
  explicit ScopedContext(std::pair<ContextPtr, CancelFunc> p)
      : ctx_(std::move(p.first)), cancel_(std::move(p.second)) {}
  ~ScopedContext() {
    if (cancel_) cancel_();
  }
  ScopedContext(const ScopedContext&) = delete;
  ScopedContext& operator=(const ScopedContext&) = delete;
  const ContextPtr& get() const { return ctx_; }
  void Cancel() { cancel_(); }

 private:
  ContextPtr ctx_;
  CancelFunc cancel_;
};

}  // namespace core
