#include "internal/quendaldesktop/deployments/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cerrno>
#include <cstdio>

#include "internal/quendaldesktop/deployments/redact.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/log.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/tempfiles.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/deployments/plan.h"

namespace quendaldesktop::deployments {
namespace {

// The key under which a pipeline's context holds its cancel note.
const char kCancelNoteKey = 0;

constexpr std::string_view kGitignore = "# Deployment records and logs stay out of git.\n*\n";

// The folder of a path relative to a base, "" for the base itself.
std::string folderOf(const std::string& rel) {
  std::string dir = core::DirName(rel);
  return dir == "." ? "" : dir;
}

// Ids of the form the program makes (UUIDs); at most 64 letters, digits
// and "-".
bool plainOwnerID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '-') return false;
  }
  return true;
}

// The key of the owner label, in the application's folder (provenance's
// one way of keeping a key there).
constexpr std::string_view kKeyFolder = "deployments";
constexpr std::string_view kKeyFile = "owner.key";

}  // namespace

// ---- Pipelines ---------------------------------------------------------------

std::optional<CancelNote> CancelReason(const core::ContextPtr& ctx) {
  const std::any* v = ctx->Value(&kCancelNoteKey);
  if (!v) return std::nullopt;
  const auto* n = std::any_cast<std::shared_ptr<Pipelines::Note>>(v);
  if (!n || !*n) return std::nullopt;
  std::lock_guard lock((*n)->mu);
  return (*n)->value;
}

void Pipelines::settle(Note& n, CancelNote why) {
  std::lock_guard lock(n.mu);
  if (!n.value) n.value = std::move(why);
}

Pipelines::~Pipelines() { Shutdown(); }

bool Pipelines::Start(const std::string& id, std::function<void(const core::ContextPtr&)> fn) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  auto why = std::make_shared<Note>();
  auto [it, fresh] = notes_.try_emplace(id, why);
  if (!fresh) return false;  // a task of that deployment runs
  bool started = tasks_.Start(id, [this, id, why, fn = std::move(fn)](const core::ContextPtr& ctx) {
    // The note goes with the task, also when fn throws.
    struct Forget {
      Pipelines* self;
      const std::string& id;
      ~Forget() {
        std::lock_guard done_lock(self->mu_);
        self->notes_.erase(id);
      }
    } forget{this, id};
    fn(core::WithValue(ctx, &kCancelNoteKey, why));
  });
  if (!started) notes_.erase(it);
  return started;
}

void Pipelines::Cancel(const std::string& id, std::string_view why) {
  {
    std::lock_guard lock(mu_);
    auto it = notes_.find(id);
    if (it == notes_.end()) return;
    settle(*it->second, CancelNote{std::string(why), true});
    // Under the lock: no later task of the id can start and be hit instead.
    tasks_.RequestStop(id);
  }
  tasks_.Wait(id);
}

void Pipelines::Wait(const std::string& id) { tasks_.Wait(id); }

void Pipelines::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    for (auto& [id, n] : notes_) settle(*n, CancelNote{std::string(kShutdownReason), false});
  }
  tasks_.Stop();
  tasks_.Wait();
}

// ---- Store -------------------------------------------------------------------

Store::Store(std::string root, std::string workspace, std::string app_dir)
    : root_(std::move(root)), workspace_(std::move(workspace)), app_dir_(std::move(app_dir)) {
  // Every window and every start on the folder finds the same records,
  // whichever path opened it: they are named by the folder's identity.
  if (!workspace_.empty()) {
    const std::string name = provenance::RecordsName(workspace_);
    app_rel_ = std::string(kKeyFolder) + "/" + name;
    // Earlier versions named them by the folder's real path.
    if (!app_dir_.empty()) {
      if (auto st = provenance::AdoptEarlier(core::JoinPath(app_dir_, kKeyFolder),
                                             provenance::PathRecordsName(workspace_), name);
          !st) {
        core::Logf("quendal: deployments of {}: {}", workspace_, st.error().message());
      }
    }
  }
}

std::string Store::path() const { return core::JoinPath(root_, "deployments.json"); }

