// One object for the whole life of the process, such as a thread that must
// outlive every child it serves: made on first use, never freed (its thread
// is never joined). A forked copy of the process makes its own.
#pragma once

#include <pthread.h>

#include <atomic>
#include <mutex>

namespace process {

template <typename T>
class Lifelong {
 public:
  static T& Get() {
    static std::once_flag registered;
    std::call_once(registered,
                   [] { pthread_atfork(nullptr, nullptr, [] { instance_ = nullptr; }); });
    T* current = instance_.load();
    if (!current) {
      auto* made = new T();
      // Two first callers may race; the loser's object stays idle for good.
      current = instance_.compare_exchange_strong(current, made) ? made : current;
    }
    return *current;
  }

 private:
  static inline std::atomic<T*> instance_{nullptr};
};

}  // namespace process
