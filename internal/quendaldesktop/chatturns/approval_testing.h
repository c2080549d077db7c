// Test support for the command approval gate: a command request, and a
// notifier that records what the gate announces, as a streaming chat's
// would.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include "internal/quendaldesktop/chatturns/command_gate.h"
#include "internal/quendaldesktop/commandapproval/commandapproval.h"
#include "internal/quendaldesktop/commandrunner/commandrunner.h"

namespace quendaldesktop::chatturns {

inline commandrunner::Request Cmd(std::string name, std::vector<std::string> args) {
  commandrunner::Request r;
  r.command = std::move(name);
  r.args = std::move(args);
  return r;
}

struct Announced {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<commandapproval::Pending> seen;

  CommandApprovalNotifier fn() {
    return [this](const commandapproval::Pending& p) {
      std::lock_guard lock(mu);
      seen.push_back(p);
      cv.notify_all();
    };
  }
  // The n-th announcement (from 1), waiting up to a minute for it; an empty
  // one when it never came.
  commandapproval::Pending WaitNext(size_t n) {
    std::unique_lock lock(mu);
    cv.wait_for(lock, std::chrono::seconds(60), [&] { return seen.size() >= n; });
    return seen.size() >= n ? seen[n - 1] : commandapproval::Pending{};
  }
};

}  // namespace quendaldesktop::chatturns
