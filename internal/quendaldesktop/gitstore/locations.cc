// Where the git that runs in a folder reads and writes: its work tree, its
// repository (a worktree's lies in the main repository's) and the part
// shared with other work trees, asked of git itself; and every other
// repository git may enter from there: those the .git entries of the work
// tree name (nested ones, worktrees of repositories elsewhere, checked-out
// submodules), and those kept under their modules/ folders, checked out or
// not, through links too.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <functional>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/gitfolders.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

// A submodule's name may hold "/", so its repository may lie this many
// folders down; deeper nesting is not followed.
constexpr int kMaxModuleDepth = 64;
// What of a .git file is read: git's own files are one short line.
constexpr size_t kMaxGitFileBytes = 64 * 1024;

// A repository as git recognises one: HEAD, and objects of its own or
// shared through commondir.
bool looksLikeRepo(const std::string& dir) {
  NoteDependency(core::JoinPath(dir, "HEAD"), 'n');
  NoteDependency(core::JoinPath(dir, "objects"), 'm');
  NoteDependency(core::JoinPath(dir, "commondir"), 'm');
  struct stat st;
  if (::lstat(core::JoinPath(dir, "HEAD").c_str(), &st) != 0 ||
      !(S_ISREG(st.st_mode) || S_ISLNK(st.st_mode))) {
    return false;
  }
  return core::IsDir(core::JoinPath(dir, "objects")) ||
         core::IsRegularFile(core::JoinPath(dir, "commondir"));
}

// A file's text without its final line ends, as git reads .git files and
// commondir; nullopt when it cannot be read.
std::optional<std::string> readLine(const std::string& path) {
  NoteDependency(path, 'm');
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  std::string text(kMaxGitFileBytes, '\0');
  ssize_t n = ::read(fd, text.data(), text.size());
  ::close(fd);
  if (n < 0) return std::nullopt;
  text.resize(static_cast<size_t>(n));
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  return text;
}

// The repository at `git_dir`, with the common part its commondir names.
std::optional<Repository> repositoryIn(const std::string& git_dir) {
  if (!looksLikeRepo(git_dir)) return std::nullopt;
  Repository r;
  r.git_dir = core::RealOrCleanPath(git_dir);
  r.common_dir = core::RealOrCleanPath(commonDirOf(r.git_dir));
  return r;
}

// What git reads of HEAD to judge a repository.
constexpr size_t kMaxHeadBytes = 255;

// A HEAD git accepts: a link into refs/, "ref: refs/...", or an object name.
bool validHead(const std::string& path) {
  NoteDependency(path, 'n');
  NoteDependency(path, 'm');
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return false;
  if (S_ISLNK(st.st_mode)) {
    auto target = core::ReadLink(path);
    return target && target->starts_with("refs/");
  }
  auto read = readGitFile(core::DirName(path), core::BaseName(path));
  if (!read) return false;
  std::string text = read->substr(0, kMaxHeadBytes);
  if (std::string_view ref = text; ref.starts_with("ref:")) {
    ref.remove_prefix(4);
    while (!ref.empty() && std::isspace(static_cast<unsigned char>(ref.front())))
      ref.remove_prefix(1);
    return ref.starts_with("refs/");
  }
  // An object name: git reads the hex digits of one and nothing after them.
  size_t hex = 0;
  while (hex < text.size() && std::isxdigit(static_cast<unsigned char>(text[hex]))) ++hex;
  return hex >= 40;
}

