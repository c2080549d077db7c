#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <set>

#include "internal/quendaldesktop/docs/dirs.h"
#include "internal/quendaldesktop/docs/memory.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

constexpr std::string_view kSessionFile = "session.json";
constexpr std::string_view kGoalDoc = "goal.md";
constexpr std::string_view kThreadMemoryDoc = "thread-memory.md";

core::Result<Session> DecodeSession(std::string_view data) {
  auto j = jsonutil::Parse(data);
  if (!j) return core::Fail(j.error());
  Session s;
  auto st = jsonutil::Decode(*j, s);
  if (!st) return core::Fail(st.error());
  return s;
}

std::string FreshGoalDoc(std::string_view goal) { return "# Goal\n\n" + std::string(goal) + "\n"; }

// Review threads the front-end opens for a single change stay out of lists.
bool isEphemeralReviewSessionGoal(std::string_view goal) {
  return core::TrimSpace(goal).starts_with("Review changes:");
}

// Role, content and (when set) time identify a message for de-duplication.
std::string messageKey(const Message& m) {
  std::string key = core::TrimSpaceCopy(m.role);
  key.push_back('\0');
  key += core::TrimSpace(m.content);
  std::string_view at = core::TrimSpace(m.at);
  if (!at.empty()) {
    key.push_back('\0');
    key += at;
  }
  return key;
}

}  // namespace

FileStore::FileStore(std::string root) : root_(std::move(root)) {}

void FileStore::SetWorkspaceRoot(std::string_view path) {
  std::lock_guard lock(mu_);
  workspace_root_ = core::TrimSpaceCopy(path);
}

void FileStore::SetActivityNotify(ActivityNotifyFn fn) {
  std::lock_guard lock(mu_);
  activity_notify_ = std::move(fn);
}

void FileStore::SetKeepLoopDocs(bool keep) {
  std::lock_guard lock(mu_);
  keep_loop_docs_ = keep;
}

bool FileStore::keepLoopDocsEnabled() const {
  std::lock_guard lock(mu_);
  return keep_loop_docs_;
}

std::string FileStore::workspaceRoot() {
  std::lock_guard lock(mu_);
  return workspace_root_;
}

std::string FileStore::SessionDir(std::string_view id) const { return core::JoinPath(root_, id); }

std::string FileStore::sessionFile(std::string_view id) const {
  return core::JoinPath(SessionDir(id), kSessionFile);
}

core::Result<Session> FileStore::GetSession(const core::ContextPtr&, const std::string& id) {
  TRY(ValidateSessionID(id));
  std::string data;
  {
    std::lock_guard lock(mu_);
    data = TRY(core::ReadFile(sessionFile(id)));
  }
  return DecodeSession(data);
}

core::Status FileStore::SaveSession(const core::ContextPtr&, Session& record) {
  if (core::TrimSpace(record.id).empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(record.id));
  std::lock_guard lock(mu_);
  record.updated_at = Now();
  record.thread_memory = BuildThreadMemory(record);
  std::string dir = SessionDir(record.id);
  TRY(core::MkdirAll(dir, 0755));
  TRY(jsonutil::WriteFile(core::JoinPath(dir, kSessionFile), ToJson(record), 0644));
  if (!core::TrimSpace(record.thread_memory).empty()) {
    TRY(core::WriteFileAtomic(core::JoinPath(dir, kThreadMemoryDoc), record.thread_memory + "\n",
                              0644));
  }
  return {};
}

core::Result<std::string> FileStore::ReadDoc(const core::ContextPtr&, const std::string& id,
                                             std::string_view name) {
  TRY(ValidateSessionID(id));
  std::string doc = TRY(docName(name));
  std::lock_guard lock(mu_);
  return core::ReadFile(core::JoinPath(SessionDir(id), doc));
}

core::Status FileStore::saveDocLocked(const std::string& id, const std::string& name,
                                      std::string_view content) {
  std::string dir = SessionDir(id);
  TRY(core::MkdirAll(dir, 0755));
  TRY(core::WriteFileAtomic(core::JoinPath(dir, name), content, 0644));
  mirrorMarkdown(id, name, content);
  return {};
}

core::Status FileStore::SaveDoc(const core::ContextPtr&, const std::string& id,
                                std::string_view name, std::string_view content) {
  TRY(ValidateSessionID(id));
  std::string doc = TRY(docName(name));
  std::lock_guard lock(mu_);
  return saveDocLocked(id, doc, content);
}

core::Result<Session> FileStore::CreateSession(const core::ContextPtr& ctx, std::string_view goal) {
  std::string trimmed = core::TrimSpaceCopy(goal);
  if (trimmed.empty()) return core::Fail("goal is required");
  Session s;
  s.id = core::NewUUID();
  std::string t = Now();
  s.created_at = t;
  s.updated_at = t;
  s.goal = trimmed;
  s.status = "created";
  s.messages.push_back(Message{.role = "user", .content = trimmed, .at = t});
  TRY(core::MkdirAll(SessionDir(s.id), 0755));
  TRY(SaveDoc(ctx, s.id, kGoalDoc, FreshGoalDoc(trimmed)));
  TRY(SaveSession(ctx, s));
  return s;
}

