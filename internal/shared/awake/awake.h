// Keeps the machine from sleeping while the user or a loop asks for it. A
// hold is a `systemd-inhibit --what=idle:sleep ... sleep infinity` child; it
// has one owner, the user or a loop. Where systemd-inhibit is missing or
// logind does not answer, keep-awake is reported unsupported and holds
// nothing.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace awake {

inline constexpr std::string_view kInhibitor = "systemd-inhibit";
inline constexpr std::string_view kNoLogindReason = "systemd-logind is not available";

struct Status {
  bool supported = false;  // "supported"
  bool enabled = false;    // "enabled": a hold is active
  int64_t pid = 0;         // "pid" of the hold, omitted when 0
  std::string reason;      // "reason" why unsupported, omitted when empty
  bool operator==(const Status&) const = default;
};

struct Options {
  // The inhibitor program: a name looked up on PATH at every use, or a path.
  std::string inhibitor = std::string(kInhibitor);
  // How long the check that logind answers may take.
  std::chrono::milliseconds probe_limit{3000};
  // How long a stopped hold may take to exit after SIGTERM before SIGKILL.
  std::chrono::milliseconds stop_grace{2000};
};

// One per App. Every operation holds one mutex throughout, so HTTP
// handlers, loops and shutdown may call in at the same time.
class Manager {
 public:
  explicit Manager(Options opts = {});
  ~Manager();  // ends any hold
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // The inhibitor is on PATH and logind answers it.
  bool Supported();

  // The user's hold. Unsupported: the status (not enabled, with the reason)
  // and no error. Otherwise starts a hold if none is active and makes it the
  // user's; a start failure is returned.
  core::Result<awake::Status> Enable(const core::ContextPtr& ctx);
  // Ends any hold, whoever owns it.
  awake::Status Disable();
  // A loop's hold: starts one if none is active and marks it the loop's; a
  // hold already active (the user's) stays the user's. Unsupported: nothing.
  core::Status EnableForLoop(const core::ContextPtr& ctx);
  // Ends the hold only when a loop owns it.
  void DisableForLoop();
  awake::Status Status();
  // Ends any hold (shutdown).
  void Stop();

 private:
  struct Support {
    bool ok = false;
    std::string reason;
  };
  struct Hold;

  Support supportLocked(const core::ContextPtr& ctx);
  awake::Status statusLocked(const Support& support);
  core::Status startLocked();
  void stopLocked();
  // Forgets a hold whose child has ended on its own.
  void reapLocked();

  const Options opts_;
  std::mutex mu_;
  std::unique_ptr<Hold> hold_;
  bool loop_owned_ = false;
};

nlohmann::ordered_json ToJson(const Status& s);

}  // namespace awake
