// The git that every program started for a folder not trusted finds first
// on its PATH (the terminal's shell, commands and their wrappers, tests,
// agent tools): for a git that works in a repository of the folder, it
// reads the configuration of the repositories the run may enter and
// refuses a write through a repository git may not write through, exactly
// as the program's own git runs do, then starts the real git found on the
// rest of PATH with the guard's settings on top. Whatever starts git (sh -c,
// env, timeout, make, a test script), it is this one: the guard depends on
// no command name. It reads the configuration as it is at each call (what
// it learned is kept in the shared folder while the files stay as they
// were); a git that works only in repositories the folder's code made
// elsewhere (a test's temporary folder) runs as it is.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace gitstore {
namespace {

std::mutex g_dir_mu;
std::string g_dir;  // set by tests

// git's own options in front of the subcommand (git.c), and whether each
// takes the next argument.
enum class Opt { kNone, kFlag, kWithArg };
Opt GlobalOption(std::string_view a) {
  for (std::string_view with :
       {"-C", "-c", "--git-dir", "--work-tree", "--namespace", "--super-prefix", "--config-env"}) {
    if (a == with) return Opt::kWithArg;
  }
  for (std::string_view flag :
       {"-p", "--paginate", "-P", "--no-pager", "--no-replace-objects", "--bare",
        "--literal-pathspecs", "--no-literal-pathspecs", "--glob-pathspecs", "--noglob-pathspecs",
        "--icase-pathspecs", "--no-optional-locks", "--exec-path"}) {
    if (a == flag) return Opt::kFlag;
  }
  for (std::string_view joined : {"--git-dir=", "--work-tree=", "--namespace=", "--super-prefix=",
                                  "--config-env=", "--exec-path=", "--list-cmds="}) {
    if (a.starts_with(joined)) return Opt::kFlag;
  }
  return Opt::kNone;
}

// Subcommands that write nothing of a repository, given no write option:
// git may run them in a repository it may not write through. (With a
// refusal in place they run without optional locks: a status or diff would
// otherwise write the refreshed index, through a link too.)
bool ReadsOnly(const std::vector<std::string>& args) {
  if (args.empty()) return true;  // git's usage
  const std::string& sub = args[0];
  for (std::string_view reads :
       {"status",       "diff",      "log",          "show",       "ls-files",   "ls-tree",
        "cat-file",     "rev-parse", "check-ignore", "check-attr", "blame",      "grep",
        "shortlog",     "describe",  "rev-list",     "diff-files", "diff-index", "diff-tree",
        "for-each-ref", "show-ref",  "name-rev",     "merge-base", "help",       "version",
        "--version",    "--help",    "whatchanged",  "cherry",     "ls-remote",  "var",
        "count-objects"}) {
    if (sub == reads) return true;
  }
  if (sub == "config") {
    // Listing or getting; anything else (setting, unsetting, editing)
    // writes the configuration file, through a link too.
    bool reads = false;
    for (size_t i = 1; i < args.size(); ++i) {
      std::string_view a = args[i];
      if (a == "-l" || a == "--list" || a.starts_with("--get")) reads = true;
      if (a == "-e" || a == "--edit" || a == "--add" || a.starts_with("--unset") ||
          a == "--replace-all" || a == "--rename-section" || a == "--remove-section") {
        return false;
      }
    }
    return reads;
  }
  return false;
}

// Whether `entry/git` is this very program.
bool IsSelf(const std::string& entry, const struct stat& self) {
  struct stat st;
  return ::stat(core::JoinPath(entry, "git").c_str(), &st) == 0 && st.st_dev == self.st_dev &&
         st.st_ino == self.st_ino;
}

int Refuse(const std::string& why) {
  std::fprintf(stderr, "git: %s\n", why.c_str());
  return 128;
}

// Adds a line to the notes file of the run the guard is for, if there is
// one: made by the program beforehand, appended to, never followed.
void Note(std::string_view kind, std::string_view text) {
  const std::string path = core::Getenv(std::string(kGitGuardNotesVar));
  if (path.empty()) return;
  core::Fd fd(::open(path.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st;
  if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    return;
  }
  std::string line = std::string(kind) + "\t" + std::string(text) + "\n";
  (void)core::WriteAll(fd.get(), line, path);
}

// Whether a local path or file:// address names a folder on this machine,
// and which: git takes an address with no "://" and no ":" before its
// first "/" as a path.
std::optional<std::string> LocalPath(std::string_view address, const std::string& dir) {
  if (address.starts_with("file://")) {
    address.remove_prefix(7);
  } else if (address.find("://") != std::string_view::npos) {
    return std::nullopt;
  } else {
    size_t colon = address.find(':');
    if (colon != std::string_view::npos &&
        address.substr(0, colon).find('/') == std::string_view::npos) {
      return std::nullopt;  // host:path
    }
  }
  if (address.empty()) return std::nullopt;
  std::string path(address);
  return core::RealOrCleanPath(core::IsAbsPath(path) ? path : core::JoinPath(dir, path));
}

// The folders a clone reads from and writes to, from its arguments: its
// source when it is on this machine, its destination, the repositories it
// borrows from and where it puts its repository; nullopt when an option
// this list does not know may hide which.
std::optional<std::vector<std::string>> ClonePlaces(const std::vector<std::string>& command,
                                                    const std::string& dir) {
  static constexpr std::string_view kWithArg[] = {"-o",
                                                  "--origin",
                                                  "-b",
                                                  "--branch",
                                                  "-u",
                                                  "--upload-pack",
                                                  "-c",
                                                  "--config",
                                                  "-j",
                                                  "--jobs",
                                                  "--depth",
                                                  "--shallow-since",
                                                  "--filter",
                                                  "--shallow-exclude",
                                                  "--template",
                                                  "--server-option",
                                                  "--bundle-uri",
                                                  "--reference",
                                                  "--reference-if-able",
                                                  "--separate-git-dir"};
  static constexpr std::string_view kBorrow[] = {"--reference", "--reference-if-able",
                                                 "--separate-git-dir"};
  static constexpr std::string_view kFlags[] = {"-l",
                                                "--local",
                                                "--no-local",
                                                "--no-hardlinks",
                                                "-s",
                                                "--shared",
                                                "--dissociate",
                                                "-q",
                                                "--quiet",
                                                "-v",
                                                "--verbose",
                                                "--progress",
                                                "--no-progress",
                                                "-n",
                                                "--no-checkout",
                                                "--bare",
                                                "--mirror",
                                                "--single-branch",
                                                "--no-single-branch",
                                                "--tags",
                                                "--no-tags",
                                                "--recurse-submodules",
                                                "--recursive",
                                                "--shallow-submodules",
                                                "--no-shallow-submodules",
                                                "--remote-submodules",
                                                "--no-remote-submodules",
                                                "--sparse",
                                                "--also-filter-submodules",
                                                "--reject-shallow",
                                                "--no-reject-shallow"};
  std::vector<std::string> places, positional;
  auto in = [](std::string_view a, const auto& list) {
    return std::find(std::begin(list), std::end(list), a) != std::end(list);
  };
  auto path = [&](const std::string& p) {
    return core::RealOrCleanPath(core::IsAbsPath(p) ? p : core::JoinPath(dir, p));
  };
  bool options = true;
  for (size_t i = 1; i < command.size(); ++i) {
    const std::string& a = command[i];
    if (!options || a == "-" || !a.starts_with("-")) {
      positional.push_back(a);
      continue;
    }
    if (a == "--") {
      options = false;
      continue;
    }
    if (in(a, kFlags)) continue;
    if (in(a, kWithArg)) {
      if (i + 1 >= command.size()) return std::nullopt;
      if (in(a, kBorrow)) places.push_back(path(command[i + 1]));
      ++i;
      continue;
    }
    size_t eq = a.find('=');
    if (a.starts_with("--") && eq != std::string::npos) {
      std::string_view name = std::string_view(a).substr(0, eq);
      if (in(name, kBorrow)) {
        places.push_back(path(a.substr(eq + 1)));
        continue;
      }
      if (in(name, kWithArg) || name == "--recurse-submodules") continue;
      return std::nullopt;
    }
    // A short option with its value joined ("-bmain").
    if (a.size() > 2 && !a.starts_with("--") && in(a.substr(0, 2), kWithArg)) continue;
    return std::nullopt;
  }
  if (positional.empty() || positional.size() > 2) return std::nullopt;
  auto source = LocalPath(positional[0], dir);
  if (source) places.push_back(*source);
  if (positional.size() == 2) {
    places.push_back(path(positional[1]));
  } else {
    // Named after the source, in the working folder.
    std::string name = core::BaseName(core::CleanPath(positional[0]));
    if (name.ends_with(".git")) name.resize(name.size() - 4);
    places.push_back(path(name.empty() ? "." : name));
  }
  return places;
}

// Whether this git works in a repository of the folder (or may): then it
// is guarded. A git working in the folder is; elsewhere, one whose
// repository is one git may enter from the folder; a clone by where it
// reads and writes, wherever it is started (it reads no repository it is
// started in).
core::Result<bool> WorksInFolder(const core::ContextPtr& ctx, const std::string& folder,
                                 const GitInvocation& inv) {
  const Store of_folder(folder, false);
  const std::string real_folder = core::RealOrCleanPath(folder);
  auto touches = [&](const std::string& place) -> core::Result<bool> {
    if (core::PathWithin(place, real_folder)) return true;
    // The repository that holds it, where there is one.
    for (std::string dir = place; !dir.empty(); dir = core::DirName(dir)) {
      if (core::IsDir(dir)) {
        auto repo = enclosingRepository(core::RealOrCleanPath(dir));
        return repo ? of_folder.Reaches(ctx, *repo) : core::Result<bool>(false);
      }
      if (dir == "/") break;
    }
    return false;
  };
  const bool named = inv.names_repository || core::LookupEnv("GIT_DIR") ||
                     core::LookupEnv("GIT_WORK_TREE") || core::LookupEnv("GIT_COMMON_DIR");
  if (!named && !inv.command.empty() && inv.command[0] == "clone") {
    auto places = ClonePlaces(inv.command, inv.dir);
    if (!places) return true;
    for (const auto& place : *places) {
      if (TRY(touches(place))) return true;
    }
    return false;
  }
  if (core::PathWithin(core::RealOrCleanPath(inv.dir), real_folder)) return true;
  // A repository named by option is taken as the folder's.
  if (inv.names_repository) return true;
  if (named) {
    // As git finds it here, with the variables that name it.
    auto loc = Store(inv.dir, false).Locate(ctx);
    if (!loc) return true;
    if (!*loc) return false;
    return of_folder.Reaches(ctx, {.git_dir = core::RealOrCleanPath((*loc)->git_dir),
                                   .common_dir = core::RealOrCleanPath((*loc)->common_dir)});
  }
  return touches(core::RealOrCleanPath(inv.dir));
}

}  // namespace

GitInvocation parseGitInvocation(const std::vector<std::string>& args, const std::string& cwd) {
  GitInvocation inv;
  inv.dir = cwd;
  size_t i = 0;
  for (; i < args.size(); ++i) {
    const std::string& a = args[i];
    Opt o = GlobalOption(a);
    if (o == Opt::kNone) {
      if (a.starts_with("-") && a != "--version" && a != "--help" && a != "-v" && a != "-h") {
        inv.unknown_option = true;
      }
      break;
    }
    if (a.starts_with("--git-dir") || a.starts_with("--work-tree")) inv.names_repository = true;
    if (o == Opt::kWithArg) {
      if (i + 1 >= args.size()) {
        inv.unknown_option = true;
        ++i;
        break;
      }
      // -C names the folder git works from; an empty one is no change.
      if (a == "-C" && !args[i + 1].empty()) {
        inv.dir = core::IsAbsPath(args[i + 1]) ? args[i + 1] : core::JoinPath(inv.dir, args[i + 1]);
      }
      ++i;
    }
  }
  inv.command.assign(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end());
  inv.reads_only = !inv.unknown_option && ReadsOnly(inv.command);
  inv.dir = core::CleanPath(inv.dir);
  return inv;
}

std::string GitGuardDir() {
  {
    std::lock_guard lock(g_dir_mu);
    if (!g_dir.empty()) return g_dir;
  }
  // Beside the program; a test program finds it in the build tree the test
  // runner names.
  if (auto self = core::RealPath("/proc/self/exe")) {
    std::string beside = core::JoinPath(core::DirName(*self), kGitGuardFolder);
    if (core::PathExists(core::JoinPath(beside, "git"))) return beside;
  }
  if (std::string build = core::Getenv("QD_TEST_BINARY_DIR"); !build.empty()) {
    return core::JoinPath(build,
                          std::string("cmd/quendal-desktop/") + std::string(kGitGuardFolder));
  }
  return "";
}

void SetGitGuardDir(std::string dir) {
  std::lock_guard lock(g_dir_mu);
  g_dir = std::move(dir);
}

int GitGuardMain(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  // The real git: the first on PATH that is not this program.
  const std::string path = core::Getenv("PATH");
  struct stat self;
  if (::stat("/proc/self/exe", &self) != 0) return Refuse("cannot find itself");
  std::vector<std::string> rest;
  for (const auto& entry : core::Split(path, ":")) {
    if (!entry.empty() && !IsSelf(entry, self)) rest.push_back(entry);
  }
  const std::string rest_path = core::Join(rest, ":");
  auto real = process::LookPath("git", rest_path);
  if (!real) return Refuse(real.error().message());
  // Its own readings run the real git.
  core::Setenv("PATH", rest_path);
  // Settings a program was started with stand for the configuration as it
  // was then; what follows reads it as it is now.
  DropMarkedSettings();

  std::vector<std::string> env;
  const std::string folder = core::Getenv(std::string(kGitGuardFolderVar));
  if (!folder.empty()) {
    char cwd_buf[4096];
    const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : folder;
    GitInvocation inv = parseGitInvocation(args, cwd);
    const core::ContextPtr ctx = core::Context::Background();
    auto guard = WorksInFolder(ctx, folder, inv);
    if (!guard) return Refuse(guard.error().message());
    if (*guard) {
      const Store here(inv.dir, false);
      auto refusals = here.WriteRefusals(ctx);
      if (!refusals) return Refuse(refusals.error().message());
      if (!refusals->empty() && !inv.reads_only) {
        std::vector<std::string> sentences;
        for (const auto& w : *refusals) sentences.push_back(w.Sentence());
        const std::string said = core::Join(sentences, " ");
        Note("refused", said);
        std::fprintf(stderr, "%s\n", said.c_str());
        return 128;
      }
      auto g = here.ProgramGuardFor(ctx);
      if (!g) return Refuse(g.error().message());
      if (!g->left_out.empty()) Note("left out", core::Join(g->left_out, " "));
      if (!refusals->empty()) {
        // A reading writes nothing: no refreshed index, through a link or not.
        g->settings.emplace_back("diff.autoRefreshIndex", "false");
        g->env.push_back("GIT_OPTIONAL_LOCKS=0");
      }
      env = g->Environment();
    }
  }
  // git and what it starts find this guard first again (PATH as it came).
  env.push_back("PATH=" + path);
  std::vector<std::string> full = core::EnvironWith(env);
  std::vector<char*> cargv, cenv;
  std::string zero = "git";
  cargv.push_back(zero.data());
  for (auto& a : args) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  for (auto& e : full) cenv.push_back(e.data());
  cenv.push_back(nullptr);
  ::execve(real->c_str(), cargv.data(), cenv.data());
  return Refuse(fmt::format("exec {}: {}", *real, std::strerror(errno)));
}

}  // namespace gitstore
