/*
 * Turns a change of a thread into a full snapshot and hands it to the hub for the thread's open
 * streams. Publish, Follow and Refresh share one path: inTurn admits one of them at a time per
 * thread, and inside that turn Snapshot reads the state. mu_ guards the live labels and the table
 * of turns, and is released before a snapshot is read, because Snapshot locks it again through
 * Live. Thread-list events take a separate path, built from the change alone without a turn or a
 * read.
 */
#include "internal/quendaldesktop/jobdrain/events.h"

#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/shared/core/timefmt.h"

namespace quendaldesktop::jobdrain {

ThreadEvents::ThreadEvents(ThreadServicesFn threads, WaitingApprovalsFn approvals)
    : threads_(std::move(threads)),
      approvals_(std::move(approvals)),
      hub_(sessionevents::NewHub()) {}

ThreadEvents::~ThreadEvents() = default;

AgentLiveStatus ThreadEvents::Live(const std::string& id) const {
  std::lock_guard lock(mu_);
  auto it = live_.find(id);
  return it == live_.end() ? AgentLiveStatus{} : it->second;
}

void ThreadEvents::SetLive(const std::string& id, const std::string& label) {
  if (id.empty()) return;
  {
    std::lock_guard lock(mu_);
    // An entry exists only while a label is set, so a cleared thread and an unknown one both read
    // as the default, not running.
    if (label.empty()) {
      live_.erase(id);
    } else {
      live_[id] = AgentLiveStatus{label, true};
    }
  }
  // Called after mu_ is released: Publish locks it again, and a std::mutex locked twice by one
  // thread would hang.
  Publish(id);
}

void ThreadEvents::Forget(const std::string& id) {
  std::lock_guard lock(mu_);
  live_.erase(id);
}

std::optional<sessionevents::Snapshot> ThreadEvents::Snapshot(const core::ContextPtr& ctx,
                                                              const std::string& id) const {
  ThreadServices s = threads_();
  if (!s.docs) return std::nullopt;
  auto record = s.docs->GetSession(ctx, id);
  if (!record) return std::nullopt;
  sessionevents::Snapshot snap;
  snap.session = std::move(*record);
  snap.folder_jobs = docs::FolderJobsOf(snap.session, s.docs->JobProofs());
  docs::EnsureUserMessage(snap.session);  // in memory only
  if (s.loop) {
    snap.loop_running = s.loop->IsRunning(id);
    snap.loop_stale = s.loop->IsStaleRunning(id, snap.session.status);
  }
  AgentLiveStatus live = Live(id);
  // A label set by a run wins. Only without one does a running loop show as "Working…"; with
  // neither, the label stays empty and not running.
  if (live.label.empty() && !live.running) {
    if (snap.loop_running) {
      live.label = "Working…";
      live.running = true;
    }
  }
  snap.agent_label = live.label;
  snap.agent_running = live.running;
  if (approvals_) snap.approvals = approvals_(id);
  // A failed read of the events leaves the list empty; the snapshot still goes out.
  if (auto events = s.docs->ListActivityEvents(ctx, id)) snap.events = std::move(*events);
  snap.at = core::FormatRFC3339Nano(core::Now(), /*utc=*/true);
  return snap;
}

struct ThreadEvents::Publishing {
  std::mutex mu;
  int users = 0;  // under ThreadEvents::mu_
};

// Two publishers of one thread would otherwise race between reading and
// handing over, and the older snapshot could arrive last and stay shown.
void ThreadEvents::inTurn(const std::string& id, const std::function<void()>& fn) const {
  std::shared_ptr<Publishing> turn;
  {
    std::lock_guard lock(mu_);
    auto& slot = publishing_[id];
    if (!slot) slot = std::make_shared<Publishing>();
    // Counted before waiting for the turn, so the entry outlives its waiters. With A inside and B
    // waiting users is 2; A leaves and makes it 1, B leaves and erases it at 0. Were B not
    // counted, a third caller could create a second entry and run beside B.
    ++slot->users;
    turn = slot;
  }
  {
    // Not recursive: fn must not start another turn for the same thread.
    std::lock_guard hold(turn->mu);
    fn();
  }
  std::lock_guard lock(mu_);
  if (--turn->users == 0) publishing_.erase(id);
}

void ThreadEvents::Publish(const std::string& id, std::string_view type) const {
  if (!hub_ || id.empty()) return;
  // Publishing to a thread without streams does nothing; skip reading it. A
  // stream that follows from now on reads the change itself.
  if (hub_->Subscribers(id) == 0) return;
  inTurn(id, [&] {
    if (auto snap = Snapshot(core::Context::Background(), id)) {
      hub_->Publish(id, sessionevents::Event{std::string(type), std::move(*snap)});
    }
  });
}

std::optional<sessionevents::Snapshot> ThreadEvents::Follow(
    const core::ContextPtr& ctx, const std::string& id, int capacity,
    std::shared_ptr<sessionevents::Queue>& queue, std::function<void()>& unsubscribe) const {
  std::optional<sessionevents::Snapshot> first;
  inTurn(id, [&] {
    // Subscribed before the read: a change saved in between is either in the snapshot or published
    // to the queue once this turn ends. The other order could lose it.
    std::tie(queue, unsubscribe) = hub_->Subscribe(id, capacity);
    first = Snapshot(ctx, id);
  });
  if (!first) {
    unsubscribe();
    queue.reset();
    unsubscribe = nullptr;
  }
  return first;
}

bool ThreadEvents::Refresh(const core::ContextPtr& ctx, const std::string& id,
                           sessionevents::Queue& queue) const {
  bool read = false;
  inTurn(id, [&] {
    if (auto snap = Snapshot(ctx, id)) {
      // Tells that the thread was readable, not that the queue took the event; the result of
      // TryPut is dropped.
      read = true;
      (void)queue.TryPut(sessionevents::Event{"status", std::move(*snap)});
    }
  });
  return read;
}

void ThreadEvents::PublishThreadChange(const std::string& source,
                                       const docs::ThreadChange& change) const {
  const std::string channel(sessionevents::kThreadListChannel);
  if (!hub_ || change.id.empty() || hub_->Subscribers(channel) == 0) return;
  sessionevents::Event ev;
  switch (change.kind) {
    case docs::ThreadChange::Kind::kMade:
      ev.type = "made";
      break;
    case docs::ThreadChange::Kind::kChanged:
      ev.type = "changed";
      break;
    case docs::ThreadChange::Kind::kDeleted:
      ev.type = "deleted";
      break;
  }
  ev.source = source;
  // Refers into the event, so what is set here is sent with it. A change without a record carries
  // just the id, besides type, source and time.
  docs::Session& s = ev.snapshot.session;
  s.id = change.id;
  // What a thread list shows of it; its messages stay where they are.
  if (const docs::Session* r = change.record.get()) {
    s.created_at = r->created_at;
    s.updated_at = r->updated_at;
    s.goal = r->goal;
    s.agent_id = r->agent_id;
    s.status = r->status;
    s.archived = r->archived;
    s.archived_at = r->archived_at;
  }
  ev.snapshot.at = core::FormatRFC3339Nano(core::Now(), /*utc=*/true);
  hub_->Publish(channel, ev);
}

std::pair<std::shared_ptr<sessionevents::Queue>, std::function<void()>>
ThreadEvents::FollowThreadList(int capacity) const {
  return hub_->Subscribe(std::string(sessionevents::kThreadListChannel), capacity);
}

}  // namespace quendaldesktop::jobdrain
