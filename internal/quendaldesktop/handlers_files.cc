// The explorer's file routes over the open workspace: listing (with the
// entries git ignores marked on request), preview, write, folders, renames,
// deletions, info, content search, file finding and replace-all. Changes
// made here act on the workspace at once; none becomes a pending change.
#include <charconv>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

constexpr int kDefaultFindLimit = 50;

struct PathBody {
  std::string path;
  std::string content;
};
core::Status FromJson(const jsonutil::Json& j, PathBody& b) {
  jsonutil::ObjectReader r(j);
  r("path", b.path)("content", b.content);
  return r.status();
}

struct RenameBody {
  std::string from;
  std::string to;
};
core::Status FromJson(const jsonutil::Json& j, RenameBody& b) {
  jsonutil::ObjectReader r(j);
  r("from", b.from)("to", b.to);
  return r.status();
}

jsonutil::Json OkPath(const std::string& path) {
  return jsonutil::Object().Put("ok", true).Put("path", path);
}

// A decimal integer as Go's Atoi reads it; 50 when absent, not a number, 0
// or negative.
int FindLimit(std::string_view text) {
  if (text.starts_with("+")) text.remove_prefix(1);
  int n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || n <= 0) {
    return kDefaultFindLimit;
  }
  return n;
}

// Decodes a body with one or more path members; false when the reply was
// already sent.
template <typename Body>
bool ReadBody(httpserver::ResponseWriter& w, httpserver::Request& r, Body& body) {
  if (auto st = readJSON(r, body); !st) {
    writeErr(w, 400, st.error());
    return false;
  }
  return true;
}

// The body routes on one path: decode, trim, refuse a blank path, act and
// echo the trimmed path.
template <typename Op>
void OnePathRoute(httpserver::ResponseWriter& w, httpserver::Request& r, Op op) {
  PathBody body;
  if (!ReadBody(w, r, body)) return;
  std::string path = core::TrimSpaceCopy(body.path);
  if (path.empty()) return writeErr(w, 400, "path is required");
  if (auto st = op(path, body); !st) return writeErr(w, 400, st.error());
  writeJSON(w, 200, OkPath(path));
}

}  // namespace

void App::handleWorkspaceList(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  auto items = fb->List(path);
  if (!items) return writeErr(w, 400, items.error());
  std::string git = core::TrimSpaceCopy(r.Query("git"));
  bool marks = git == "1";
  if (git != "1" && git != "0") {
    auto cfg = cfgStore()->Load(r.ctx());
    if (!cfg) return writeErr(w, 500, cfg.error());
    marks = !cfg->ui.explorer.skip_git_on_list;
  }
  if (marks) scope_->MarkGitIgnored(r.ctx(), *items);
  writeJSON(w, 200, jsonutil::Object().Put("items", *items).Put("path", path));
}

void App::handleWorkspaceFile(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return writeErr(w, 400, "path is required");
  auto preview = fb->Read(path);
  if (!preview) return writeErr(w, 400, preview.error());
  writeJSON(w, 200, files::ToJson(*preview));
}

void App::handleWorkspaceFileWrite(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  OnePathRoute(w, r, [&](const std::string& path, const PathBody& body) {
    return fb->Write(path, body.content);
  });
}

void App::handleWorkspaceMkdir(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  OnePathRoute(w, r, [&](const std::string& path, const PathBody&) { return fb->Mkdir(path); });
}

void App::handleWorkspaceRename(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  RenameBody body;
  if (!ReadBody(w, r, body)) return;
  std::string from = core::TrimSpaceCopy(body.from);
  std::string to = core::TrimSpaceCopy(body.to);
  if (from.empty() || to.empty()) return writeErr(w, 400, "from and to are required");
  if (auto st = fb->Rename(from, to); !st) return writeErr(w, 400, st.error());
  writeJSON(w, 200, jsonutil::Object().Put("from", from).Put("ok", true).Put("to", to));
}

void App::handleWorkspaceDelete(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  OnePathRoute(w, r, [&](const std::string& path, const PathBody&) { return fb->Delete(path); });
}

void App::handleWorkspaceFileInfo(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return writeErr(w, 400, "path is required");
  auto info = fb->Info(path);
  if (!info) return writeErr(w, 400, info.error());
  writeJSON(w, 200, files::ToJson(*info));
}

void App::handleWorkspaceSearch(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  files::SearchRequest req;
  if (!ReadBody(w, r, req)) return;
  auto resp = fb->Search(r.ctx(), req);
  if (!resp) return writeErr(w, 400, resp.error());
  writeJSON(w, 200, files::ToJson(*resp));
}

void App::handleWorkspaceFindFiles(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  std::string q = core::TrimSpaceCopy(r.Query("q"));
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  auto found = fb->FindFiles(r.ctx(), q, FindLimit(r.Query("limit")), path);
  if (!found) return writeErr(w, 400, found.error());
  writeJSON(w, 200, jsonutil::Object().Put("results", *found));
}

void App::handleWorkspaceReplace(W& w, R& r) {
  auto fb = scope_->FilesOr(w);
  if (!fb) return;
  files::ReplaceRequest req;
  if (!ReadBody(w, r, req)) return;
  auto resp = fb->ReplaceAll(r.ctx(), req);
  if (!resp) return writeErr(w, 400, resp.error());
  writeJSON(w, 200, files::ToJson(*resp));
}

}  // namespace quendaldesktop
