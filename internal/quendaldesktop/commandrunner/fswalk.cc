/*
 * Lists workspace folders for the scans while leaving out what git would ignore, the fixed skip
 * names and the program's own folders. An ignore file is parsed once into ordered patterns, and a
 * small glob matcher tests paths against them. ScanTree loads a folder's .gitignore when that
 * folder is listed and keeps the rules by relative path, so callers need to list parents before
 * children for the parents' rules to count. Every path given to the rules is relative to the
 * workspace root.
 */
#include "internal/quendaldesktop/commandrunner/fswalk.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>

#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/safepath/ownfolders.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"

namespace commandrunner {
namespace {

// An ignore file larger than this is not read (git's own limit is 100 MB;
// no real one comes near this).
constexpr off_t kMaxIgnoreFileBytes = off_t{1} << 20;

// The text of the ignore file `rel` below the workspace, reached as git
// reaches it: never through a link; "" when there is none or it is no
// regular file or too large.
std::string readIgnoreFile(const std::string& root, const std::string& rel) {
  struct stat st;
  auto fd = core::OpenFileBelow(root, rel, &st);
  // `st` is only looked at once the open has succeeded.
  if (!fd || st.st_size > kMaxIgnoreFileBytes) return "";
  return core::ReadAll(fd->get(), rel, st.st_size).value_or("");
}

// A "[...]" class at the start of `p` (p[0] == '['): whether `c` is in it,
// and how long the class is; a class without its "]" is none (len 0).
bool classMatch(std::string_view p, char c, size_t& len) {
  size_t i = 1;
  bool negate = false;
  if (i < p.size() && (p[i] == '!' || p[i] == '^')) {
    negate = true;
    ++i;
  }
  const auto u = [](char ch) { return static_cast<unsigned char>(ch); };
  bool found = false;
  bool first = true;
  while (i < p.size()) {
    // A "]" right after the "[" or the negation is a member, not the end: "[]a]" matches "]" or
    // "a". The loop runs on after a hit because the caller needs the length of the class.
    if (p[i] == ']' && !first) {
      len = i + 1;
      return found != negate;
    }
    first = false;
    char lo = p[i];
    if (lo == '\\' && i + 1 < p.size()) lo = p[++i];
    ++i;
    char hi = lo;
    // A "-" just before the closing "]" is an ordinary member, so "[a-]" holds "a" and "-".
    if (i + 1 < p.size() && p[i] == '-' && p[i + 1] != ']') {
      size_t j = i + 1;
      hi = p[j];
      if (hi == '\\' && j + 1 < p.size()) hi = p[++j];
      i = j + 1;
    }
    // Comparing as unsigned keeps ranges in byte order for bytes above 127, where plain char may
    // be negative.
    if (u(lo) <= u(c) && u(c) <= u(hi)) found = true;
  }
  len = 0;
  return false;
}

bool globMatch(std::string_view p, std::string_view s) {
  while (!p.empty()) {
    if (p.starts_with("**") && (p.size() == 2 || p[2] == '/')) {
      // "**" as a whole element: any run of elements (also none).
      if (p.size() == 2) return true;
      std::string_view rest = p.substr(3);
      if (globMatch(rest, s)) return true;
      for (size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '/' && globMatch(rest, s.substr(i + 1))) return true;
      }
      return false;
    }
    switch (p[0]) {
      case '*': {
        while (!p.empty() && p[0] == '*') p.remove_prefix(1);
        // The rest of the pattern is tried before the stop test, so the star may match nothing,
        // reach the end or stop right at a "/". With "*.o" and "x.o" the try at 0 fails and the
        // one at 1 matches; with "a/x.o" it ends at the slash.
        for (size_t i = 0;; ++i) {
          if (globMatch(p, s.substr(i))) return true;
          if (i >= s.size() || s[i] == '/') return false;
        }
      }
      case '?':
        if (s.empty() || s[0] == '/') return false;
        break;
      case '[': {
        size_t len = 0;
        if (s.empty() || s[0] == '/') return false;
        const bool in = classMatch(p, s[0], len);
        if (len == 0) {
          // No "]": the "[" stands for itself.
          if (s[0] != '[') return false;
          len = 1;
        } else if (!in) {
          return false;
        }
        p.remove_prefix(len);
        s.remove_prefix(1);
        // This goes on with the outer loop, since the class has already consumed its text and the
        // shared step below would consume one character more.
        continue;
      }
      case '\\':
        // The escaped character is compared literally, so "\*" matches only a star. A lone "\" at
        // the end stands for itself.
        if (p.size() > 1) p.remove_prefix(1);
        [[fallthrough]];
      default:
        if (s.empty() || s[0] != p[0]) return false;
    }
    p.remove_prefix(1);
    s.remove_prefix(1);
  }
  return s.empty();
}

// The line without its trailing blanks, unless a "\" keeps the last one.
std::string_view trimTrailingBlanks(std::string_view line) {
  while (!line.empty() && line.back() == ' ') {
    if (line.size() >= 2 && line[line.size() - 2] == '\\') break;
    line.remove_suffix(1);
  }
  return line;
}

}  // namespace

