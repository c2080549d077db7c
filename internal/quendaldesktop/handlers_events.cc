// The server-sent-events stream of a thread's live events.
#include <mutex>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/docs/thread_cache.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr int kStreamQueue = 32;

std::string eventTime() { return core::FormatRFC3339Nano(core::Now(), /*utc=*/true); }

}  // namespace

void App::handleSessionEvents(W& w, R& r, docs::FileStore& store) {
  std::string id = httpserver::Param(r, "id");
  if (auto got = store.GetSession(r.ctx(), id); !got) {
    if (got.error().Is(core::kNotExist)) return writeErr(w, 404, "thread not found");
    return writeErr(w, 404, got.error());
  }
  startEventStream(w);
  (void)w.Flush();
  EventStreamWriter frames(w);

  // Subscribed together with the first snapshot: no change after it is
  // missed.
  std::shared_ptr<sessionevents::Queue> queue;
  std::function<void()> unsubscribe;
  auto first = events_->Follow(r.ctx(), id, kStreamQueue, queue, unsubscribe);
  if (!first) {
    frames.Write("error", jsonutil::Object().Put("error", "session unavailable"));
    return;
  }
  uint64_t hook = r.ctx()->AfterDone([queue] { queue->Wake(); });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    r.ctx()->RemoveAfterDone(hook);
    unsubscribe();
  }};
  frames.Write("snapshot", jsonutil::Encode(*first));
  if (first->Terminal()) {
    frames.Write("terminal", jsonutil::Encode(*first));
    return;
  }

  const auto heartbeat = events_heartbeat_;
  auto next_tick = std::chrono::steady_clock::now() + heartbeat;
  for (;;) {
    sessionevents::Event ev;
    switch (queue->Wait(next_tick, ev)) {
      case sessionevents::Queue::Got::kWoken:
      case sessionevents::Queue::Got::kClosed:
        return;
      case sessionevents::Queue::Got::kEvent: {
        jsonutil::Json data = jsonutil::Encode(ev.snapshot);
        if (ev.type == "terminal") {
          frames.Write("terminal", data);
          return;
        }
        frames.Write(ev.type, data);
        if (ev.snapshot.Terminal()) {
          frames.Write("terminal", data);
          return;
        }
        break;
      }
      case sessionevents::Queue::Got::kTimeout: {
        next_tick += heartbeat;
        frames.Write("heartbeat", jsonutil::Object().Put("at", eventTime()));
        // Through the queue, after what was published before it: a status
        // read now never comes ahead of an older one.
        (void)events_->Refresh(r.ctx(), id, *queue);
        break;
      }
    }
  }
}

// GET /api/workspace/thread-events: the threads of the open workspace made,
// changed (a message, a job, a rename, an archive) or deleted through any
// window, chat or route, as they happen, so that every window's list and
// open thread follow. "ready" comes first, once every later change reaches
// the stream: a page lists the threads then. "resync" says changes were
// missed (the page was slow to read): the page lists them again. The stream
// ends when another workspace opens.
void App::handleThreadListEvents(W& w, R& r, docs::FileStore& store) {
  auto [queue, unsubscribe] = events_->FollowThreadList(kStreamQueue);
  uint64_t hook = r.ctx()->AfterDone([q = queue] { q->Wake(); });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&, unsub = unsubscribe] {
    r.ctx()->RemoveAfterDone(hook);
    unsub();
  }};
  startEventStream(w);
  (void)w.Flush();
  EventStreamWriter frames(w);
  frames.Write("ready", jsonutil::Object().Put("at", eventTime()));
  const auto still_open = [&] {
    return scope_->Read(&workspacescope::Scoped::doc_store).get() == &store;
  };
  const auto heartbeat = events_heartbeat_;
  auto next_tick = std::chrono::steady_clock::now() + heartbeat;
  for (;;) {
    sessionevents::Event ev;
    const auto got = queue->Wait(next_tick, ev);
    if (got == sessionevents::Queue::Got::kWoken || got == sessionevents::Queue::Got::kClosed) {
      return;
    }
    if (!still_open()) return;
    if (queue->TakeLost() > 0) frames.Write("resync", jsonutil::Object().Put("at", eventTime()));
    if (got == sessionevents::Queue::Got::kTimeout) {
      next_tick += heartbeat;
      frames.Write("heartbeat", jsonutil::Object().Put("at", eventTime()));
      continue;
    }
    // Another workspace's store, still finishing a write.
    if (ev.source != store.root()) continue;
    const docs::Session& s = ev.snapshot.session;
    auto frame = jsonutil::Object().Put("change", ev.type).Put("id", s.id);
    if (ev.type != "deleted") {
      // Whether the thread list holds it: neither a review thread nor a
      // preset thread is listed.
      frame.Put("listed",
                !docs::IsEphemeralReviewSessionGoal(s.goal) && !store.IsPresetThreadSession(s.id));
      frame.Put("thread", jsonutil::Object()
                              .Put("id", s.id)
                              .Put("createdAt", s.created_at)
                              .Put("updatedAt", s.updated_at)
                              .Put("goal", s.goal)
                              .PutOmitEmpty("agentId", s.agent_id)
                              .Put("status", s.status)
                              .PutOmitEmpty("archived", s.archived)
                              .PutOmitEmpty("archivedAt", s.archived_at)
                              .Build());
    }
    frames.Write("thread", std::move(frame).Build());
  }
}

}  // namespace quendaldesktop