// A folder's entries by name, in byte order, with their own type (links
// not followed); unreadable folders give none.
std::vector<std::pair<std::string, unsigned char>> entriesOf(const std::string& dir) {
  NoteDependency(dir, 'm');
  NoteDependency(dir, 'd');
  std::vector<std::pair<std::string, unsigned char>> out;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    unsigned char type = e->d_type;
    if (type == DT_UNKNOWN) {
      struct stat st;
      if (::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      type = IFTODT(st.st_mode);
    }
    out.emplace_back(std::string(name), type);
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// Whether a folder's entries could make it a repository: a HEAD and the
// objects of its own or of a common part. Spares looking into every folder.
bool mayBeRepository(const std::vector<std::pair<std::string, unsigned char>>& entries) {
  bool head = false, parts = false;
  for (const auto& [name, type] : entries) {
    if (name == "HEAD") head = true;
    if (name == "objects" || name == "commondir") parts = true;
  }
  return head && parts;
}

// Where a link leads, or the folder that would hold what a broken one
// names; nullopt when neither is there.
std::optional<std::string> linkedFolder(const std::string& link) {
  struct stat st;
  if (::stat(link.c_str(), &st) == 0) {
    auto real = core::RealPath(link);
    if (!real) return std::nullopt;
    return S_ISDIR(st.st_mode) ? *real : core::DirName(*real);
  }
  auto target = core::ReadLink(link);
  if (!target) return std::nullopt;
  if (!core::IsAbsPath(*target)) target = core::JoinPath(core::DirName(link), *target);
  return core::RealPath(core::DirName(core::CleanPath(*target)));
}

}  // namespace

bool isGitDirectory(const std::string& dir) {
  if (!validHead(core::JoinPath(dir, "HEAD"))) return false;
  const std::string common = commonDirOf(dir);
  NoteDependency(core::JoinPath(common, "objects"), 'm');
  NoteDependency(core::JoinPath(common, "refs"), 'm');
  return ::access(core::JoinPath(common, "objects").c_str(), X_OK) == 0 &&
         ::access(core::JoinPath(common, "refs").c_str(), X_OK) == 0;
}

std::optional<std::string> gitFileTarget(const std::string& file) {
  auto text = readLine(file);
  constexpr std::string_view kPrefix = "gitdir: ";
  if (!text || !text->starts_with(kPrefix) || text->size() == kPrefix.size()) return std::nullopt;
  std::string target = text->substr(kPrefix.size());
  return core::IsAbsPath(target) ? target : core::JoinPath(core::DirName(file), target);
}

std::string commonDirOf(const std::string& git_dir) {
  NoteDependency(core::JoinPath(git_dir, "commondir"), 'n');
  // The repository's own file, never read through a link.
  auto text = readGitFile(git_dir, "commondir");
  if (!text) return git_dir;
  std::optional<std::string> common = text->substr(0, kMaxGitFileBytes);
  while (!common->empty() && (common->back() == '\n' || common->back() == '\r')) {
    common->pop_back();
  }
  return core::IsAbsPath(*common) ? *common : core::JoinPath(git_dir, *common);
}

std::optional<Repository> repositoryAt(const std::string& dot_git) {
  NoteDependency(dot_git, 'n');
  NoteDependency(dot_git, 'm');
  struct stat st;
  if (::stat(dot_git.c_str(), &st) != 0) return std::nullopt;
  std::optional<Repository> repo;
  if (S_ISDIR(st.st_mode)) {
    repo = repositoryIn(dot_git);
  } else if (S_ISREG(st.st_mode)) {
    if (auto target = gitFileTarget(dot_git)) repo = repositoryIn(*target);
  }
  if (repo) repo->dot_git = dot_git;
  return repo;
}

std::optional<Repository> repositoryNamed(const std::string& path, bool as_remote) {
  // git's own order for the other end of a transport.
  std::vector<std::string> candidates = {path};
  if (as_remote) {
    candidates = {path + "/.git", path, path + ".git/.git", path + ".git"};
  }
  for (const auto& c : candidates) {
    NoteDependency(c, 'n');
    NoteDependency(c, 'm');
    struct stat st;
    if (::stat(c.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      // A .git file: the repository it names, or none (git stops there).
      auto target = gitFileTarget(c);
      if (!target || !isGitDirectory(*target)) return std::nullopt;
      return Repository{.git_dir = core::RealOrCleanPath(*target),
                        .common_dir = core::RealOrCleanPath(commonDirOf(*target)),
                        .dot_git = c};
    }
    if (S_ISDIR(st.st_mode) && isGitDirectory(c)) {
      return Repository{.git_dir = core::RealOrCleanPath(c),
                        .common_dir = core::RealOrCleanPath(commonDirOf(c))};
    }
  }
  return std::nullopt;
}

std::vector<std::string> gitmodulesPaths(std::string_view text) {
  std::vector<std::string> out;
  bool in_submodule = false;
  for (const auto& raw : core::Split(text, "\n")) {
    std::string_view line = core::TrimSpace(raw);
    if (line.empty() || line.front() == '#' || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::string section =
          core::ToLowerASCII(line.substr(1, line.find_first_of(" \t]") - 1));
      in_submodule = section == "submodule";
      continue;
    }
    size_t eq = line.find('=');
    if (!in_submodule || eq == std::string_view::npos ||
        core::ToLowerASCII(core::TrimSpace(line.substr(0, eq))) != "path") {
      continue;
    }
    std::string_view value = core::TrimSpace(line.substr(eq + 1));
    std::string path;
    bool quoted = false;
    for (size_t i = 0; i < value.size(); ++i) {
      const char c = value[i];
      if (c == '"') {
        quoted = !quoted;
      } else if (c == '\\' && i + 1 < value.size()) {
        path.push_back(value[++i]);
      } else if (!quoted && (c == '#' || c == ';')) {
        break;
      } else {
        path.push_back(c);
      }
    }
    path = std::string(core::TrimSpace(path));
    if (!path.empty()) out.push_back(std::move(path));
  }
  return out;
}

namespace {

// A file of a work tree read as git reads .gitmodules: never through a
// link, nothing but a regular file, at most 1 MiB; nullopt otherwise.
std::optional<std::string> readWorkTreeFile(const std::string& path) {
  NoteDependency(path, 'n');
  NoteDependency(path, 'm');
  core::Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size > (1 << 20)) {
    return std::nullopt;
  }
  auto text = core::ReadAll(fd.get(), path, st.st_size);
  if (!text) return std::nullopt;
  return std::move(*text);
}

}  // namespace

core::Result<std::vector<Repository>> submodulesOf(const Repository& repo, const std::string& top) {
  std::vector<Repository> out;
  std::set<std::string> seen = {repo.git_dir};
  ModuleWalk modules;
  std::vector<std::pair<Repository, std::string>> pending = {{repo, top}};
  while (!pending.empty()) {
    auto [r, tree] = std::move(pending.back());
    pending.pop_back();
    TRY(findModuleRepos(r.git_dir, modules));
    if (r.common_dir != r.git_dir) TRY(findModuleRepos(r.common_dir, modules));
    if (tree.empty()) continue;
    auto text = readWorkTreeFile(core::JoinPath(tree, ".gitmodules"));
    if (!text) continue;
    for (const auto& named : gitmodulesPaths(*text)) {
      // git takes no path out of the work tree.
      const std::string rel = core::CleanPath(named);
      if (core::IsAbsPath(rel) || rel == ".." || rel.starts_with("../") || rel == ".") continue;
      const std::string sub = core::JoinPath(tree, rel);
      auto found = repositoryAt(core::JoinPath(sub, ".git"));
      if (!found || !seen.insert(found->git_dir).second) continue;
      if (out.size() >= kMaxSubmodules) {
        return core::Failf("more than {} submodule repositories under {}", kMaxSubmodules, top);
      }
      out.push_back(*found);
      pending.emplace_back(std::move(*found), sub);
    }
  }
  for (auto& m : modules.repos) {
    if (seen.insert(m.git_dir).second) out.push_back(std::move(m));
  }
  return out;
}

std::vector<std::string> hookNames(const Repository& repo) {
  const std::string hooks = core::JoinPath(repo.common_dir, "hooks");
  std::vector<std::string> names;
  for (const auto& [name, type] : entriesOf(hooks)) {
    if (name.starts_with(".") || name.ends_with(".sample")) continue;
    const std::string p = core::JoinPath(hooks, name);
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0) {
      names.push_back(name);
    }
  }
  return names;
}

