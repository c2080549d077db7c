/*
 * Keeps one lasting thread for each preset kind in a workspace and tells whether a thread or
 * message came from a preset. The kind-to-thread ids live in one JSON file, and the git thread's
 * review marks in a second, which also supplies the git id when the first has none. Each lookup or
 * change takes the one process-wide lock, loads the files afresh and, for a change, writes them
 * back before letting go. The load and save helpers for the preset ids take no lock themselves, so
 * their callers must hold it.
 */
#include "internal/quendaldesktop/docs/presets.h"

#include "internal/quendaldesktop/docs/store.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace docs {
namespace {

using jsonutil::Json;

constexpr std::string_view kPresetThreadsFile = ".quendal/preset-threads.json";
constexpr std::string_view kSourceTreeFile = ".quendal/source-tree.json";

// Gives nullptr for an unknown kind, which callers test before they dereference what IDFor returns
// for it.
const PresetGoal* FindPreset(std::string_view kind) {
  for (const auto& p : presetGoals) {
    if (p.kind == kind) return &p;
  }
  return nullptr;
}

// Written below the workspace without following a link on the way: a
// committed .quendal link never carries it elsewhere.
core::Status WriteWorkspaceFile(const std::string& workspace, std::string_view rel,
                                const Json& value) {
  return core::WriteFileBelow(workspace, rel, jsonutil::MarshalFile(value), 0644);
}

}  // namespace

std::vector<core::FileStamp> PresetFileStamps(const std::string& workspace) {
  if (workspace.empty()) return {};
  // A stamp only tells a change: the files themselves are read by the read
  // rule, which takes no link.
  return {core::StampOf(core::JoinPath(workspace, kPresetThreadsFile)),
          core::StampOf(core::JoinPath(workspace, kSourceTreeFile))};
}

// Points into this object, so writing through the result changes the field that is saved later.
// Every kind in presetGoals needs a branch here, because the loops over presetGoals dereference
// the result unchecked.
std::string* PresetThreadsMeta::IDFor(std::string_view kind) {
  if (kind == "git") return &git_session_id;
  if (kind == "deploy") return &deploy_session_id;
  if (kind == "terminal") return &terminal_session_id;
  if (kind == "tests") return &tests_session_id;
  if (kind == "env") return &env_session_id;
  if (kind == "problems") return &problems_session_id;
  if (kind == "coach") return &coach_session_id;
  return nullptr;
}

// The cast is sound because the other overload only takes a field's address and changes nothing.
const std::string* PresetThreadsMeta::IDFor(std::string_view kind) const {
  return const_cast<PresetThreadsMeta*>(this)->IDFor(kind);
}

Json ToJson(const PresetThreadsMeta& v) {
  return jsonutil::Object()
      .PutOmitEmpty("gitSessionId", v.git_session_id)
      .PutOmitEmpty("deploySessionId", v.deploy_session_id)
      .PutOmitEmpty("terminalSessionId", v.terminal_session_id)
      .PutOmitEmpty("testsSessionId", v.tests_session_id)
      .PutOmitEmpty("envSessionId", v.env_session_id)
      .PutOmitEmpty("problemsSessionId", v.problems_session_id)
      .PutOmitEmpty("coachSessionId", v.coach_session_id);
}

core::Status FromJson(const Json& j, PresetThreadsMeta& v) {
  jsonutil::ObjectReader rd(j);
  rd("gitSessionId", v.git_session_id)("deploySessionId", v.deploy_session_id)(
      "terminalSessionId", v.terminal_session_id)("testsSessionId", v.tests_session_id)(
      "envSessionId", v.env_session_id)("problemsSessionId", v.problems_session_id)(
      "coachSessionId", v.coach_session_id);
  return rd.status();
}

