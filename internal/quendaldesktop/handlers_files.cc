// The explorer's file routes over the open workspace: listing (with the
// entries git ignores marked on request), preview, write, folders, renames,
// deletions, info, content search, file finding and replace-all. Changes
// made here act on the workspace at once; none becomes a pending change.
#include <charconv>
#include <chrono>
#include <set>

#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/config/file_store.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// The git question of a listing may take this long.
constexpr std::chrono::seconds kListGitTimeout{5};
constexpr int kDefaultFindLimit = 50;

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

// The body routes on one path: trim, refuse a blank path, act and echo the
// trimmed path.
template <typename Op>
core::Result<jsonutil::Json> OnePathRoute(const filesapi::PathBody& body, Op op) {
  std::string path = core::TrimSpaceCopy(body.path);
  if (path.empty()) return FailWith(400, "path is required");
  TRY(WithStatus(400, op(path)));
  return OkPath(path);
}

}  // namespace

core::Result<Reply> App::handleWorkspaceList(R& r, files::Browser& fb) {
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  std::string git = core::TrimSpaceCopy(r.Query("git"));
  bool marks = git == "1";
  if (git != "1" && git != "0") {
    auto cfg = cfgStore()->Load(r.ctx());
    if (!cfg) return FailWith(500, cfg.error());
    marks = !cfg->ui.explorer.skip_git_on_list;
  }
  if (!marks) {
    // Straight from the folder's entries into the reply, which is kept
    // while the folder stays as it was.
    auto reply = files::KeptListReply(fb, path, path);
    if (!reply) return FailWith(400, reply.error());
    return Reply::Kept(
        {(*reply)->size() + 1, [kept = std::move(*reply)](const Reply::Sink& sink) -> core::Status {
           TRY(sink(*kept));
           return sink("\n");
         }});
  }
  auto items = fb.List(path);
  if (!items) return FailWith(400, items.error());
  scope_->MarkGitIgnored(r.ctx(), *items);
  return Reply::Encoded(files::ListReply(*items, path));
}

core::Result<App::Json> App::handleWorkspaceFile(R& r, files::Browser& fb) {
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return FailWith(400, "path is required");
  auto preview = fb.Read(path);
  if (!preview) return FailWith(400, preview.error());
  return files::ToJson(*preview);
}

core::Result<App::Json> App::handleWorkspaceFileWrite(R& r, files::Browser& fb,
                                                      changes::Store& pending,
                                                      const filesapi::PathBody& body) {
  // Never while a keep or undo runs (in any window): the save lands after
  // it, so the batch neither overwrites it nor puts back text from before it.
  std::string through;
  int other_names = 0;
  auto out = OnePathRoute(body, [&](const std::string& path) {
    return pending.WhileNoBatch(r.ctx(), [&]() -> core::Status {
      through = TRY(fb.Write(path, body.content, &other_names));
      return {};
    });
  });
  // A path that went through a link of the workspace: where the text went.
  if (out && !through.empty()) (*out)["through"] = through;
  // The file had other names (hard links): they keep the text it had.
  if (out && other_names > 0) (*out)["splitLinks"] = other_names;
  return out;
}

core::Result<App::Json> App::handleWorkspaceMkdir(R&, files::Browser& fb,
                                                  const filesapi::PathBody& body) {
  return OnePathRoute(body, [&](const std::string& path) { return fb.Mkdir(path); });
}

core::Result<App::Json> App::handleWorkspaceRename(R& r, files::Browser& fb,
                                                   changes::Store& pending,
                                                   const filesapi::RenameBody& body) {
  std::string from = core::TrimSpaceCopy(body.from);
  std::string to = core::TrimSpaceCopy(body.to);
  if (from.empty() || to.empty()) return FailWith(400, "from and to are required");
  // A folder moves with everything in it: never in the middle of a keep or
  // undo.
  if (auto st = pending.WhileNoBatch(r.ctx(), [&] { return fb.Rename(from, to); }); !st) {
    return FailWith(400, st.error());
  }
  return jsonutil::Object().Put("from", from).Put("ok", true).Put("to", to);
}

core::Result<App::Json> App::handleWorkspaceDelete(R& r, files::Browser& fb,
                                                   changes::Store& pending,
                                                   const filesapi::PathBody& body) {
  return OnePathRoute(body, [&](const std::string& path) {
    return pending.WhileNoBatch(r.ctx(), [&] { return fb.Delete(path); });
  });
}

core::Result<App::Json> App::handleWorkspaceFileInfo(R& r, files::Browser& fb) {
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  if (path.empty()) return FailWith(400, "path is required");
  auto info = fb.Info(path);
  if (!info) return FailWith(400, info.error());
  return files::ToJson(*info);
}

core::Result<App::Json> App::handleWorkspaceSearch(R& r, files::Browser& fb,
                                                   const files::SearchRequest& req) {
  auto resp = TRY(WithStatus(400, fb.Search(r.ctx(), req)));
  return files::ToJson(resp);
}

core::Result<App::Json> App::handleWorkspaceFindFiles(R& r, files::Browser& fb) {
  std::string q = core::TrimSpaceCopy(r.Query("q"));
  std::string path = core::TrimSpaceCopy(r.Query("path"));
  auto found = fb.FindFiles(r.ctx(), q, FindLimit(r.Query("limit")), path);
  if (!found) return FailWith(400, found.error());
  return jsonutil::Object().Put("results", *found);
}

core::Result<App::Json> App::handleWorkspaceReplace(R& r, files::Browser& fb,
                                                    changes::Store& pending,
                                                    const files::ReplaceRequest& req) {
  // Many files at once: under the changes lock, as a keep or undo, so that
  // neither writes over the other.
  files::ReplaceResponse resp;
  TRY(WithStatus(400, pending.WhileNoBatch(r.ctx(), [&]() -> core::Status {
    resp = TRY(fb.ReplaceAll(r.ctx(), req));
    return {};
  })));
  return files::ToJson(resp);
}

}  // namespace quendaldesktop
