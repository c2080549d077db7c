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

std::pair<Decision, core::Status> Manager::Request(const core::ContextPtr& ctx,
                                                   const Pending& pending,
                                                   const AnnounceFn& announce) {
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
    if (it != pending_.end() && it->second == slot) pending_.erase(it);
  };

  if (announce) announce(pending);

  uint64_t hook = ctx->AfterDone([slot] {
    std::lock_guard lock(slot->mu);
    slot->cv.notify_all();
  });
  std::optional<Decision> decision;
  {
    std::unique_lock lock(slot->mu);
    slot->cv.wait(lock, [&] { return slot->decision.has_value() || ctx->Done(); });
    decision = slot->decision;
    slot->closed = true;
  }
  ctx->RemoveAfterDone(hook);
  forget();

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

}  // namespace commandapproval