core::Result<Store::state> Store::load(bool with_events) {
  state s;
  // Read as it is written: a link at .quendal or below reads as absent.
  const core::PathBelow at = below();
  struct stat st;
  auto text = core::ReadFileBelow(at.base, at.Sub(core::BaseName(path())), &st);
  if (!text) {
    if (text.error().Is(core::kNotExist)) return s;
    return std::unexpected(text.error());
  }
  s.read = core::StampOf(st);
  s.existed = true;
  // An empty file is no valid JSON: it fails every operation until mended.
  jsonutil::Json doc = TRY(jsonutil::Parse(*text));
  jsonutil::ObjectReader rd(doc);
  rd("deployments", s.deployments)("events", s.events);
  TRY(rd.status());
  // Every reader and every rewrite starts here, so records and events an
  // earlier version stored in the clear never leave the store unmasked,
  // whichever operation comes first; the secrets the records name are
  // learned here too, before any event is masked.
  for (auto& d : s.deployments) redactLocked(d, nullptr);
  if (with_events) {
    for (auto& e : s.events) maskEventLocked(e);
  }
  return s;
}

void Store::maskEventLocked(Event& e) {
  const auto it = secrets_.find(e.deployment_id);
  e.message = RedactText(e.message, it == secrets_.end() ? std::vector<std::string>{} : it->second);
}

// What a writer finds at the file's name before it renames over it: the
// version it read, or nothing when it read nothing.
const core::ErrorKind kErrChangedSinceRead{"the deployments file changed since it was read"};

