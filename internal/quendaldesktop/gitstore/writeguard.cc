// git writes files of a repository's own (FETCH_HEAD, COMMIT_EDITMSG,
// MERGE_MSG, ORIG_HEAD's reflog, ...) by opening them where they are named,
// so a link among them that leads out of the folder makes a pull, a fetch
// or a commit replace or empty a file of the user's elsewhere; and a work
// tree a repository's configuration names outside the folder has a pull
// check files out there. git is told to write through no such repository:
// the writing runs of a store and every git a command starts in the folder
// are refused with a sentence that names the link, trusted or not, and the
// open-time question names them.
#include <algorithm>
#include <set>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {

bool writesRepository(const std::vector<std::string>& args) {
  if (args.empty()) return false;
  const std::string& sub = args[0];
  for (std::string_view reads : {"status", "diff", "ls-files", "show", "rev-parse", "config",
                                 "check-ignore", "log", "cat-file", "ls-tree"}) {
    if (sub == reads) return false;
  }
  if (sub == "tag") {
    return std::none_of(args.begin(), args.end(),
                        [](const std::string& a) { return a == "--list" || a == "-l"; });
  }
  return true;
}

std::string WriteRefusal::Sentence() const {
  if (work_tree) {
    return "Git does not write through " + path + ": its configuration puts its work tree at " +
           target + ", outside the folder.";
  }
  return "Git does not write through " + path + ": it is a link to " + target +
         ", outside its repository and the folder.";
}

core::Result<std::vector<WriteRefusal>> Store::WriteRefusalsOf(const core::ContextPtr& ctx,
                                                               const std::vector<Repository>& repos,
                                                               const std::string& folder) {
  return writeRefusalsOf(ctx, repos, folder, folder);
}

core::Result<std::vector<WriteRefusal>> Store::writeRefusalsOf(const core::ContextPtr& ctx,
                                                               const std::vector<Repository>& repos,
                                                               const std::string& inside,
                                                               const std::string& named_from) {
  const std::string tree = core::RealOrCleanPath(inside);
  std::vector<WriteRefusal> out;
  std::set<std::string> walked;
  for (Repository repo : repos) {
    repo.work_tree = TRY_WRAP(configuredWorkTree(ctx, repo), "find work trees");
    if (!repo.work_tree.empty() && !core::PathWithin(repo.work_tree, tree)) {
      out.push_back({.path = repo.git_dir, .target = repo.work_tree, .work_tree = true});
    }
    for (const auto& [dir, other] :
         {std::pair{repo.git_dir, repo.common_dir}, {repo.common_dir, repo.git_dir}}) {
      if (!walked.insert(dir).second) continue;
      TRY_WRAP(findLinksOut(dir, {other, tree}, out), "find links out of repositories");
    }
  }
  // Named from the folder where they lie in it, as the rest of what git
  // says of it.
  const std::string real_named = core::RealOrCleanPath(named_from);
  for (auto& w : out) {
    for (const std::string& base : {core::CleanPath(named_from), real_named}) {
      if (core::PathWithin(w.path, base) && w.path != base) {
        w.path = w.path.substr(base.size() + 1);
        break;
      }
    }
  }
  return out;
}

core::Result<std::vector<WriteRefusal>> Store::WriteRefusals(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  Reach r = TRY(reach(ctx, true, &timed_out));
  return writeRefusalsOf(ctx, r.repos, r.own ? r.own->top : repo_root_, repo_root_);
}

core::Status Store::refuseWrites(const core::ContextPtr& ctx) const {
  std::vector<WriteRefusal> refusals = TRY(WriteRefusals(ctx));
  if (refusals.empty()) return {};
  std::vector<std::string> sentences;
  for (const auto& w : refusals) sentences.push_back(w.Sentence());
  return core::Fail(core::Error(core::Join(sentences, " "), &kErrWriteRefused));
}

}  // namespace gitstore