const std::vector<std::string>& locateArgs() {
  static const std::vector<std::string> args = {"rev-parse",
                                                "--path-format=absolute",
                                                "--is-inside-work-tree",
                                                "--show-toplevel",
                                                "--show-prefix",
                                                "--absolute-git-dir",
                                                "--git-common-dir",
                                                "--git-path",
                                                "index",
                                                "--git-path",
                                                "modules"};
  return args;
}

std::optional<Locations> parseLocations(std::string_view out) {
  std::vector<std::string> lines = core::Split(out, "\n");
  // Seven answers, each ended by a line feed.
  if (lines.size() != 8 || !lines.back().empty() || lines[0] != "true") return std::nullopt;
  Locations loc;
  loc.top = lines[1];
  loc.prefix = lines[2];
  while (loc.prefix.ends_with("/")) loc.prefix.pop_back();
  loc.git_dir = lines[3];
  loc.common_dir = lines[4];
  loc.index = lines[5];
  loc.modules = lines[6];
  for (const std::string* p : {&loc.top, &loc.git_dir, &loc.common_dir, &loc.index, &loc.modules}) {
    if (!core::IsAbsPath(*p)) return std::nullopt;
  }
  return loc;
}

std::vector<std::string> programFolders(const std::string& folder) {
  std::vector<std::string> out;
  for (const std::string& base : {core::CleanPath(folder), core::RealOrCleanPath(folder)}) {
    for (const char* own : {".quendal", "docs/loops"}) {
      std::string path = core::JoinPath(base, own);
      if (std::find(out.begin(), out.end(), path) == out.end()) out.push_back(std::move(path));
    }
  }
  return out;
}