core::Status Store::save(const state& s) const {
  // Reached from the workspace without a link: a committed .quendal link
  // never carries the records (secrets among them, masked) elsewhere.
  const core::PathBelow at = below();
  core::Fd dir = TRY(core::MakeDirBelow(at.base, at.rel));
  // The folder keeps itself out of git, whatever the workspace ignores.
  struct stat st;
  if (::fstatat(dir.get(), ".gitignore", &st, AT_SYMLINK_NOFOLLOW) != 0) {
    TRY(core::WriteFileAt(dir.get(), ".gitignore", kGitignore, 0644, nullptr,
                          core::JoinPath(root_, ".gitignore")));
  }
  jsonutil::Json doc = jsonutil::Object()
                           .Put("deployments", ::deployments::ListOrNull(s.deployments))
                           .Put("events", ::deployments::ListOrNull(s.events));
  const std::string name = core::BaseName(path());
  // Only over what was read: a version another writer stored meanwhile
  // (one that took no lock, an earlier version of the program, an editor)
  // is never written over.
  return core::WriteFileAtIf(
      dir.get(), name, jsonutil::MarshalFile(doc), 0600, nullptr, path(), [&]() -> core::Status {
        struct stat now;
        const bool there = ::fstatat(dir.get(), name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
        if (there != s.existed || (there && core::StampOf(now) != s.read)) {
          return core::Fail(
              core::Error(path() + ": changed since it was read", &kErrChangedSinceRead));
        }
        return {};
      });
}

core::Result<core::Fd> Store::lockFile() const {
  // In the application's folder by the folder's identity when there is
  // one (no file the folder carries takes its place), else beside the
  // records.
  core::Fd dir;
  std::string shown;
  if (!app_dir_.empty() && !app_rel_.empty()) {
    dir = TRY(core::MakeDirBelow(app_dir_, app_rel_, 0700));
    shown = core::JoinPath(core::JoinPath(app_dir_, app_rel_), "deployments.lock");
  } else {
    const core::PathBelow at = below();
    dir = TRY(core::MakeDirBelow(at.base, at.rel));
    shown = core::JoinPath(root_, "deployments.lock");
  }
  core::Fd fd(::openat(dir.get(), "deployments.lock",
                       O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (!fd) return core::Fail(core::ErrnoError("open", shown, errno));
  while (::flock(fd.get(), LOCK_EX) != 0) {
    if (errno == EINTR) continue;
    return core::Fail(core::ErrnoError("lock", shown, errno));
  }
  return fd;
}

core::Result<Deployment> Store::change(const std::function<core::Result<Deployment>(state&)>& fn) {
  std::lock_guard lock(mu_);
  // One writer at a time across processes (two windows on one folder), each
  // over the version it read.
  core::Fd held = TRY(lockFile());
  for (int tries = 0;; ++tries) {
    state s = TRY(load());
    Deployment out = TRY(fn(s));
    auto st = save(s);
    if (st) return out;
    if (!st.error().Is(kErrChangedSinceRead) || tries == 4) return std::unexpected(st.error());
  }
}

void Store::redactLocked(Deployment& d, std::vector<Event>* events) {
  auto& known = secrets_[d.id];
  for (auto& v : SecretEnvValues(d.env)) {
    if (std::ranges::find(known, v) == known.end()) known.push_back(std::move(v));
  }
  if (!d.error.empty()) d.error = RedactText(d.error, known);
  d = maskSecretEnv(std::move(d));
  if (events) {
    for (auto& e : *events) e.message = RedactText(e.message, known);
  }
}

std::vector<std::string> Store::SecretValues(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = secrets_.find(id);
  return it == secrets_.end() ? std::vector<std::string>{} : it->second;
}

core::Status Store::WriteOwnFile(std::string_view rel, std::string_view data, mode_t mode) {
  const core::PathBelow at = below();
  return core::WriteFileBelow(at.base, at.Sub(rel), data, mode);
}

core::Result<std::string> Store::ReadOwnFile(std::string_view rel) {
  const core::PathBelow at = below();
  return core::ReadFileBelow(at.base, at.Sub(rel));
}

core::Result<core::Fd> Store::MakeOwnDir(std::string_view rel) {
  const core::PathBelow at = below();
  return core::MakeDirBelow(at.base, at.Sub(rel));
}

core::Result<std::shared_ptr<core::Fd>> Store::TryLock(std::string_view rel) {
  const core::PathBelow at = below();
  const std::string sub = at.Sub(rel);
  const std::string shown = core::JoinPath(root_, rel);
  core::Fd dir = TRY(core::MakeDirBelow(at.base, folderOf(sub)));
  auto fd = std::make_shared<core::Fd>(::openat(dir.get(), core::BaseName(sub).c_str(),
                                                O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!*fd) return core::Fail(core::ErrnoError("open", shown, errno));
  while (::flock(fd->get(), LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    if (errno == EWOULDBLOCK) return std::shared_ptr<core::Fd>();
    return core::Fail(core::ErrnoError("lock", shown, errno));
  }
  return fd;
}

namespace {

core::Status plainFileName(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return core::Fail("invalid record name: " + core::GoQuote(name));
  }
  return {};
}

}  // namespace

std::string Store::AppRecordPath(std::string_view name) const {
  return core::JoinPath(core::JoinPath(app_dir_, app_rel_), name);
}

core::Status Store::WriteAppRecord(std::string_view name, std::string_view data) {
  TRY(plainFileName(name));
  if (app_dir_.empty() || app_rel_.empty()) {
    return core::Fail("no application folder to keep the deployments' records in");
  }
  core::Fd dir = TRY(core::MakeDirBelow(app_dir_, app_rel_, 0700));
  return core::WriteFileAt(dir.get(), std::string(name), data, 0600, nullptr, AppRecordPath(name));
}

core::Result<core::Fd> Store::MakeAppDir(std::string_view id) {
  TRY(plainFileName(id));
  if (app_dir_.empty() || app_rel_.empty()) {
    return core::Fail("no application folder to build the deployments' images from");
  }
  return core::MakeDirBelow(
      app_dir_, app_rel_ + "/" + std::string(kBuildsFolder) + "/" + std::string(id), 0700);
}

core::Result<core::Fd> Store::OpenAppDir(std::string_view id) {
  TRY(plainFileName(id));
  if (app_dir_.empty() || app_rel_.empty()) return core::Fail(core::kNotExist);
  core::OwnRoot root =
      TRY(core::OwnRoot::Open(app_dir_, app_rel_ + "/" + std::string(kBuildsFolder)));
  core::Fd fd(::openat(root.fd(), std::string(id).c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return core::Fail(core::ErrnoError("open", AppDirPath(id), errno));
  return fd;
}

std::string Store::AppDirPath(std::string_view id) const {
  return core::JoinPath(core::JoinPath(core::JoinPath(app_dir_, app_rel_), kBuildsFolder), id);
}

core::Result<std::string> Store::ReadAppRecord(std::string_view name) {
  TRY(plainFileName(name));
  if (app_dir_.empty() || app_rel_.empty()) return core::Fail(core::kNotExist);
  core::OwnRoot root = TRY(core::OwnRoot::Open(app_dir_, app_rel_));
  return core::ReadFileBelowAt(root.fd(), name, root.path());
}

core::Status Store::RemoveAppRecord(std::string_view name) {
  TRY(plainFileName(name));
  if (app_dir_.empty() || app_rel_.empty()) return {};
  auto root = core::OwnRoot::Open(app_dir_, app_rel_);
  if (!root) {
    if (root.error().Is(core::kNotExist)) return {};
    return core::Fail(root.error());
  }
  return core::RemoveAt(root->fd(), name, core::Context::Background(), AppRecordPath(name));
}

core::Result<std::string> Store::OwnerLabel(std::string_view id) {
  // Only ids of the form the program makes: the value is a digest of the
  // key and the id, which no other text of that form can extend.
  if (!plainOwnerID(id)) return core::Fail("invalid deployment id: " + core::GoQuote(id));
  std::lock_guard lock(key_mu_);
  if (owner_key_.empty()) {
    owner_key_ = TRY(provenance::LoadOrMakeKey(app_dir_, kKeyFolder, kKeyFile));
  }
  // Bound to the folder's identity: a copy of the folder (cp -a) carries
  // the same records and ids, but no container of the original's carries
  // its label.
  return std::string(kOwnerLabel) + "=" +
         core::SHA256Hex(owner_key_ + ":" +
                         (workspace_.empty() ? "" : provenance::RecordsName(workspace_)) + ":" +
                         std::string(id));
}

core::Result<std::vector<Deployment>> Store::List(const core::ContextPtr&) {
  std::lock_guard lock(mu_);
  state s = TRY(load(/*with_events=*/false));
  return s.deployments;
}

core::Result<std::vector<Event>> Store::Events(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  state s = TRY(load(/*with_events=*/false));
  std::vector<Event> out;
  for (auto& e : s.events) {
    if (e.deployment_id != id) continue;
    maskEventLocked(e);
    out.push_back(std::move(e));
  }
  return out;
}

core::Result<Deployment> Store::Get(const core::ContextPtr&, std::string_view id) {
  std::lock_guard lock(mu_);
  state s = TRY(load(/*with_events=*/false));
  for (auto& d : s.deployments) {
    if (d.id == id) return std::move(d);
  }
  return core::Fail(kErrDeploymentNotFound);
}

core::Result<Deployment> Store::Create(const core::ContextPtr&, const std::vector<Event>& events,
                                       Deployment record) {
  if (record.id.empty()) record.id = core::NewUUID();
  if (record.created_at.empty()) record.created_at = ::deployments::Now();
  return change([&](state& s) -> core::Result<Deployment> {
    Deployment r = record;
    r.updated_at = ::deployments::Now();
    std::vector<Event> masked = events;
    redactLocked(r, &masked);
    s.deployments.insert(s.deployments.begin(), r);
    s.events.insert(s.events.end(), masked.begin(), masked.end());
    return r;
  });
}

core::Result<Deployment> Store::Update(const core::ContextPtr&, const std::vector<Event>& events,
                                       Deployment record) {
  return change([&](state& s) -> core::Result<Deployment> {
    for (auto& stored : s.deployments) {
      if (stored.id != record.id) continue;
      Deployment r = record;
      r.created_at = stored.created_at;
      r.updated_at = ::deployments::Now();
      std::vector<Event> masked = events;
      redactLocked(r, &masked);
      stored = r;
      s.events.insert(s.events.end(), masked.begin(), masked.end());
      return r;
    }
    return core::Fail(kErrDeploymentNotFound);
  });
}

std::shared_ptr<Store> NewStore(const std::string& workspace, const std::string& app_dir) {
  return std::make_shared<Store>(core::JoinPath(workspace, ".quendal/deployments"), workspace,
                                 app_dir);
}

Event NewEvent(std::string_view deployment_id, int64_t revision, std::string_view phase,
               std::string_view level, std::string_view message) {
  Event e;
  e.id = core::NewUUID();
  e.deployment_id = std::string(deployment_id);
  e.revision = revision;
  e.phase = std::string(phase);
  e.level = std::string(level);
  e.message = std::string(message);
  e.created_at = ::deployments::Now();
  return e;
}

Deployment maskSecretEnv(Deployment d) {
  for (auto& [key, value] : d.env) value = MaskEnvValue(key, value);
  return d;
}

}  // namespace quendaldesktop::deployments