// The session id is written even when empty, so marks recorded before any git thread exists are
// stored with "sessionId" as "".
Json ToJson(const SourceTreeMeta& v) {
  return jsonutil::Object()
      .Put("sessionId", v.session_id)
      .PutOmitEmpty("lastReviewHead", v.last_review_head)
      .PutOmitEmpty("lastReviewFingerprint", v.last_review_fingerprint);
}

core::Status FromJson(const Json& j, SourceTreeMeta& v) {
  jsonutil::ObjectReader rd(j);
  rd("sessionId", v.session_id)("lastReviewHead", v.last_review_head)("lastReviewFingerprint",
                                                                      v.last_review_fingerprint);
  return rd.status();
}

// One mutex serves all workspaces in this process; it does not hold off other processes. It is not
// recursive, so code that holds it must call LoadSourceTreeMetaLocked, not LoadSourceTreeMeta.
std::mutex& workspaceFileLock() {
  static std::mutex mu;
  return mu;
}

namespace {

// The caller holds workspaceFileLock. The output is reset first, so a missing or empty file gives
// success with blank fields, while other read errors and bad JSON are returned.
core::Status LoadSourceTreeMetaLocked(const std::string& workspace, SourceTreeMeta& out) {
  out = SourceTreeMeta{};
  // Never fall back to a folder relative to the process.
  if (workspace.empty()) return core::Fail("workspace root not set");
  auto data = core::ReadFileBelow(workspace, kSourceTreeFile);
  // No file yet, or an empty one: nothing reviewed, no thread named.
  if (!data && data.error().Is(core::kNotExist)) return {};
  if (!data) return core::Fail(data.error());
  if (data->empty()) return {};
  return jsonutil::Unmarshal(*data, out);
}

}  // namespace

core::Status LoadSourceTreeMeta(const std::string& workspace, SourceTreeMeta& out) {
  std::lock_guard lock(workspaceFileLock());
  return LoadSourceTreeMetaLocked(workspace, out);
}

// The caller holds workspaceFileLock. Errors are not reported: whatever can't be read counts as no
// ids.
PresetThreadsMeta loadPresetThreadsMeta(const std::string& workspace) {
  PresetThreadsMeta meta;
  if (workspace.empty()) return meta;
  SourceTreeMeta tree;
  auto data = core::ReadFileBelow(workspace, kPresetThreadsFile);
  if (!data) {
    if (LoadSourceTreeMetaLocked(workspace, tree) && !tree.session_id.empty()) {
      meta.git_session_id = tree.session_id;
    }
    return meta;
  }
  // Bad JSON drops whatever was parsed, and the git id can then still come from the source-tree
  // file.
  if (!jsonutil::Unmarshal(*data, meta)) meta = PresetThreadsMeta{};
  if (meta.git_session_id.empty() && LoadSourceTreeMetaLocked(workspace, tree)) {
    meta.git_session_id = tree.session_id;
  }
  return meta;
}

core::Status savePresetThreadsMeta(const std::string& workspace, const PresetThreadsMeta& meta) {
  return WriteWorkspaceFile(workspace, kPresetThreadsFile, ToJson(meta));
}

core::Status saveSourceTreeMeta(const std::string& workspace, const SourceTreeMeta& meta) {
  return WriteWorkspaceFile(workspace, kSourceTreeFile, ToJson(meta));
}

// An empty id is turned away first, since kinds without a thread hold "" and would otherwise match
// it.
PresetThreadKind PresetThreadKindForSession(const std::string& workspace, std::string_view id) {
  if (workspace.empty() || id.empty()) return "";
  std::lock_guard lock(workspaceFileLock());
  PresetThreadsMeta meta = loadPresetThreadsMeta(workspace);
  for (const auto& p : presetGoals) {
    if (*meta.IDFor(p.kind) == id) return std::string(p.kind);
  }
  return "";
}

std::string PresetThreadSessionID(const std::string& workspace, std::string_view kind) {
  if (workspace.empty() || !FindPreset(kind)) return "";
  std::lock_guard lock(workspaceFileLock());
  return *loadPresetThreadsMeta(workspace).IDFor(kind);
}