core::Result<GitEntries> findGitEntries(const std::string& root) {
  return findGitEntries(root, {});
}

core::Result<GitEntries> findGitEntries(const std::string& root,
                                        const std::vector<std::string>& skip) {
  GitEntries found;
  std::vector<std::string> pending = {root};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    if (std::find(skip.begin(), skip.end(), dir) != skip.end()) continue;
    if (found.folders.size() >= kMaxTreeFolders) {
      return core::Failf("more than {} folders in {} to look for repositories in", kMaxTreeFolders,
                         root);
    }
    found.folders.push_back(dir);
    const auto entries = entriesOf(dir);
    // git enters a bare repository it is pointed at; what lies below it is
    // looked into all the same.
    if (mayBeRepository(entries) && isGitDirectory(dir)) found.bare.push_back(dir);
    for (const auto& [name, type] : entries) {
      std::string path = core::JoinPath(dir, name);
      if (name == ".git") {
        // A folder, a file or a link: git takes each (a link it follows).
        found.dot_gits.push_back(std::move(path));
      } else if (type == DT_DIR) {
        pending.push_back(std::move(path));
      } else if (type == DT_LNK) {
        found.links.push_back(std::move(path));
      }
    }
  }
  std::sort(found.dot_gits.begin(), found.dot_gits.end());
  std::sort(found.bare.begin(), found.bare.end());
  std::sort(found.links.begin(), found.links.end());
  return found;
}

namespace {

// The links the kernel follows in one path before it gives up (ELOOP).
constexpr int kMaxLinkHops = 40;

// Every link of a repository folder (`visit` gets its path and its path
// there), links not followed; the object store's own folders hold objects
// only, written as new files, so what they hold is not looked at, nor the
// folders at the top that `skip` names. An error past kMaxTreeFolders.
core::Status eachLinkOf(
    const std::string& git_dir, std::initializer_list<std::string_view> skip,
    const std::function<void(const std::string& path, const std::string& rel)>& visit) {
  size_t folders = 0;
  std::vector<std::string> pending = {git_dir};
  while (!pending.empty()) {
    std::string dir = std::move(pending.back());
    pending.pop_back();
    if (++folders > kMaxTreeFolders) {
      return core::Failf("more than {} folders in the repository {}", kMaxTreeFolders, git_dir);
    }
    const std::string rel = dir == git_dir ? "" : dir.substr(git_dir.size() + 1);
    for (const auto& [name, type] : entriesOf(dir)) {
      std::string path = core::JoinPath(dir, name);
      if (type == DT_LNK) {
        visit(path, rel.empty() ? name : rel + "/" + name);
        continue;
      }
      if (type != DT_DIR || rel == "objects") continue;
      if (rel.empty() && std::find(skip.begin(), skip.end(), name) != skip.end()) continue;
      pending.push_back(std::move(path));
    }
  }
  return {};
}

}  // namespace

