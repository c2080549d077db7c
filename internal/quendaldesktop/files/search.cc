// Content search and replace over the workspace: the scope of a request,
// the own walk and the replace runs. The rg engine lives in rg.cc.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <thread>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/fsutil.h"
#include "internal/quendaldesktop/files/glob.h"
#include "internal/quendaldesktop/files/matcher.h"
#include "internal/quendaldesktop/files/ownwalk.h"
#include "internal/quendaldesktop/files/search_internal.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace files {
namespace {

// Finds text, or builds and writes replacements, by running a matcher over the files of a
// request's scope. Search asks rg first and falls back to the threaded walk; a replacement run
// always takes the walk, since it needs each file's whole content and stamp. Both walks go through
// BaseSpec, PrepareWalk and PerWorker before RunOwnWalk, where worker threads fill only the
// Outcome of their own file and the merge on the calling thread fills the response, so neither
// needs a lock. The folder descriptor must stay open until RunOwnWalk has joined its threads.
// ReplaceAll then writes what PreviewReplaceAll built in memory, checking each file against the
// stamp it was read with.
struct FdCloser {
  int fd;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
};

// Counted in characters, not bytes, so a cut never falls inside a multi-byte character.
constexpr size_t kPreviewRunes = 240;

// Opens what the own walk starts from; false when there is nothing to walk
// (a missing start, a start that is a link, an unreadable folder).
bool PrepareWalk(const std::string& root, const SearchScopeResult& scope, OwnWalkSpec& spec) {
  std::string folder = scope.start_abs;
  std::string folder_rel = scope.start_rel;
  if (scope.kind == SearchScopeResult::kMissing || scope.kind == SearchScopeResult::kLink) {
    return false;
  }
  // A start file is walked as its folder plus one name: "src/a.txt" opens "src" with prefix "src/"
  // and single_file "a.txt". A file directly in the root gets an empty prefix, so its reported
  // path has no "./" in front.
  if (scope.kind == SearchScopeResult::kFile) {
    folder = core::DirName(scope.start_abs);
    folder_rel = relOf(root, folder);
    if (folder_rel == ".") folder_rel.clear();
    spec.single_file = core::BaseName(scope.start_abs);
  }
  spec.base_fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  spec.prefix = folder_rel.empty() ? "" : folder_rel + "/";
  return spec.base_fd >= 0;
}

// The deadline starts running here, so the time spent on opening the start folder and cloning
// matchers counts against it. The base_fd, prefix and single_file fields are left for PrepareWalk.
OwnWalkSpec BaseSpec(const Browser& b, const core::ContextPtr& ctx, const SearchRequest& req,
                     const SearchScopeResult& scope, std::string timeout_reason) {
  OwnWalkSpec spec;
  spec.include = req.include;
  spec.exclude = req.exclude;
  spec.extra_exclude = scope.extra_exclude;
  spec.deadline = core::SteadyTime::clock::now() + b.limits().walk_timeout;
  spec.ctx = ctx;
  spec.max_files = b.limits().walk_max_files;
  spec.max_file_bytes = b.limits().walk_max_file_bytes;
  spec.workers = DefaultWorkers(b.limits().workers);
  spec.timeout_reason = std::move(timeout_reason);
  return spec;
}

// Worker numbers index this vector, so it must hold as many entries as RunOwnWalk starts threads.
// That holds because DefaultWorkers gives at least 1, the same floor RunOwnWalk applies.
std::vector<searchMatcher> PerWorker(const searchMatcher& m, int workers) {
  std::vector<searchMatcher> out;
  for (int i = 0; i < workers; ++i) out.push_back(m.Clone());
  return out;
}

SearchResponse SearchWithWalk(const core::ContextPtr& ctx, const Browser& b,
                              const searchMatcher& matcher, const SearchRequest& req,
                              const SearchScopeResult& scope) {
  SearchResponse resp;
  OwnWalkSpec spec = BaseSpec(b, ctx, req, scope, "search timed out");
  bool ok = PrepareWalk(b.root(), scope, spec);
  FdCloser closer{spec.base_fd};
  if (!ok) return resp;
  std::vector<searchMatcher> matchers = PerWorker(matcher, spec.workers);
  const size_t cap = static_cast<size_t>(scope.cap);
  struct Outcome {
    std::vector<SearchMatch> hits;
  };
  auto process = [&](int worker, const std::string& rel, std::string_view content, Outcome& out,
                     const core::FileStamp& read) {
    const searchMatcher& m = matchers[static_cast<size_t>(worker)];
    m.forEachCandidateLine(content, [&](int line_no, size_t start, size_t end) {
      std::string_view line = content.substr(start, end - start);
      std::vector<lineHit> hits = m.findAllInLine(line);
      if (hits.empty()) return true;
      // Made once per line and copied into each of its hits: a line with three hits yields three
      // results with the same preview.
      std::string preview = capLine(line);
      for (auto& h : hits) {
        out.hits.push_back(SearchMatch{rel, line_no, h.column, preview, std::move(h.text)});
        // The merge never takes more than cap results in total, so one file need not collect more
        // than that.
        if (out.hits.size() >= cap) return false;
      }
      return true;
    });
  };
  auto merge = [&](const std::string&, Outcome&& out) -> std::string {
    for (auto& h : out.hits) {
      resp.results.push_back(std::move(h));
      // Reaching the cap ends the walk as truncated even if no further hit exists, just as the rg
      // engine reports it.
      if (resp.results.size() >= cap) return "result limit reached";
    }
    return "";
  };
  OwnWalkEnd end = RunOwnWalk<Outcome>(spec, process, merge);
  resp.files_scanned = end.files_scanned;
  resp.truncated = end.truncated;
  resp.reason = end.reason;
  return resp;
}

}  // namespace