bool IsPresetSeedContent(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (t.empty()) return false;
  for (const auto& p : presetGoals) {
    if (t == p.goal) return true;
  }
  // Unlike the goals, which must equal the whole trimmed text, these openings match with anything
  // after them.
  return t.starts_with("Review all pending git changes in this workspace before commit.") ||
         t.starts_with("Review this change before it is committed or kept.");
}

bool IsPresetSeed(const Message& message) {
  if (message.kind == "seed") return true;
  return message.role == "user" && IsPresetSeedContent(message.content);
}

bool FileStore::IsPresetThreadSession(std::string_view id) {
  std::string ws = workspaceRoot();
  if (ws.empty() || id.empty()) return false;
  std::lock_guard lock(workspaceFileLock());
  PresetThreadsMeta meta = loadPresetThreadsMeta(ws);
  for (const auto& p : presetGoals) {
    if (*meta.IDFor(p.kind) == id) return true;
  }
  return false;
}

// Returns the recorded thread if it can still be loaded, otherwise makes a new one and records it.
// The lock is held throughout, so two callers in this process can't both create a thread for one
// kind. CreateSession, GetSession and UpdateSession therefore run under it and must not take it
// themselves.
core::Result<Session> FileStore::EnsurePresetThreadSession(const core::ContextPtr& ctx,
                                                           std::string_view kind) {
  const PresetGoal* preset = FindPreset(kind);
  if (!preset) return core::Fail(kErrUnknownPresetKind);
  std::string ws = workspaceRoot();
  if (ws.empty()) return core::Fail("workspace root not set");

  std::lock_guard lock(workspaceFileLock());
  PresetThreadsMeta meta = loadPresetThreadsMeta(ws);
  std::string* stored = meta.IDFor(kind);
  // An id whose thread no longer loads falls through to creation, and is overwritten below.
  if (!stored->empty()) {
    if (auto existing = GetSession(ctx, *stored)) return *existing;
  }

  Session created = TRY(CreateSession(ctx, preset->goal));
  auto seeded = UpdateSession(ctx, *this, created.id, [](Session& s) -> core::Status {
    if (!s.messages.empty()) s.messages.front().kind = "seed";
    return {};
  });
  // If the stored thread could not be updated, the returned copy still gets its seed mark.
  if (seeded) {
    created = std::move(*seeded);
  } else if (!created.messages.empty()) {
    created.messages.front().kind = "seed";
  }

  *stored = created.id;
  if (kind == "git") {
    // Review marks belong to the thread they were made in; marks made before
    // any git thread existed go to the first one.
    SourceTreeMeta tree;
    // With session id "" and last head "abc", the head is kept for the new thread; with session id
    // "old", both marks are cleared.
    if (!LoadSourceTreeMetaLocked(ws, tree) || !tree.session_id.empty()) tree = SourceTreeMeta{};
    tree.session_id = created.id;
    (void)saveSourceTreeMeta(ws, tree);
  }
  // Writes all kinds, as the new id went into meta through the stored pointer. For git, the
  // source-tree file is written before this one, so a later load that finds no git id here can
  // take it from there.
  auto saved = savePresetThreadsMeta(ws, meta);
  if (!saved) return core::Fail(saved.error());
  return created;
}

// Loads before saving so the session id survives a change of marks. A failed load returns early
// and leaves the file as it was.
core::Status FileStore::RecordSourceTreeReview(const std::string& workspace, std::string_view head,
                                               std::string_view fingerprint) {
  std::lock_guard lock(workspaceFileLock());
  SourceTreeMeta meta;
  TRY(LoadSourceTreeMetaLocked(workspace, meta));
  meta.last_review_head = core::TrimSpaceCopy(head);
  meta.last_review_fingerprint = core::TrimSpaceCopy(fingerprint);
  return saveSourceTreeMeta(workspace, meta);
}

}  // namespace docs