core::Result<Session> FileStore::AppendMessages(const core::ContextPtr& ctx, std::string_view id,
                                                const std::vector<Message>& messages,
                                                std::string_view goal_update) {
  std::string sid = core::TrimSpaceCopy(id);
  if (sid.empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  Session s = TRY(GetSession(ctx, sid));

  std::set<std::string> keys;
  for (const auto& m : s.messages) keys.insert(messageKey(m));
  // One stamp per call, so equal undated messages of one call are one message.
  std::string stamp = Now();
  for (const auto& given : messages) {
    Message m = given;
    m.role = core::TrimSpaceCopy(m.role);
    m.content = core::TrimSpaceCopy(m.content);
    if (m.role.empty() || m.content.empty()) continue;
    if (core::TrimSpace(m.at).empty()) m.at = stamp;
    if (!keys.insert(messageKey(m)).second) continue;
    s.messages.push_back(std::move(m));
  }

  std::string goal = core::TrimSpaceCopy(goal_update);
  if (!goal.empty() && goal != core::TrimSpace(s.goal)) {
    s.goal = goal;
    auto old = ReadDoc(ctx, sid, kGoalDoc);
    std::string previous = old ? *old : std::string();
    std::string text;
    if (core::TrimSpace(previous).empty()) {
      text = FreshGoalDoc(goal);
    } else {
      text = previous + "\n\n## Update (" + Now() + ")\n\n" + goal + "\n";
    }
    TRY(SaveDoc(ctx, sid, kGoalDoc, text));
  }
  TRY(SaveSession(ctx, s));
  return s;
}

core::Result<std::vector<Session>> FileStore::ListSessions(const core::ContextPtr& ctx) {
  auto entries = ReadDirEntries(root_);
  if (!entries) {
    if (entries.error().Is(core::kNotExist)) return std::vector<Session>{};
    return core::Fail(entries.error());
  }
  // The preset ids are read once for the whole listing.
  std::set<std::string> presets;
  if (std::string ws = workspaceRoot(); !ws.empty()) {
    std::lock_guard wlock(workspaceFileLock());
    PresetThreadsMeta meta = loadPresetThreadsMeta(ws);
    for (const auto& p : presetGoals) {
      if (const std::string* pid = meta.IDFor(p.kind); pid && !pid->empty()) presets.insert(*pid);
    }
  }
  std::vector<Session> out;
  for (const auto& e : *entries) {
    if (e.type != EntryType::kDir) continue;
    auto s = GetSession(ctx, e.name);
    if (!s) continue;
    if (isEphemeralReviewSessionGoal(s->goal)) continue;
    if (presets.count(s->id)) continue;
    out.push_back(std::move(*s));
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const Session& a, const Session& b) { return a.created_at > b.created_at; });
  return out;
}

core::Result<Session> FileStore::SetArchived(const core::ContextPtr& ctx, std::string_view id,
                                             bool archived) {
  std::string sid = core::TrimSpaceCopy(id);
  if (sid.empty()) return core::Fail("session id is required");
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  Session s = TRY(GetSession(ctx, sid));
  if (s.archived == archived) return s;
  s.archived = archived;
  s.archived_at = archived ? Now() : std::string();
  TRY(SaveSession(ctx, s));
  if (archived && !keepLoopDocsEnabled()) removeLoopMirror(sid);
  return s;
}

core::Status FileStore::DeleteSession(const core::ContextPtr&, std::string_view id) {
  std::string sid = core::TrimSpaceCopy(id);
  TRY(ValidateSessionID(sid));
  std::lock_guard thread_lock(SessionJobLock(sid));
  std::string dir = SessionDir(sid);
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) {
    if (errno == ENOENT) return core::Fail("session not found: " + sid);
    return core::Fail(core::ErrnoError("lstat", dir, errno));
  }
  TRY(RemoveAll(dir));
  removeLoopMirror(sid);
  return {};
}

core::Result<std::vector<FileInfo>> FileStore::ListSessionFiles(const core::ContextPtr&,
                                                                const std::string& id) {
  TRY(ValidateSessionID(id));
  std::string dir = SessionDir(id);
  auto entries = ReadDirEntries(dir);
  if (!entries) {
    if (entries.error().Is(core::kNotExist)) return std::vector<FileInfo>{};
    return core::Fail(entries.error());
  }
  std::vector<FileInfo> out;
  for (const auto& e : *entries) {
    if (e.type == EntryType::kDir) continue;
    struct stat st;
    if (::lstat(core::JoinPath(dir, e.name).c_str(), &st) != 0) continue;
    out.push_back(FileInfo{e.name, static_cast<int64_t>(st.st_size)});
  }
  return out;
}

std::mutex& SessionJobLock(std::string_view id) {
  // Entries are never removed, so the references stay valid for ever.
  static std::mutex table_mu;
  static auto* table = new std::map<std::string, std::unique_ptr<std::mutex>, std::less<>>();
  std::lock_guard lock(table_mu);
  auto it = table->find(id);
  if (it == table->end()) {
    it = table->emplace(std::string(id), std::make_unique<std::mutex>()).first;
  }
  return *it->second;
}

core::Result<Session> UpdateSession(const core::ContextPtr& ctx, Store& store,
                                    const std::string& id,
                                    const std::function<core::Status(Session&)>& change) {
  TRY(ValidateSessionID(id));
  std::lock_guard thread_lock(SessionJobLock(id));
  Session s = TRY(store.GetSession(ctx, id));
  TRY(change(s));
  TRY(store.SaveSession(ctx, s));
  return s;
}

void WriteSummaryDoc(const core::ContextPtr& ctx, Store& store, const std::string& id,
                     std::string_view summary, std::string_view goal) {
  std::string text =
      "# Summary\n\n" + std::string(summary) + "\n\nGoal:\n\n" + std::string(goal) + "\n";
  (void)store.SaveDoc(ctx, id, "summary.md", text);
}

}  // namespace docs
