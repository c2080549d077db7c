// Pending approval requests of agent-run commands. The agent's task waits in
// Request until the user answers through Resolve (from another task) or its
// context ends. Each request has room for exactly one decision, so Resolve
// never blocks and a request never takes two answers.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace commandapproval {

// "allow", "allow_once" or "reject".
using Decision = std::string;
inline constexpr std::string_view kAllow = "allow";
inline constexpr std::string_view kAllowOnce = "allow_once";
inline constexpr std::string_view kReject = "reject";

// One approval request as announced to the user.
struct Pending {
  std::string id;       // a new version-4 UUID per request
  std::string command;  // the command as shown to the user
  bool destructive = false;
  // The thread whose turn waits ("sessionId", left out when none), so any
  // page can show the question where it belongs.
  std::string session_id;
};

jsonutil::Json ToJson(const Pending& p);

using AnnounceFn = std::function<void(const Pending&)>;

// What the asking side does while its question is open, on the asking task.
struct WaitHooks {
  // Called every `every` while no answer has come (0: never): a stream that
  // waits for the user still says it is alive.
  std::chrono::milliseconds every{0};
  std::function<void()> still_waiting;
  // Called once when the question stops waiting, with the answer, or "" when
  // none came (the turn ended first).
  std::function<void(const Pending&, const Decision&)> ended;
};

// "Something changed in this question's thread: read the list." Called on
// the asking task once the question waits (Waiting lists it until it is
// answered or its turn ends) and once it no longer does (after the asking
// side's own hooks). The call names the
// question, not its state: by the time it runs the question may have been
// answered or ended already, and calls for different questions come in any
// order, also at once. A listener reads Waiting()/WaitingIn() when called;
// what it reads then is never older than the change it is told of.
using ChangeFn = std::function<void(const Pending&)>;

class Manager {
 public:
  Manager() = default;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Registers the request, then announces it, then waits for a decision or
  // the end of ctx. A decision comes back with no error; an ended context
  // gives "reject" and the context's error. The request is forgotten on every
  // way out.
  std::pair<Decision, core::Status> Request(const core::ContextPtr& ctx, const Pending& pending,
                                            const AnnounceFn& announce,
                                            const WaitHooks& hooks = {});

  // Hands a decision to the waiting request with this id. False when there
  // is no such request or it already holds (or took) a decision.
  bool Resolve(const std::string& id, const Decision& decision);

  // Requests waiting now.
  size_t PendingCount() const;
  // The requests still waiting for an answer, oldest first: what a page
  // that opens (or opens again) shows.
  std::vector<Pending> Waiting() const;
  // Those of one thread.
  std::vector<Pending> WaitingIn(const std::string& session_id) const;

  // Set once, before the first request.
  void SetOnChange(ChangeFn fn);

 private:
  struct Slot;
  ChangeFn onChange() const;

  mutable std::mutex mu_;  // guards the members below; never held while waiting
  std::map<std::string, std::shared_ptr<Slot>> pending_;
  uint64_t next_seq_ = 0;
  ChangeFn on_change_;
};

std::shared_ptr<Manager> New();

}  // namespace commandapproval