core::Status findLinksOut(const std::string& git_dir, const std::vector<std::string>& inside,
                          std::vector<WriteRefusal>& out) {
  std::vector<std::string> within = {core::RealOrCleanPath(git_dir)};
  for (const auto& f : inside) within.push_back(core::RealOrCleanPath(f));
  // git runs hooks and only reads some files, and never writes them; the
  // stores of large-file tools are theirs; modules/ and worktrees/ hold (or
  // link to) repositories, each one looked into as one of its own.
  constexpr std::string_view kNotWritten[] = {
      "hooks",       "lfs",          "annex",           "modules",    "worktrees",
      "description", "info/exclude", "info/attributes", "info/grafts"};
  return eachLinkOf(
      git_dir, {"hooks", "lfs", "annex", "modules", "worktrees"},
      [&](const std::string& path, const std::string& rel) {
        if (std::find(std::begin(kNotWritten), std::end(kNotWritten), rel) !=
            std::end(kNotWritten)) {
          return;
        }
        // Where git would write through it: what it leads to, or what a
        // broken one names in the folder that would hold it, through every
        // further link (git follows them all and makes the file at the end).
        NoteDependency(path, 'm');
        std::string to;
        if (auto target = core::RealPath(path)) {
          to = *target;
        } else {
          to = path;
          for (int hops = 0; hops < kMaxLinkHops; ++hops) {
            NoteDependency(to, 'n');
            NoteDependency(core::DirName(to), 'm');
            auto text = core::ReadLink(to);
            if (!text) break;
            std::string named = core::CleanPath(
                core::IsAbsPath(*text) ? *text : core::JoinPath(core::DirName(to), *text));
            to = core::JoinPath(core::RealOrCleanPath(core::DirName(named)), core::BaseName(named));
          }
          if (to == path) return;
        }
        if (std::none_of(within.begin(), within.end(),
                         [&](const std::string& f) { return core::PathWithin(to, f); })) {
          out.push_back({.path = path, .target = to});
        }
      });
}

core::Status findPartLinks(const std::string& git_dir, std::vector<std::string>& out) {
  // Each repository under modules/ and worktrees/ is looked into as one of
  // its own; the stores of large-file tools are theirs.
  return eachLinkOf(git_dir, {"modules", "worktrees", "lfs", "annex"},
                    [&](const std::string& path, const std::string&) {
                      if (auto to = linkedFolder(path)) out.push_back(std::move(*to));
                    });
}

