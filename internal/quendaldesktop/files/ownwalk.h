// The own engine of search and replace: a walk in walk order whose files are
// read and searched by a few threads, while the results are taken up strictly
// in walk order, so limits and caps cut exactly where a one-by-one walk
// would. Internal to the files package.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/files/glob.h"
#include "internal/quendaldesktop/files/walk.h"
#include "internal/shared/core/context.h"

namespace files {

struct OwnWalkSpec {
  int base_fd = -1;         // the start folder, or the folder of a start file
  std::string prefix;       // root-relative path of base_fd plus "/" ("" at the root)
  std::string single_file;  // set when the start is one file (its name)
  std::string include;
  std::string exclude;
  std::vector<std::string> extra_exclude;
  core::SteadyTime deadline;
  core::ContextPtr ctx;
  int max_files = 5000;
  int64_t max_file_bytes = 1048576;
  int workers = 1;
  std::string timeout_reason;  // "search timed out" or "replace timed out"
};

struct OwnWalkEnd {
  int files_scanned = 0;
  bool truncated = false;
  std::string reason;
};

int DefaultWorkers(int configured);

// process(worker, rel, content, outcome) runs on a worker thread for each
// file that is read whole and holds no NUL byte. merge(rel, outcome) runs on
// the calling thread, in walk order; a non-empty text it returns stops the
// walk with that reason.
template <typename Outcome, typename Process, typename Merge>
OwnWalkEnd RunOwnWalk(const OwnWalkSpec& spec, Process&& process, Merge&& merge) {
  enum State { kPending, kSkipped, kUnread, kDone };
  struct Slot {
    std::string rel;
    std::string base_rel;
    State state = kPending;
    Outcome out{};
  };
  constexpr size_t kWindow = 1024;  // how far reading may run ahead of the merge

  std::mutex mu;
  std::condition_variable cv_work, cv_merge;
  std::deque<Slot> slots;  // element addresses stay valid while it grows
  bool produced_all = false, walk_timed_out = false, stop = false;
  size_t claim = 0, merged = 0;

  auto produce = [&] {
    auto push = [&](std::string rel, std::string base_rel) {
      if (Blocked(rel).blocked) return true;
      if (!pathMatchesFilters(rel, spec.include, spec.exclude, spec.extra_exclude)) return true;
      std::unique_lock lk(mu);
      cv_work.wait(lk, [&] { return stop || slots.size() < merged + 4 * kWindow; });
      if (stop) return false;
      slots.push_back(Slot{std::move(rel), std::move(base_rel)});
      cv_work.notify_one();
      return true;
    };
    bool timed_out = false;
    if (!spec.single_file.empty()) {
      push(spec.prefix + spec.single_file, spec.single_file);
    } else {
      TreeWalker walker(spec.base_fd, spec.deadline, spec.ctx);
      std::string rel;
      while (walker.Next(rel)) {
        if (!push(spec.prefix + rel, rel)) break;
      }
      timed_out = walker.timed_out();
    }
    std::lock_guard lk(mu);
    produced_all = true;
    walk_timed_out = timed_out;
    cv_work.notify_all();
    cv_merge.notify_one();
  };

  auto work = [&](int worker) {
    std::string buf;
    while (true) {
      Slot* slot;
      {
        std::unique_lock lk(mu);
        cv_work.wait(lk, [&] {
          return stop || (claim < slots.size() && claim < merged + kWindow) ||
                 (produced_all && claim >= slots.size());
        });
        if (stop || claim >= slots.size()) return;
        slot = &slots[claim++];
      }
      State st = kUnread;
      int fd = OpenBeneath(spec.base_fd, slot->base_rel, O_RDONLY | O_NONBLOCK);
      if (fd >= 0) {
        struct stat info;
        if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) ||
            info.st_size > spec.max_file_bytes) {
          st = kSkipped;
        } else {
          size_t cap = static_cast<size_t>(spec.max_file_bytes) + 1;
          buf.resize(std::min(cap, static_cast<size_t>(info.st_size) + 1));
          size_t got = 0;
          bool failed = false;
          while (true) {
            if (got == buf.size()) {
              if (buf.size() >= cap) break;
              buf.resize(std::min(cap, buf.size() * 2));
            }
            ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) failed = true;
            if (n <= 0) break;
            got += static_cast<size_t>(n);
          }
          if (!failed && got < cap && std::memchr(buf.data(), '\0', got) == nullptr) {
            process(worker, slot->rel, std::string_view(buf.data(), got), slot->out);
            st = kDone;
          }
        }
        ::close(fd);
      }
      std::lock_guard lk(mu);
      slot->state = st;
      if (slot == &slots[merged]) cv_merge.notify_one();
    }
  };

  std::vector<std::jthread> threads;
  threads.emplace_back(produce);
  for (int i = 0; i < std::max(1, spec.workers); ++i) threads.emplace_back(work, i);

  OwnWalkEnd end;
  while (true) {
    Slot* slot;
    {
      std::unique_lock lk(mu);
      cv_merge.wait(lk, [&] {
        return (merged < slots.size() && slots[merged].state != kPending) ||
               (produced_all && merged >= slots.size());
      });
      if (merged >= slots.size()) {
        if (walk_timed_out) {
          end.truncated = true;
          end.reason = spec.timeout_reason;
        }
        break;
      }
      slot = &slots[merged];
    }
    if (core::SteadyTime::clock::now() > spec.deadline || (spec.ctx && spec.ctx->Done())) {
      end.truncated = true;
      end.reason = spec.timeout_reason;
      break;
    }
    std::string reason;
    if (slot->state != kSkipped) {
      ++end.files_scanned;
      if (end.files_scanned > spec.max_files) {
        reason = "file scan limit reached";
      } else if (slot->state == kDone) {
        reason = merge(slot->rel, std::move(slot->out));
      }
    }
    if (!reason.empty()) {
      end.truncated = true;
      end.reason = std::move(reason);
      break;
    }
    std::lock_guard lk(mu);
    slot->out = Outcome{};
    // Wake readers and the walk only when the window held them back.
    bool held = claim >= merged + kWindow || slots.size() >= merged + 4 * kWindow;
    ++merged;
    if (held) cv_work.notify_all();
  }
  {
    std::lock_guard lk(mu);
    stop = true;
    cv_work.notify_all();
  }
  threads.clear();  // joins
  return end;
}

}  // namespace files
