// The gist cache in the workspace's `.quendal` folder: the text and a meta
// record naming the HEAD it was built for and when.
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace repogist {

jsonutil::Json ToJson(const Meta& m) {
  return jsonutil::Object()
      .Put("generatedAt", m.generated_at)
      .Put("gitHead", m.git_head)
      .Put("workspace", m.workspace);
}

core::Status FromJson(const jsonutil::Json& j, Meta& m) {
  jsonutil::ObjectReader r(j);
  r("generatedAt", m.generated_at)("gitHead", m.git_head)("workspace", m.workspace);
  return r.status();
}

namespace {

// A file of the cache, read as it is written: a link at .quendal or as the
// file reads as absent (and the log says which), so a folder cannot hand
// any file of the user's to the prompt as its gist.
core::Result<std::string> readOwn(std::string_view workspace, std::string_view rel) {
  return core::ReadFileBelow(std::string(workspace), rel);
}

// The `.quendal` folder of the workspace, created when missing (never
// through a link).
core::Status ensureDir(std::string_view workspace) {
  TRY(core::MakeDirBelow(std::string(workspace), ".quendal"));
  return {};
}

// The cached text when the meta names `head`, is at most maxCacheAge old (an
// unreadable time counts as fresh) and the text is not empty.
std::optional<std::string> loadIfFresh(std::string_view workspace, std::string_view head) {
  auto raw = readOwn(workspace, kMetaPath);
  if (!raw) return std::nullopt;
  auto doc = jsonutil::Parse(*raw);
  Meta meta;
  if (!doc || !jsonutil::Decode(*doc, meta)) return std::nullopt;
  if (meta.git_head != head) return std::nullopt;
  if (auto at = core::ParseRFC3339(meta.generated_at); at && core::Now() - *at > maxCacheAge) {
    return std::nullopt;
  }
  std::string text = LoadCached(workspace);
  if (text.empty()) return std::nullopt;
  return text;
}

// The gist first, then its meta record; a failed gist write leaves both
// files as they were.
core::Status write(std::string_view workspace, std::string_view text, std::string_view head) {
  // Below the workspace without a link on the way.
  const std::string ws(workspace);
  TRY(core::WriteFileBelow(ws, kGistPath, capText(text, maxGistChars), 0644));
  Meta meta{.generated_at = core::FormatRFC3339(core::Now()),
            .git_head = std::string(head),
            .workspace = core::BaseName(core::CleanPath(workspace))};
  return core::WriteFileBelow(ws, kMetaPath, jsonutil::Marshal(ToJson(meta)), 0644);
}

}  // namespace

std::string LoadCached(std::string_view workspace) {
  if (workspace.empty()) return "";
  auto text = readOwn(workspace, kGistPath);
  if (!text) return "";
  return capText(*text, maxGistChars);
}

core::Result<EnsureResult> Ensure(std::string_view workspace, const GitInfo& git) {
  return Ensure(core::Context::Background(), workspace, git);
}

core::Result<EnsureResult> Ensure(const core::ContextPtr& ctx, std::string_view workspace,
                                  const GitInfo& git) {
  if (core::TrimSpace(workspace).empty()) return EnsureResult{};
  TRY(ensureDir(workspace));
  if (auto cached = loadIfFresh(workspace, git.head)) {
    return EnsureResult{.text = std::move(*cached), .built = false};
  }
  std::string text = TRY(Build(ctx, workspace, git));
  TRY(write(workspace, text, git.head));
  return EnsureResult{.text = std::move(text), .built = true};
}

RefreshResult Refresh(std::string_view workspace, const GitInfo& git) {
  return Refresh(core::Context::Background(), workspace, git);
}

RefreshResult Refresh(const core::ContextPtr& ctx, std::string_view workspace, const GitInfo& git) {
  if (core::TrimSpace(workspace).empty()) return {};
  if (auto st = ensureDir(workspace); !st) return {.status = st};
  auto text = Build(ctx, workspace, git);
  if (!text) return {.status = core::Fail(text.error())};
  return {.text = *text, .status = write(workspace, *text, git.head)};
}

}  // namespace repogist