core::Status findModuleRepos(const std::string& git_dir, ModuleWalk& walk) {
  std::function<core::Status(const std::string&, int)> into = [&](const std::string& dir,
                                                                  int depth) -> core::Status {
    if (depth > kMaxModuleDepth) return {};
    for (const auto& [name, type] : entriesOf(dir)) {
      if (type != DT_DIR && type != DT_LNK) continue;
      std::string sub = core::JoinPath(dir, name);
      // git follows a link here as it follows a folder; each folder is
      // looked into once, however many ways lead to it.
      NoteDependency(sub, 'm');
      struct stat st;
      if (::stat(sub.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      if (!walk.seen.insert({st.st_dev, st.st_ino}).second) continue;
      if (type == DT_LNK) walk.linked.push_back(core::RealOrCleanPath(sub));
      if (++walk.folders > kMaxModuleFolders) {
        return core::Failf("more than {} folders under the modules of {}", kMaxModuleFolders,
                           git_dir);
      }
      auto repo = repositoryIn(sub);
      if (!repo) {
        TRY(into(sub, depth + 1));  // part of a name that holds "/"
        continue;
      }
      if (walk.repos.size() >= kMaxSubmodules) {
        return core::Failf("more than {} submodule repositories under {}", kMaxSubmodules, git_dir);
      }
      walk.repos.push_back(std::move(*repo));
      TRY(into(core::JoinPath(sub, "modules"), depth + 1));
    }
    return {};
  };
  return into(core::JoinPath(git_dir, "modules"), 0);
}

std::vector<std::string> Reach::Folders() const {
  std::vector<std::string> all;
  if (own && core::PathExists(own->top)) all.push_back(core::RealOrCleanPath(own->top));
  for (const auto& r : repos) {
    // A .git entry's folder is its repository's work tree.
    const std::string entry_dir = r.dot_git.empty() ? "" : core::DirName(r.dot_git);
    for (const std::string* p : {&r.git_dir, &r.common_dir, &r.work_tree, &entry_dir}) {
      if (!p->empty() && core::PathExists(*p)) all.push_back(core::RealOrCleanPath(*p));
    }
  }
  all.insert(all.end(), module_links.begin(), module_links.end());
  all.insert(all.end(), part_links.begin(), part_links.end());
  all.insert(all.end(), outward.begin(), outward.end());
  std::sort(all.begin(), all.end());
  std::vector<std::string> outer;
  for (const auto& p : all) {
    bool inside = std::any_of(outer.begin(), outer.end(),
                              [&](const std::string& o) { return core::PathWithin(p, o); });
    if (!inside) outer.push_back(p);
  }
  return outer;
}

core::Result<std::optional<Locations>> Store::Locate(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  return locate(ctx, true, &timed_out);
}

core::Result<Store> Store::AtTop(const core::ContextPtr& ctx, std::string* within) const {
  auto loc = TRY(Locate(ctx));
  if (within) within->clear();
  if (!loc || loc->prefix.empty() || loc->top.empty()) return *this;
  if (within) *within = loc->prefix + "/";
  return Store(loc->top, repo_config_trusted_);
}

core::Result<std::vector<Repository>> Store::Entered(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  auto loc = TRY(locate(ctx, true, &timed_out));
  if (!loc) return std::vector<Repository>{};
  Repository own{.git_dir = core::RealOrCleanPath(loc->git_dir),
                 .common_dir = core::RealOrCleanPath(loc->common_dir)};
  std::vector<Repository> out = {own};
  for (auto& sub : TRY_WRAP(submodulesOf(own, loc->top), "find submodules")) {
    out.push_back(std::move(sub));
  }
  return out;
}

core::Result<Reach> Store::Reachable(const core::ContextPtr& ctx) const {
  bool timed_out = false;
  // Everything: a test writes through a link of the program's own folders
  // too.
  Reach r = TRY(reach(ctx, true, &timed_out, /*whole=*/true));
  // What git writes besides the repositories themselves: the work trees
  // their configuration names (tests may commit, stash and switch branches
  // there), and what links inside them lead to.
  std::set<std::string> walked;
  for (auto& repo : r.repos) {
    repo.work_tree = TRY_WRAP(configuredWorkTree(ctx, repo), "find work trees");
    for (const std::string* dir : {&repo.git_dir, &repo.common_dir}) {
      if (!walked.insert(*dir).second) continue;
      TRY_WRAP(findPartLinks(*dir, r.part_links), "find repositories");
    }
  }
  std::sort(r.part_links.begin(), r.part_links.end());
  r.part_links.erase(std::unique(r.part_links.begin(), r.part_links.end()), r.part_links.end());
  return r;
}

namespace {
std::atomic<int64_t> g_folders_kept_ns{
    std::chrono::duration_cast<std::chrono::nanoseconds>(kGitFoldersKeptFor).count()};
}  // namespace

void SetGitFoldersKeptFor(std::chrono::nanoseconds d) { g_folders_kept_ns.store(d.count()); }

core::Status Store::KnowGitFolders(const core::ContextPtr& ctx) const {
  const std::string tree = core::RealOrCleanPath(repo_root_);
  if (core::GitFoldersKnownWithin(tree, std::chrono::nanoseconds(g_folders_kept_ns.load()))) {
    return {};
  }
  bool timed_out = false;
  std::vector<std::string> paths;
  auto r = reach(ctx, true, &timed_out);
  if (!r) {
    // The root's own repository at least: git writes there from it.
    auto loc = locate(ctx, true, &timed_out);
    if (loc && *loc) {
      paths = {(*loc)->git_dir, (*loc)->common_dir, core::JoinPath((*loc)->top, ".git")};
      core::KnowGitFolders(tree, core::GitFoldersAt(paths), /*replace=*/false);
    }
    return core::Fail(r.error().Wrap("find the git folders"));
  }
  std::set<std::string> walked;
  for (const auto& repo : r->repos) {
    paths.push_back(repo.git_dir);
    paths.push_back(repo.common_dir);
    if (!repo.dot_git.empty()) paths.push_back(repo.dot_git);
    for (const std::string* dir : {&repo.git_dir, &repo.common_dir}) {
      if (!walked.insert(*dir).second) continue;
      // What a link inside the repository leads to is written as its part:
      // a folder (objects, refs, hooks kept elsewhere) or a file (its
      // configuration kept elsewhere); a broken one leads nowhere yet.
      auto st =
          eachLinkOf(*dir, {"lfs", "annex"}, [&](const std::string& link, const std::string&) {
            if (auto to = core::RealPath(link)) paths.push_back(std::move(*to));
          });
      if (!st) return core::Fail(st.error().Wrap("find the git folders"));
    }
  }
  paths.insert(paths.end(), r->module_links.begin(), r->module_links.end());
  core::KnowGitFolders(tree, core::GitFoldersAt(paths));
  return {};
}

}  // namespace gitstore
