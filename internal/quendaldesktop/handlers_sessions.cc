// Thread routes: create, list, read, archive and delete threads, append
// messages, read activity, documents, files and the live agent label,
// preview a file, check and commit a thread's documents with git, and the
// preset threads.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/docs/kept_reply.h"
#include "internal/quendaldesktop/docs/names.h"
#include "internal/quendaldesktop/docs/presets.h"
#include "internal/quendaldesktop/docs/store.h"
#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/jobdrain/events.h"
#include "internal/quendaldesktop/loop/service.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/openfailed.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/httpserver/router.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop {
namespace {

constexpr size_t kPreviewCap = 1048576;
constexpr std::string_view kPreviewCut = "\n… (truncated)";

// The trimmed thread id of the route, or 400.
core::Result<std::string> threadID(App::R& r) {
  std::string id = core::TrimSpaceCopy(httpserver::Param(r, "id"));
  if (auto st = docs::ValidateSessionID(id); !st) return FailWith(400, st.error());
  return id;
}

bool notFound(const core::Error& e) {
  return e.Is(core::kNotExist) || core::Contains(e.message(), "not found");
}

// The regular file a workspace path leads to, opened below the base folder
// as resolved. A missing file gives an error that Is(kNotExist).
core::Result<core::Fd> openPreview(const safepath::Root& base, const safepath::Beneath& at,
                                   const std::string& path) {
  if (!at.exists) return core::Fail(core::ErrnoError("open", path, at.missing_errno));
  // Non-blocking: a fifo must not hold the request.
  core::Fd fd(base.OpenRaw(at.rel, O_RDONLY | O_NONBLOCK));
  if (!fd) return core::Fail(core::OpenFailed(base.fd(), at.rel, path, errno));
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return core::Fail(core::ErrnoError("stat", path, errno));
  // A device or pipe could block or never end.
  TRY(core::OnlyRegularFile(st, path));
  return fd;
}

// At most kPreviewCap bytes of the opened file, with the cut marker when it
// is longer.
core::Result<std::string> readPreview(core::Result<core::Fd> fd, const std::string& path) {
  if (!fd) return std::unexpected(fd.error());
  std::string out;
  char buf[65536];
  while (out.size() <= kPreviewCap) {
    ssize_t n = ::read(fd->get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::Fail(core::ErrnoError("read", path, errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  if (out.size() > kPreviewCap) {
    out.resize(kPreviewCap);
    out += kPreviewCut;
  }
  return out;
}

}  // namespace

core::Result<Reply> App::handleCreateSession(R& r, docs::FileStore& store,
                                             const createSessionRequest& req) {
  auto created = store.CreateSession(r.ctx(), req.goal);
  if (!created) return FailWith(400, created.error());
  docs::Session record = std::move(*created);
  if (!core::TrimSpace(req.agent_id).empty()) {
    std::lock_guard lock(docs::SessionJobLock(record.id));
    record.agent_id = req.agent_id;
    (void)store.SaveSession(r.ctx(), record);
  }
  return Reply{201, jsonutil::Encode(record)};
}

core::Result<Reply> App::handleListSessions(R& r, docs::FileStore& store) {
  // {"sessions": [...]}, as the store keeps it until a thread changes.
  auto reply = store.SessionsReply(r.ctx());
  if (!reply) return FailWith(500, reply.error());
  return Reply::Kept({(*reply)->size(), [kept = std::move(*reply)](const Reply::Sink& sink) {
                        return kept->Send(sink);
                      }});
}

core::Result<App::Json> App::handleReadSession(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  // Opening a thread only reads it: what the reply adds (a user message
  // for a record without one) is not saved.
  auto got = store->GetSession(r.ctx(), id);
  if (!got) {
    if (got.error().Is(core::kNotExist)) return FailWith(404, "thread not found");
    return FailWith(404, got.error());
  }
  docs::Session record = std::move(*got);
  docs::EnsureUserMessage(record);
  bool running = false;
  bool stale = false;
  if (auto svc = scope_->Read(&workspacescope::Scoped::loop)) {
    running = svc->IsRunning(id);
    stale = record.status == "running" && !running;
  }
  std::map<std::string, std::string> docs_read;
  for (std::string_view name : docs::knownDocs) {
    if (auto text = store->ReadDoc(r.ctx(), id, name)) docs_read[std::string(name)] = *text;
  }
  return jsonutil::Object()  // members in byte order of their keys
      .Put("docs", docs_read)
      .PutOmitEmpty("folderJobs", docs::FolderJobsOf(record, store->JobProofs()))
      .Put("loopRunning", running)
      .Put("loopStale", stale)
      .Put("session", record);
}

core::Result<App::Json> App::handleDeleteSession(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  if (store->IsPresetThreadSession(id)) {
    return FailWith(409, "preset threads cannot be deleted");
  }
  if (auto svc = scope_->Read(&workspacescope::Scoped::loop); svc && svc->IsRunning(id)) {
    return FailWith(409, "cannot delete a thread while its loop is running");
  }
  if (auto st = store->DeleteSession(r.ctx(), id); !st) {
    return FailWith(core::Contains(st.error().message(), "not found") ? 404 : 400, st.error());
  }
  events_->Forget(id);
  return jsonutil::Object().Put("ok", true);
}

namespace {

core::Result<App::Json> setSessionArchived(const workspacescope::WorkspaceScope& scope, App::R& r,
                                           bool archived) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope.Need(&workspacescope::Scoped::doc_store));
  if (store->IsPresetThreadSession(id)) {
    return FailWith(409, "preset threads cannot be archived");
  }
  auto record = store->SetArchived(r.ctx(), id, archived);
  if (!record) return FailWith(notFound(record.error()) ? 404 : 400, record.error());
  return jsonutil::Encode(*record);
}

}  // namespace

core::Result<App::Json> App::handleArchiveSession(R& r) {
  return setSessionArchived(*scope_, r, true);
}
core::Result<App::Json> App::handleUnarchiveSession(R& r) {
  return setSessionArchived(*scope_, r, false);
}

core::Result<Reply> App::handleAppendSessionMessages(
    R& r, const Decoded<appendSessionMessagesRequest>& decoded) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  if (!decoded.status) return FailWith(400, decoded.status.error());
  const appendSessionMessagesRequest& req = decoded.value;
  if (req.messages.empty() && core::TrimSpace(req.goal).empty()) {
    return FailWith(400, "messages or goal is required");
  }
  auto record = store->AppendMessagesJSON(r.ctx(), id, req.messages, req.goal);
  if (!record) return FailWith(400, record.error());
  return Reply::Encoded(std::move(*record));
}

core::Result<App::Json> App::handleGetActivity(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  auto events = store->ListActivityEvents(r.ctx(), id);
  if (!events) return FailWith(500, events.error());
  auto md = store->ReadDoc(r.ctx(), id, "activity.md");
  return jsonutil::Object().Put("events", *events).Put("markdown", md ? *md : std::string());
}

core::Result<App::Json> App::handleAgentStatus(R& r) {
  auto id = TRY(threadID(r));
  jobdrain::AgentLiveStatus live = events_->Live(id);
  if (live.label.empty()) {
    if (auto svc = scope_->Read(&workspacescope::Scoped::loop); svc && svc->IsRunning(id)) {
      live.label = "Working…";
      live.running = true;
    }
  }
  return jsonutil::Object().Put("label", live.label).Put("running", live.running);
}

core::Result<App::Json> App::handleSessionFiles(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  auto files = store->ListSessionFiles(r.ctx(), id);
  if (!files) return FailWith(500, files.error());
  return jsonutil::Object().Put("files", *files);
}

core::Result<App::Json> App::handleSessionDocs(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  jsonutil::Json list = jsonutil::Json::array();
  for (std::string_view name : docs::knownDocs) {
    auto text = store->ReadDoc(r.ctx(), id, name);
    if (!text) continue;
    list.push_back(jsonutil::Object().Put("name", name).Put("content", *text).Build());
  }
  return jsonutil::Object().Put("docs", list);
}

core::Result<App::Json> App::handlePreview(R& r) {
  auto id = TRY(threadID(r));
  auto store = TRY(scope_->Need(&workspacescope::Scoped::doc_store));
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return FailWith(400, "path is required");
  std::string scope = r.Query("scope");
  if (scope.empty()) scope = "session";
  std::string base;
  if (scope == "session") {
    base = store->SessionDir(id);
  } else if (scope == "workspace") {
    base = currentWorkspace();
    if (base.empty()) return core::Fail(kErrNoWorkspace);
  } else {
    return FailWith(400, "scope must be 'session' or 'workspace'");
  }
  auto abs = safepath::Join(base, path);
  if (!abs) return FailWith(400, abs.error());
  core::Result<std::string> content;
  if (scope == "session") {
    // The thread's own files, as they are written: a link at any level
    // below the workspace reads as absent.
    const std::string clean = core::CleanPath(base);
    const core::PathBelow at = core::SplitBelow(currentWorkspace(), clean);
    const std::string rel = *abs == clean ? "" : abs->substr(clean.size() + 1);
    content = readPreview(core::OpenFileBelow(at.base, at.Sub(rel)), *abs);
  } else {
    // Resolved below the base and opened there: a link inside the base must
    // not lead a read outside it.
    auto root = safepath::Root::Open(base);
    if (!root) return FailWith(400, root.error());
    auto at = root->Resolve(path, true);
    if (!at) return FailWith(400, at.error());
    // The explorer's secret-path list holds here too, for the name asked
    // for and for the file it really is.
    std::string clean = core::CleanPath(base);
    std::string rel = *abs == clean ? "" : abs->substr(clean.size() + 1);
    for (const std::string& name : {rel, at->rel}) {
      if (auto b = files::Blocked(name); b.blocked) return FailWith(403, b.reason);
    }
    content = readPreview(openPreview(*root, *at, *abs), *abs);
  }
  if (!content && !content.error().Is(core::kNotExist)) return FailWith(500, content.error());
  // Members in byte order of their keys.
  return jsonutil::Object()
      .Put("content", content ? *content : std::string())
      .Put("found", content.has_value())
      .Put("path", path)
      .Put("scope", scope);
}

core::Result<App::Json> App::handleDocsStatus(R& r) {
  auto id = TRY(threadID(r));
  auto git = TRY(scope_->GitForRepo(""));
  if (!git.Available(r.ctx())) {
    return jsonutil::Object().Put("gitAvailable", false).Put("status", "");
  }
  auto rel = scope_->SessionRel(id);
  if (!rel) return FailWith(500, rel.error());
  auto status = git.Status(r.ctx(), *rel);
  if (!status) return FailWith(500, status.error());
  // Nothing to show is not "committed" when the folder's .gitignore (the
  // program's own lines among them) leaves the thread out of git.
  bool ignored = status->empty() && git.IgnoredPaths(r.ctx(), {*rel}).contains(*rel);
  // Members in byte order of their keys.
  return jsonutil::Object()
      .Put("gitAvailable", true)
      .PutOmitEmpty("ignored", ignored)
      .Put("status", *status);
}

core::Result<App::Json> App::handleCommit(R& r, const Decoded<CommitRequest>& decoded) {
  auto id = TRY(threadID(r));
  auto git = TRY(scope_->GitForRepo(""));
  CommitRequest req = decoded.value;
  if (!decoded.status) req.message.clear();  // an unreadable body commits with the default
  if (!git.Available(r.ctx())) return FailWith(400, "git is not available in this workspace");
  auto rel = scope_->SessionRel(id);
  if (!rel) return FailWith(500, rel.error());
  // Secret-looking files and private keys stay out, as in a workspace
  // commit.
  auto secret = [root = git.repoRoot()](std::string_view path) {
    return files::HeldBackFromCommit(root, path);
  };
  auto out = git.Commit(r.ctx(), *rel, req.message, secret);
  if (!out) return FailWith(500, out.error());
  // Members in byte order of their keys.
  return jsonutil::Object().PutOmitEmpty("blocked", out->blocked).Put("output", out->output);
}

core::Result<App::Json> App::handlePresetThreadsList(R& r) {
  std::string ws = currentWorkspace();
  if (ws.empty()) return core::Fail(kErrNoWorkspace);
  jsonutil::Object out;
  for (const auto& p : docs::presetGoals) {
    out.Put(p.kind, docs::PresetThreadSessionID(ws, p.kind));
  }
  return std::move(out).Build();
}

namespace {

// The preset thread of the kind, made when missing.
core::Result<App::Json> presetThreadSession(const workspacescope::WorkspaceScope& scope, App::R& r,
                                            const std::string& kind) {
  auto store = TRY(scope.Need(&workspacescope::Scoped::doc_store));
  std::string ws = scope.Current();
  auto record = store->EnsurePresetThreadSession(r.ctx(), kind);
  if (!record) {
    return FailWith(record.error().Is(docs::kErrUnknownPresetKind) ? 404 : 500, record.error());
  }
  jsonutil::Object out;  // members in byte order of their keys
  out.Put("kind", kind);
  if (kind == "git") {
    docs::SourceTreeMeta meta;
    if (!docs::LoadSourceTreeMeta(ws, meta)) meta = docs::SourceTreeMeta{};
    out.Put("lastReviewFingerprint", meta.last_review_fingerprint)
        .Put("lastReviewHead", meta.last_review_head);
  }
  out.Put("session", *record);
  return std::move(out).Build();
}

}  // namespace

core::Result<App::Json> App::handlePresetThreadSession(R& r) {
  return presetThreadSession(*scope_, r, core::TrimSpaceCopy(httpserver::Param(r, "kind")));
}

core::Result<App::Json> App::handleSourceTreeSession(R& r) {
  return presetThreadSession(*scope_, r, "git");
}

}  // namespace quendaldesktop
