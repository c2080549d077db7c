// The own engine of search and replace: a walk in walk order whose files are
// read and searched by a few threads, while the results are taken up strictly
// in walk order, so limits and caps cut exactly where a one-by-one walk
// would. Internal to the files package.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <string>
#include <thread>
#include <type_traits>
#include <vector>

#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/files/glob.h"
#include "internal/quendaldesktop/files/walk.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/filestamp.h"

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
// file that is read whole and holds no NUL byte; a process that takes a
// fifth argument gets the stamp of the version read (core::FileStamp). merge(rel, outcome) runs on
// the calling thread, in walk order; a non-empty text it returns stops the
// walk with that reason.
// Reads one file whole into buf. kSkipped: not a regular file or above the
// size limit (not counted); kUnread: counted but not searched (open or read
// failed, grew past the limit, holds a NUL byte, changed while it was
// read); kDone: buf holds it, and `read` (when given) the stamp of the very
// version read.
enum class ReadState { kPending, kSkipped, kUnread, kDone };
ReadState ReadWalkFile(int base_fd, const std::string& rel, int64_t max_bytes, std::string& buf,
                       core::FileStamp* read = nullptr);

template <typename Outcome, typename Process, typename Merge>
OwnWalkEnd RunOwnWalk(const OwnWalkSpec& spec, Process&& process, Merge&& merge) {
  struct Slot {
    std::string rel;
    std::string base_rel;
    ReadState state = ReadState::kPending;
    Outcome out{};
  };
  // Work moves in batches so threads meet at the lock rarely; reading may
  // run ahead of the merge by a bounded window.
  constexpr size_t kWindow = 2048;
  constexpr size_t kProduceBatch = 64;
  constexpr size_t kClaimBatch = 16;

  std::mutex mu;
  std::condition_variable cv_work, cv_merge;
  std::deque<Slot> slots;  // element addresses stay valid while it grows
  bool produced_all = false, walk_timed_out = false, stop = false;
  std::atomic<bool> halted{false};  // `stop`, read without the lock
  size_t claim = 0, merged = 0;

  auto produce = [&] {
    std::vector<Slot> batch;
    auto flush = [&] {
      std::unique_lock lk(mu);
      cv_work.wait(lk, [&] { return stop || slots.size() < merged + 2 * kWindow; });
      if (stop) return false;
      for (auto& s : batch) slots.push_back(std::move(s));
      batch.clear();
      cv_work.notify_all();
      return true;
    };
    auto push = [&](std::string rel, std::string base_rel) {
      if (Blocked(rel).blocked) return true;
      if (!pathMatchesFilters(rel, spec.include, spec.exclude, spec.extra_exclude)) return true;
      batch.push_back(Slot{std::move(rel), std::move(base_rel)});
      return batch.size() < kProduceBatch || flush();
    };
    bool timed_out = false;
    if (!spec.single_file.empty()) {
      push(spec.prefix + spec.single_file, spec.single_file);
    } else {
      TreeWalker walker(spec.base_fd, spec.deadline, spec.ctx);
      std::string rel;
      while (!halted.load(std::memory_order_relaxed) && walker.Next(rel)) {
        if (!push(spec.prefix + rel, rel)) break;
      }
      timed_out = walker.timed_out();
    }
    if (!batch.empty()) flush();
    std::lock_guard lk(mu);
    produced_all = true;
    walk_timed_out = timed_out;
    cv_work.notify_all();
    cv_merge.notify_one();
  };

  auto work = [&](int worker) {
    std::string buf;
    Slot* mine[kClaimBatch];
    while (true) {
      size_t first, n;
      {
        std::unique_lock lk(mu);
        cv_work.wait(lk, [&] {
          return stop || (claim < slots.size() && claim < merged + kWindow) ||
                 (produced_all && claim >= slots.size());
        });
        if (stop || claim >= slots.size()) return;
        first = claim;
        n = std::min({kClaimBatch, slots.size() - claim, merged + kWindow - claim});
        for (size_t i = 0; i < n; ++i) mine[i] = &slots[claim + i];
        claim += n;
      }
      ReadState states[kClaimBatch];
      for (size_t i = 0; i < n; ++i) {
        // Once the merge has what it needs, the rest of a batch goes unread.
        if (halted.load(std::memory_order_relaxed)) {
          states[i] = ReadState::kSkipped;
          continue;
        }
        core::FileStamp stamp;
        states[i] = ReadWalkFile(spec.base_fd, mine[i]->base_rel, spec.max_file_bytes, buf, &stamp);
        if (states[i] != ReadState::kDone) continue;
        if constexpr (std::is_invocable_v<Process&, int, const std::string&, std::string_view,
                                          Outcome&, const core::FileStamp&>) {
          process(worker, mine[i]->rel, std::string_view(buf), mine[i]->out, stamp);
        } else {
          process(worker, mine[i]->rel, std::string_view(buf), mine[i]->out);
        }
      }
      std::lock_guard lk(mu);
      for (size_t i = 0; i < n; ++i) mine[i]->state = states[i];
      if (first <= merged && merged < first + n) cv_merge.notify_one();
    }
  };

  std::vector<std::jthread> threads;
  threads.emplace_back(produce);
  for (int i = 0; i < std::max(1, spec.workers); ++i) threads.emplace_back(work, i);

  OwnWalkEnd end;
  std::vector<Slot*> ready;
  bool done = false;
  while (!done) {
    ready.clear();
    {
      std::unique_lock lk(mu);
      cv_merge.wait(lk, [&] {
        return (merged < slots.size() && slots[merged].state != ReadState::kPending) ||
               (produced_all && merged >= slots.size());
      });
      if (merged >= slots.size()) {
        if (walk_timed_out) {
          end.truncated = true;
          end.reason = spec.timeout_reason;
        }
        break;
      }
      for (size_t i = merged; i < slots.size() && slots[i].state != ReadState::kPending; ++i) {
        ready.push_back(&slots[i]);
      }
    }
    size_t taken = 0;
    for (Slot* slot : ready) {
      if (core::SteadyTime::clock::now() > spec.deadline || (spec.ctx && spec.ctx->Done())) {
        end.truncated = true;
        end.reason = spec.timeout_reason;
        done = true;
        break;
      }
      std::string reason;
      if (slot->state != ReadState::kSkipped) {
        ++end.files_scanned;
        if (end.files_scanned > spec.max_files) {
          reason = "file scan limit reached";
        } else if (slot->state == ReadState::kDone) {
          reason = merge(slot->rel, std::move(slot->out));
        }
      }
      if (!reason.empty()) {
        end.truncated = true;
        end.reason = std::move(reason);
        done = true;
        break;
      }
      slot->out = Outcome{};
      ++taken;
    }
    std::lock_guard lk(mu);
    // Wake readers and the walk only when the window held them back.
    bool held = claim >= merged + kWindow || slots.size() >= merged + 2 * kWindow;
    merged += taken;
    if (held) cv_work.notify_all();
  }
  halted.store(true, std::memory_order_relaxed);
  {
    std::lock_guard lk(mu);
    stop = true;
    cv_work.notify_all();
  }
  threads.clear();  // joins
  return end;
}

}  // namespace files