ReadState ReadWalkFile(int base_fd, const std::string& rel, int64_t max_bytes, std::string& buf,
                       core::FileStamp* read) {
  // Without O_NONBLOCK, opening a FIFO that has no writer would hang the worker; the fstat below
  // then skips it as not a regular file.
  int fd = OpenBeneath(base_fd, rel, O_RDONLY | O_NONBLOCK);
  if (fd < 0) return ReadState::kUnread;
  FdCloser closer{fd};
  struct stat info;
  if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_size > max_bytes) {
    return ReadState::kSkipped;
  }
  // One byte of room beyond the limit tells a file that grew past it.
  size_t cap = static_cast<size_t>(max_bytes) + 1;
  // The extra byte also lets a file of unchanged size end without growing the buffer: 100 bytes
  // get a buffer of 101, the first read can fill 100 and the next returns 0. A file that grew
  // doubles the buffer, up to cap.
  buf.resize(std::min(cap, static_cast<size_t>(info.st_size) + 1));
  size_t got = 0;
  while (true) {
    if (got == buf.size()) {
      if (buf.size() >= cap) break;
      buf.resize(std::min(cap, buf.size() * 2));
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return ReadState::kUnread;
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  // Since cap is max_bytes + 1, reaching it means the file holds more than the limit. An empty
  // file passes and counts as read.
  if (got >= cap || std::memchr(buf.data(), '\0', got) != nullptr) return ReadState::kUnread;
  if (read) {
    struct stat after;
    // Taken after the last read and on the same descriptor, so it describes the file that was read
    // even if its name now leads elsewhere.
    if (::fstat(fd, &after) != 0) return ReadState::kUnread;
    *read = core::StampOf(after);
    if (*read != core::StampOf(info)) return ReadState::kUnread;  // written while read
  }
  return ReadState::kDone;
}

// A configured count is used as it is, without the upper bound of 8. hardware_concurrency may
// return 0 when the number is unknown, which the clamp lifts to 1; 16 becomes 8.
int DefaultWorkers(int configured) {
  if (configured > 0) return configured;
  unsigned n = std::thread::hardware_concurrency();
  return static_cast<int>(std::clamp(n, 1u, 8u));
}

// An empty start_rel stands for the root itself. A path that does not resolve is an error, while
// one that resolves but cannot be examined becomes kMissing and leads to an empty answer.
core::Result<SearchScopeResult> searchScope(const std::string& root, const SearchRequest& req) {
  SearchScopeResult s;
  std::string_view p = core::TrimSpace(req.path);
  if (p.empty() || p == ".") {
    s.start_abs = root;
  } else {
    s.start_abs = TRY(safepath::Resolve(root, p));
    s.start_rel = relOf(root, s.start_abs);
    if (s.start_rel == ".") s.start_rel.clear();
  }
  // The cap always ends up between 1 and 1000: 0 gives 200, 50 stays 50 and 5000 gives 1000.
  s.cap = req.max_results <= 0 ? 200 : std::min(req.max_results, 1000);
  if (req.use_ignore_files) s.extra_exclude = loadGitignorePatterns(root);
  struct stat st;
  // The root may itself be a link to a folder, so it is followed; a start below it is not, so that
  // a link shows up as kLink.
  int rc =
      s.start_rel.empty() ? ::stat(s.start_abs.c_str(), &st) : ::lstat(s.start_abs.c_str(), &st);
  if (rc != 0) {
    s.kind = SearchScopeResult::kMissing;
  } else if (S_ISLNK(st.st_mode)) {
    s.kind = SearchScopeResult::kLink;
  } else if (S_ISDIR(st.st_mode)) {
    s.kind = SearchScopeResult::kFolder;
  } else {
    // Takes in everything that is neither link nor folder, devices and FIFOs too; in the own walk
    // ReadWalkFile skips those.
    s.kind = SearchScopeResult::kFile;
  }
  return s;
}

// A shortened line is one character longer than the limit: 300 characters become the first 240
// plus the ellipsis.
std::string capLine(std::string_view line) {
  while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // Most lines are short: count characters only when the bytes could exceed.
  if (line.size() <= kPreviewRunes || core::RuneCount(line) <= kPreviewRunes) {
    return std::string(line);
  }
  return core::CutRunes(line, kPreviewRunes) + "…";
}

core::Result<SearchResponse> Browser::Search(const core::ContextPtr& ctx,
                                             const SearchRequest& req) const {
  // Built before either engine runs, so a query the matcher refuses is reported as an error and
  // never reaches rg.
  searchMatcher matcher =
      TRY(newSearchMatcher(req.query, req.case_sensitive, req.whole_word, req.use_regex));
  if (auto answer = searchWithRG(ctx, *this, req)) return std::move(*answer);
  // searchWithRG also gives no answer when the scope fails, so it is this second call that hands
  // the caller the actual error.
  SearchScopeResult scope = TRY(searchScope(root_, req));
  return SearchWithWalk(ctx, *this, matcher, req, scope);
}

// Writes nothing, and holds the full new content of every changed file in memory. The scope's
// result cap is not applied here; only the deadline, the context and the file limit cut the walk
// short.
core::Result<ReplacePreview> Browser::PreviewReplaceAll(const core::ContextPtr& ctx,
                                                        const ReplaceRequest& req) const {
  searchMatcher matcher =
      TRY(newSearchMatcher(req.query, req.case_sensitive, req.whole_word, req.use_regex));
  SearchScopeResult scope = TRY(searchScope(root_, req));
  ReplacePreview result;
  OwnWalkSpec spec = BaseSpec(*this, ctx, req, scope, "replace timed out");
  bool ok = PrepareWalk(root_, scope, spec);
  FdCloser closer{spec.base_fd};
  if (!ok) return result;
  std::vector<searchMatcher> matchers = PerWorker(matcher, spec.workers);
  struct Outcome {
    std::optional<ReplaceFilePreview> file;
  };
  auto process = [&](int worker, const std::string& rel, std::string_view content, Outcome& out,
                     const core::FileStamp& read) {
    const searchMatcher& m = matchers[static_cast<size_t>(worker)];
    std::string updated;
    size_t copied = 0;
    int count = 0;
    // Only lines with hits change; everything else, line ends included, is
    // copied byte for byte.
    m.forEachCandidateLine(content, [&](int, size_t start, size_t end) {
      auto [line, n] =
          m.replaceLine(content.substr(start, end - start), req.replacement, req.preserve_case);
      if (n == 0) return true;
      // `copied` is the end of the last changed line, so lines must arrive in ascending order.
      // With 8 bytes and one hit line at 2 to 5, this adds bytes 0 to 2, then the new line, and
      // the tail after the loop adds 5 to 8.
      updated.append(content.substr(copied, start - copied));
      updated += line;
      copied = end;
      count += n;
      return true;
    });
    // Leaves out.file empty, so the merge counts and keeps only files with a replacement.
    if (count == 0) return;
    updated.append(content.substr(copied));
    out.file = ReplaceFilePreview{rel, std::move(updated), count, read};
  };
  auto merge = [&](const std::string&, Outcome&& out) -> std::string {
    if (!out.file) return "";
    result.counts.files_changed++;
    result.counts.replacements += out.file->replacements;
    result.files.push_back(std::move(*out.file));
    return "";
  };
  OwnWalkEnd end = RunOwnWalk<Outcome>(spec, process, merge);
  result.counts.truncated = end.truncated;
  result.counts.reason = end.reason;
  return result;
}

// Not all or nothing: files are written one by one in walk order, and an error leaves the earlier
// ones written. A truncated preview is written too, and the returned counts carry the reason.
core::Result<ReplaceResponse> Browser::ReplaceAll(const core::ContextPtr& ctx,
                                                  const ReplaceRequest& req) const {
  ReplacePreview preview = TRY(PreviewReplaceAll(ctx, req));
  // The stamp a name has now, not following a link at its last element.
  auto stamp_now = [&](std::string_view path) -> std::optional<core::FileStamp> {
    auto root = safepath::Root::Open(root_);
    if (!root) return std::nullopt;
    auto place = root->Target(path, true);
    if (!place) return std::nullopt;
    struct stat st {};
    if (::fstatat(place->dir.get(), place->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
      return std::nullopt;
    }
    return core::StampOf(st);
  };
  for (size_t i = 0; i < preview.files.size(); ++i) {
    const auto& f = preview.files[i];
    int other_names = 0;
    auto written = writeKnown(f.path, f.content, &f.read, &other_names);
    if (!written && written.error().Is(safepath::kErrChangedMeanwhile)) {
      return core::Fail(f.path +
                        " was changed by something else since the replacement read it, so it "
                        "was left as it is, and so were the files after it");
    }
    if (!written) return std::unexpected(written.error());
    if (other_names == 0) continue;
    preview.counts.split_links.push_back(f.path);
    // Its other names that are still to be written hold the same file,
    // whose change time the split alone moved on: that is no change of
    // their text.
    for (size_t k = i + 1; k < preview.files.size(); ++k) {
      core::FileStamp& later = preview.files[k].read;
      // Device and inode together identify a file, so only further names of the one just written
      // go on.
      if (later.dev != f.read.dev || later.ino != f.read.ino) continue;
      auto now = stamp_now(preview.files[k].path);
      if (!now) continue;
      // With the old change time put back, the stamps match only if nothing else differs; then the
      // new time is adopted. For names a, b and c of one file, writing a refreshes b and c, and
      // writing b refreshes c again. On any other difference the old stamp stays, for writeKnown
      // to compare.
      core::FileStamp same = *now;
      same.ctime_ns = later.ctime_ns;
      if (same == later) later.ctime_ns = now->ctime_ns;
    }
  }
  return preview.counts;
}

}  // namespace files
