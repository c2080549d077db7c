// Live events of a thread: the snapshot every visible change publishes, the
// live agent label, and the server-sent-events stream of GET
// /api/sessions/{id}/events.
#include <mutex>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/reply.h"
#include "internal/quendaldesktop/sessionevents/sessionevents.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr int kStreamQueue = 32;

std::string eventTime() { return core::FormatRFC3339Nano(core::Now(), /*utc=*/true); }

}  // namespace

AgentLiveStatus App::getAgentLive(const std::string& id) const {
  std::lock_guard lock(agent_live_mu_);
  auto it = agent_live_.find(id);
  return it == agent_live_.end() ? AgentLiveStatus{} : it->second;
}

void App::setAgentLive(const std::string& id, const std::string& label) {
  if (id.empty()) return;
  {
    std::lock_guard lock(agent_live_mu_);
    if (label.empty()) {
      agent_live_.erase(id);
    } else {
      agent_live_[id] = AgentLiveStatus{label, true};
    }
  }
  publishLoopSnapshot(id);
}

std::optional<sessionevents::Snapshot> App::buildLoopSnapshot(const core::ContextPtr& ctx,
                                                              const std::string& id) {
  Scoped s = scoped();
  if (!s.doc_store) return std::nullopt;
  auto record = s.doc_store->GetSession(ctx, id);
  if (!record) return std::nullopt;
  sessionevents::Snapshot snap;
  snap.session = std::move(*record);
  docs::EnsureUserMessage(snap.session);  // in memory only
  if (s.loop) {
    snap.loop_running = s.loop->IsRunning(id);
    snap.loop_stale = s.loop->IsStaleRunning(id, snap.session.status);
  }
  AgentLiveStatus live = getAgentLive(id);
  if (live.label.empty() && !live.running) {
    if (snap.loop_running) {
      live.label = "Working…";
      live.running = true;
    }
  }
  snap.agent_label = live.label;
  snap.agent_running = live.running;
  if (auto events = s.doc_store->ListActivityEvents(ctx, id)) snap.events = std::move(*events);
  snap.at = eventTime();
  return snap;
}

void App::publishLoopSnapshot(const std::string& id) {
  if (!session_hub_ || id.empty()) return;
  // Publishing to a thread without streams does nothing; skip reading it.
  if (session_hub_->Subscribers(id) == 0) return;
  auto snap = buildLoopSnapshot(core::Context::Background(), id);
  if (!snap) return;
  session_hub_->Publish(id, sessionevents::Event{"status", std::move(*snap)});
}

void App::handleSessionEvents(W& w, R& r) {
  auto store = docsOr(w);
  if (!store) return;
  std::string id = httpserver::Param(r, "id");
  if (auto got = store->GetSession(r.ctx(), id); !got) {
    if (got.error().Is(core::kNotExist)) return writeErr(w, 404, "thread not found");
    return writeErr(w, 404, got.error());
  }
  startEventStream(w);
  (void)w.Flush();
  EventStreamWriter frames(w);

  auto first = buildLoopSnapshot(r.ctx(), id);
  if (!first) {
    frames.Write("error", jsonutil::Object().Put("error", "session unavailable"));
    return;
  }
  frames.Write("snapshot", jsonutil::Encode(*first));
  if (first->Terminal()) {
    frames.Write("terminal", jsonutil::Encode(*first));
    return;
  }

  std::shared_ptr<sessionevents::Queue> queue;
  std::function<void()> unsubscribe;
  if (session_hub_) {
    std::tie(queue, unsubscribe) = session_hub_->Subscribe(id, kStreamQueue);
  } else {
    queue = std::make_shared<sessionevents::Queue>(1);  // only waits for ticks
  }
  uint64_t hook = r.ctx()->AfterDone([queue] { queue->Wake(); });
  struct Cleanup {
    std::function<void()> fn;
    ~Cleanup() { fn(); }
  } cleanup{[&] {
    r.ctx()->RemoveAfterDone(hook);
    if (unsubscribe) unsubscribe();
  }};

  const auto heartbeat = sessionTimings().events_heartbeat;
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
        auto snap = buildLoopSnapshot(r.ctx(), id);
        if (!snap) break;
        jsonutil::Json data = jsonutil::Encode(*snap);
        frames.Write("status", data);
        if (snap->Terminal()) {
          frames.Write("terminal", data);
          return;
        }
        break;
      }
    }
  }
}

}  // namespace quendaldesktop
