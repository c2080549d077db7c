/*
 * Keeps each session's activity events as one JSON array in a file below that session's folder. An
 * append reads the whole list, adds one event and writes everything back under a single hold of
 * mu_, so two appends through the same store cannot overwrite each other's event.
 */
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

constexpr std::string_view kActivityFile = "activity.json";

}  // namespace

core::Result<std::vector<ActivityEvent>> FileStore::readActivityLocked(const std::string& id) {
  const core::PathBelow at = anchorLocked();
  auto data = core::ReadFileBelow(at.base, at.Sub(core::JoinPath(id, kActivityFile)));
  if (!data) {
    // A missing or empty file means no events yet. Other read errors and bad JSON are returned,
    // which makes an append stop before it replaces a file it could not read.
    if (data.error().Is(core::kNotExist)) return std::vector<ActivityEvent>{};
    return core::Fail(data.error());
  }
  std::vector<ActivityEvent> events;
  if (data->empty()) return events;
  TRY(jsonutil::Unmarshal(*data, events));
  return events;
}

core::Result<std::vector<ActivityEvent>> FileStore::ListActivityEvents(const core::ContextPtr&,
                                                                       const std::string& id) {
  TRY(ValidateSessionID(id));
  std::lock_guard lock(mu_);
  return readActivityLocked(id);
}

core::Status FileStore::AppendActivityEvent(const core::ContextPtr&, const std::string& id,
                                            ActivityEvent event) {
  TRY(ValidateSessionID(id));
  ActivityNotifyFn notify;
  {
    std::lock_guard lock(mu_);
    auto events = TRY(readActivityLocked(id));
    // An id or timestamp set by the caller is kept, but session_id is overwritten to match the
    // folder.
    if (event.id.empty()) event.id = core::NewUUID();
    if (event.timestamp.empty()) event.timestamp = Now();
    event.session_id = id;
    events.push_back(std::move(event));
    const core::PathBelow at = anchorLocked();
    TRY(core::WriteFileBelow(at.base, at.Sub(core::JoinPath(id, kActivityFile)),
                             jsonutil::MarshalFile(jsonutil::Encode(events)), 0644));
    // Copied while the lock is held, for use after its release. A failed write has already
    // returned, so the notifier hears only of stored events.
    notify = activity_notify_;
  }
  // Outside the store lock: the notifier reads the thread back through the store.
  if (notify) notify(id);
  return {};
}

void EmitSessionActivity(const core::ContextPtr& ctx, Store& store, const std::string& id,
                         std::string_view kind, std::string_view title, std::string_view status,
                         std::string_view detail, const std::vector<std::string>& files) {
  // The id and timestamp stay empty for AppendActivityEvent to fill in. Its result is dropped, so
  // a failed append does not reach the caller.
  ActivityEvent ev;
  ev.kind = std::string(kind);
  ev.title = std::string(title);
  ev.status = std::string(status);
  ev.detail = std::string(detail);
  ev.files = files;
  (void)store.AppendActivityEvent(ctx, id, std::move(ev));
}

}  // namespace docs
