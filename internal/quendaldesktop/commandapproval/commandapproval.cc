/*
 * Holds an asking thread until its question is answered or its context ends. Request puts a slot
 * in the shared map, announces it and sleeps on the slot's condition variable; Resolve finds the
 * slot by id, stores the decision and wakes the sleeper. The map has one mutex and each slot its
 * own, and the two are never held together. Waiting takes the slots out under the first, then
 * checks them one by one under the second.
 */
#include "internal/quendaldesktop/commandapproval/commandapproval.h"

#include <algorithm>
#include <condition_variable>
#include <optional>

namespace commandapproval {

// The one-decision queue of a request. `closed` is set when the request
// stops listening (it took its decision or its context ended), so a late
// answer is refused instead of being dropped silently.
struct Manager::Slot {
  Pending pending;
  core::ContextPtr ctx;  // of the waiter: once it ends, nobody waits
  uint64_t seq = 0;      // registration order
  // Guards decision and closed. The fields above are set before the slot enters the map and do not
  // change afterwards.
  std::mutex mu;
  std::condition_variable cv;
  std::optional<Decision> decision;
  bool closed = false;
};

jsonutil::Json ToJson(const Pending& p) {
  return jsonutil::Object()
      .Put("id", p.id)
      .Put("command", p.command)
      .Put("destructive", p.destructive)
      .PutOmitEmpty("sessionId", p.session_id);
}

std::shared_ptr<Manager> New() { return std::make_shared<Manager>(); }

void Manager::SetOnChange(ChangeFn fn) {
  std::lock_guard lock(mu_);
  on_change_ = std::move(fn);
}

ChangeFn Manager::onChange() const {
  std::lock_guard lock(mu_);
  return on_change_;
}

std::pair<Decision, core::Status> Manager::Request(const core::ContextPtr& ctx,
                                                   const Pending& pending,
                                                   const AnnounceFn& announce,
                                                   const WaitHooks& hooks) {
  // Shared, because Resolve or the context hook may still hold the slot after Request has
  // returned.
  auto slot = std::make_shared<Slot>();
  slot->pending = pending;
  slot->ctx = ctx;
  {
    std::lock_guard lock(mu_);
    slot->seq = next_seq_++;
    pending_[pending.id] = slot;
  }
  auto forget = [&] {
    std::lock_guard lock(mu_);
    auto it = pending_.find(pending.id);
    // Compares the slot as well as the id: a second request with the same id would have replaced
    // this entry, and must not be erased here.
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };

  if (announce) announce(pending);
  // One copy serves both calls, so start and end reach the same listener. It runs without mu_
  // held, since a listener may call Waiting.
  const ChangeFn changed = onChange();
  if (changed) changed(pending);

  // The hook takes the slot's lock so its wake-up cannot fall between the waiter's check of ctx
  // and its going to sleep, where it would be lost.
  uint64_t hook = ctx->AfterDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<Decision> decision;
  {
    std::unique_lock lock(slot->mu);
    auto over = [&] { return slot->decision.has_value() || ctx->Done(); };
    const bool ticks = hooks.every.count() > 0 && hooks.still_waiting;
    while (!over()) {
      if (!ticks) {
        slot->cv.wait(lock, over);
      } else if (!slot->cv.wait_for(lock, hooks.every, over)) {
        // Not under the slot's lock: an answer may come meanwhile.
        lock.unlock();
        hooks.still_waiting();
        lock.lock();
      }
    }
    decision = slot->decision;
    // Closed under the same lock that read the decision: an answer is either returned by this call
    // or refused by Resolve.
    slot->closed = true;
  }
  ctx->RemoveAfterDone(hook);
  forget();
  if (hooks.ended) hooks.ended(pending, decision.value_or(Decision()));
  if (changed) changed(pending);

  // An answer that arrived wins even if the context has ended as well.
  if (decision) return {*decision, {}};
  return {std::string(kReject), core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)))};
}

bool Manager::Resolve(const std::string& id, const Decision& decision) {
  std::shared_ptr<Slot> slot;
  {
    std::lock_guard lock(mu_);
    auto it = pending_.find(id);
    if (it == pending_.end()) return false;
    slot = it->second;
  }
  std::lock_guard lock(slot->mu);
  if (slot->closed || slot->decision) return false;
  slot->decision = decision;
  slot->cv.notify_all();
  return true;
}

// Also counts answered or ended requests whose thread has not yet removed them, so it can exceed
// the size of Waiting.
size_t Manager::PendingCount() const {
  std::lock_guard lock(mu_);
  return pending_.size();
}

std::vector<Pending> Manager::Waiting() const {
  std::vector<std::shared_ptr<Slot>> slots;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, slot] : pending_) slots.push_back(slot);
  }
  // The map is ordered by id, which says nothing about age.
  std::sort(slots.begin(), slots.end(),
            [](const auto& a, const auto& b) { return a->seq < b->seq; });
  std::vector<Pending> out;
  for (const auto& slot : slots) {
    // An answered request is no longer a question, even before its waiter
    // has picked the answer up.
    std::lock_guard lock(slot->mu);
    if (!slot->closed && !slot->decision && !slot->ctx->Done()) out.push_back(slot->pending);
  }
  return out;
}

std::vector<Pending> Manager::WaitingIn(const std::string& session_id) const {
  std::vector<Pending> out;
  for (auto& p : Waiting()) {
    if (p.session_id == session_id) out.push_back(std::move(p));
  }
  return out;
}

}  // namespace commandapproval
