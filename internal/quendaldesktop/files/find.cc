// The file finder: files whose name or path holds the query, ranked by five
// fixed scores, listed by rg when it is on PATH, else by the own walk.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/files/search_internal.h"
#include "internal/quendaldesktop/files/walk.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace files {

// Tests run from strongest to weakest and the first hit wins. The comparison is by exact bytes, so
// the caller must lower-case all three arguments first, as FindFiles does. A score of 0 means no
// match.
int scoreFileMatch(std::string_view query, std::string_view name, std::string_view path) {
  if (name == query) return 100;
  if (name.starts_with(query)) return 80;
  if (name.find(query) != std::string_view::npos) return 60;
  // The size test keeps the index below from wrapping. For "docs/report.txt" (15 bytes) in
  // "app/docs/report.txt" (19) it looks at index 3, a "/", so the query covers whole path parts.
  if (path.size() > query.size() && path.ends_with(query) &&
      path[path.size() - query.size() - 1] == '/') {
    return 50;
  }
  if (path.find(query) != std::string_view::npos) return 40;
  return 0;
}

std::vector<FileMatch> rankMatches(std::vector<scoredMatch> matches, int limit) {
  // Equal scores fall back to byte order of the path, so the result does not depend on the order
  // in which files were listed.
  std::sort(matches.begin(), matches.end(), [](const scoredMatch& a, const scoredMatch& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.path < b.path;
  });
  std::vector<FileMatch> out;
  for (auto& m : matches) {
    if (static_cast<int>(out.size()) >= limit) break;
    out.push_back(FileMatch{std::move(m.path), std::move(m.name)});
  }
  return out;
}

// A blank query gives an empty optional, while a search without hits gives an empty vector;
// callers can tell the two apart.
core::Result<std::optional<std::vector<FileMatch>>> Browser::FindFiles(
    const core::ContextPtr& ctx, std::string_view query, int limit, std::string_view start) const {
  using Answer = std::optional<std::vector<FileMatch>>;
  std::string q = core::TrimSpaceCopy(core::ToLower(query));
  if (q.empty()) return Answer();
  std::string_view s = core::TrimSpace(start);
  std::string start_abs = root_;
  std::string start_rel;
  if (!s.empty() && s != ".") {
    start_abs = TRY(safepath::Resolve(root_, s));
    start_rel = relOf(root_, start_abs);
    if (start_rel == ".") start_rel.clear();
  }
  if (limit <= 0) limit = 50;
  if (limit > 200) limit = 200;

  struct stat st;
  // The root itself may be a link and is followed; a scoped start is examined without following
  // it.
  int rc = start_rel.empty() ? ::stat(start_abs.c_str(), &st) : ::lstat(start_abs.c_str(), &st);
  // A missing start or one that is a link holds nothing for either engine.
  if (rc != 0 || S_ISLNK(st.st_mode)) return Answer(std::vector<FileMatch>{});

  // No value here means rg gave no usable answer, and the own walk below takes over.
  if (auto answer = findFilesWithRG(ctx, *this, q, limit, start_rel))
    return Answer(std::move(*answer));

  std::vector<scoredMatch> found;
  int count = 0;
  // Returns false only to stop the walk. Blocked files are passed over before the count, but files
  // that don't match do use up find_max_files.
  auto take = [&](const std::string& rel) {
    if (Blocked(rel).blocked) return true;
    if (++count > limits_.find_max_files) return false;
    std::string name = core::BaseName(rel);
    // Lower case serves the scoring only; the match keeps the path and name as they are on disk.
    int score = scoreFileMatch(q, core::ToLower(name), core::ToLower(rel));
    if (score > 0) found.push_back(scoredMatch{rel, std::move(name), score});
    return true;
  };
  if (!S_ISDIR(st.st_mode)) {
    if (S_ISREG(st.st_mode)) take(start_rel);
    return Answer(rankMatches(std::move(found), limit));
  }
  // Folders of ignoredDirs are never entered, the root apart: a scoped
  // start that is one of them holds nothing.
  if (!start_rel.empty() && isIgnoredDir(core::BaseName(start_rel))) {
    return Answer(std::vector<FileMatch>{});
  }
  int fd = ::open(start_abs.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Answer(std::vector<FileMatch>{});
  {
    TreeWalker walker(fd, core::SteadyTime::max(), ctx);
    // The walker's paths are relative to the start, so the prefix makes them relative to the root
    // again.
    std::string prefix = start_rel.empty() ? "" : start_rel + "/";
    std::string rel;
    while (walker.Next(rel)) {
      if (!take(prefix + rel)) break;
    }
  }
  ::close(fd);
  return Answer(rankMatches(std::move(found), limit));
}

}  // namespace files