bool IgnoreGlobMatch(std::string_view pattern, std::string_view path) {
  return globMatch(pattern, path);
}

IgnoreFile::IgnoreFile(std::string base, std::string_view text) : base_(std::move(base)) {
  for (std::string_view line : core::Split(text, "\n")) {
    // The carriage return goes first, or the blanks in front of it would not be trailing.
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trimTrailingBlanks(line);
    if (line.empty() || line[0] == '#') continue;
    Pattern p;
    if (line[0] == '!') {
      p.negate = true;
      line.remove_prefix(1);
    } else if (line.starts_with("\\!") || line.starts_with("\\#")) {
      line.remove_prefix(1);
    }
    // The final "/" is removed before the anchor test, so "build/" still matches a folder of that
    // name at any depth.
    if (line.ends_with('/')) {
      p.dir_only = true;
      line.remove_suffix(1);
    }
    if (line.empty()) continue;
    // "/build" and "a/b" count as anchored and are matched against the path below the base; a
    // pattern without a slash is matched against the last name only. The leading "/" may go only
    // after this test.
    p.anchored = line.find('/') != std::string_view::npos;
    if (line[0] == '/') line.remove_prefix(1);
    if (line.empty()) continue;
    p.glob = std::string(line);
    patterns_.push_back(std::move(p));
  }
}

std::optional<bool> IgnoreFile::Decides(std::string_view rel, bool is_dir) const {
  std::string_view below = rel;
  if (!base_.empty()) {
    // The "/" check keeps a file in "web" from deciding about "webapp/x"; for "web/x" the part
    // matched is "x".
    if (!rel.starts_with(base_) || rel.size() <= base_.size() || rel[base_.size()] != '/') {
      return std::nullopt;
    }
    below = rel.substr(base_.size() + 1);
  }
  const size_t slash = below.rfind('/');
  const std::string_view name = slash == std::string_view::npos ? below : below.substr(slash + 1);
  // The last pattern that matches decides.
  for (auto it = patterns_.rbegin(); it != patterns_.rend(); ++it) {
    if (it->dir_only && !is_dir) continue;
    // False means a "!" pattern took the path back in, which differs from the nullopt of a file
    // that has nothing to say.
    if (globMatch(it->glob, it->anchored ? below : name)) return !it->negate;
  }
  return std::nullopt;
}

std::vector<DirEntry> ReadDirSorted(const std::string& dir) {
  std::vector<DirEntry> out;
  DIR* d = opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = readdir(d)) {
    std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::move(name);
    unsigned char type = e->d_type;
    // Some file systems do not report a type here. The lookup does not follow links, so a link
    // stays neither folder nor regular file, as it does when the type is reported.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (fstatat(dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISDIR(st.st_mode)) type = DT_DIR;
        if (S_ISREG(st.st_mode)) type = DT_REG;
      }
    }
    entry.is_dir = type == DT_DIR;
    entry.is_regular = type == DT_REG;
    out.push_back(std::move(entry));
  }
  closedir(d);
  std::sort(out.begin(), out.end(),
            [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
  return out;
}

bool fileExists(const std::string& path) {
  struct stat st {};
  // stat follows links, so a link to a file counts, unlike is_regular in ReadDirSorted.
  return stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

bool dirExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

ScanTree::ScanTree(std::string root, core::ContextPtr ctx)
    : root_(std::move(root)), ctx_(std::move(ctx)) {
  // The repository's own exclusions, where the workspace is its top.
  struct stat st;
  // lstat and the folder test leave out a .git that is a link or a file, as in a git worktree.
  if (::lstat(core::JoinPath(root_, ".git").c_str(), &st) == 0 && S_ISDIR(st.st_mode)) {
    std::string text = readIgnoreFile(root_, ".git/info/exclude");
    if (!text.empty()) exclude_ = std::make_unique<IgnoreFile>("", text);
  }
}

ScanTree::~ScanTree() = default;

std::string ScanTree::Abs(std::string_view rel) const {
  if (rel.empty() || rel == ".") return root_;
  return core::JoinPath(root_, rel);
}

bool ScanTree::Stopped() const { return ctx_->Done(); }

std::vector<const IgnoreFile*> ScanTree::rulesFor(std::string_view dir_rel) const {
  std::vector<const IgnoreFile*> out;
  // The list runs from weakest to strongest, because in ignored() the last file with an answer
  // wins.
  if (exclude_) out.push_back(exclude_.get());
  auto add = [&](std::string_view folder) {
    if (auto it = gitignores_.find(folder); it != gitignores_.end()) out.push_back(&it->second);
  };
  // The root's, then each folder's on the way down to `dir_rel`.
  add("");
  // For "a/b" this adds the rules of "a" and then of "a/b"; folders without stored rules add
  // nothing.
  for (size_t at = 0; !dir_rel.empty();) {
    const size_t end = dir_rel.find('/', at);
    add(dir_rel.substr(0, end));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return out;
}

bool ScanTree::ignored(std::string_view dir_rel, std::string_view rel, bool is_dir) const {
  bool out = false;
  for (const IgnoreFile* f : rulesFor(dir_rel)) {
    // With "*.log" at the root and "!keep.log" in sub, sub/keep.log is first ignored and then
    // taken back in. An answer of false must count too, hence the test on the optional and not on
    // its value.
    if (auto says = f->Decides(rel, is_dir)) out = *says;
  }
  return out;
}

std::vector<DirEntry> ScanTree::Entries(std::string_view rel_in, bool skip_names) {
  // An ended context looks like an empty folder to the caller; Stopped() tells the two apart.
  if (ctx_->Done()) return {};
  // "." and trailing slashes are reduced so that one folder has one key in `gitignores_`.
  std::string rel(rel_in == "." ? std::string_view() : rel_in);
  while (rel.ends_with('/')) rel.pop_back();
  // A folder left out is never listed, however it is asked for.
  for (size_t at = 0; !rel.empty();) {
    // For "a/b" the checks are "a" under the root's rules and then "a/b" under those of "a"; `at -
    // 1` leaves the slash out of the parent.
    const size_t end = rel.find('/', at);
    const std::string_view prefix(rel.data(), end == std::string::npos ? rel.size() : end);
    const std::string_view parent(rel.data(), at == 0 ? 0 : at - 1);
    if ((skip_names && isScanSkipDir(prefix.substr(at))) || safepath::IsOwnFolder(prefix) ||
        ignored(parent, prefix, true)) {
      return {};
    }
    if (end == std::string::npos) break;
    at = end + 1;
  }
  std::vector<DirEntry> all = ReadDirSorted(Abs(rel));
  // This folder's own rules count for its entries and below.
  if (!gitignores_.contains(rel)) {
    auto has = std::find_if(all.begin(), all.end(),
                            [](const DirEntry& e) { return e.name == ".gitignore"; });
    // A .gitignore that is a link is passed over, in line with readIgnoreFile.
    if (has != all.end() && has->is_regular) {
      IgnoreFile file(rel, readIgnoreFile(root_, rel.empty() ? ".gitignore" : rel + "/.gitignore"));
      if (!file.empty()) gitignores_.emplace(rel, std::move(file));
    }
  }
  std::vector<DirEntry> out;
  out.reserve(all.size());
  std::string child;
  for (auto& e : all) {
    child.assign(rel);
    if (!child.empty()) child += '/';
    child += e.name;
    if (e.is_dir && ((skip_names && isScanSkipDir(e.name)) || safepath::IsOwnFolder(child)))
      continue;
    // This must follow the loading above, or the folder's own .gitignore would not apply to its
    // entries on the first listing.
    if (ignored(rel, child, e.is_dir)) continue;
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace commandrunner
