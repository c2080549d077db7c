// The git that every program started for a folder not trusted finds first
// on its PATH (the terminal's shell, commands and their wrappers, tests,
// agent tools): it reads the configuration of the repositories the run may
// enter and refuses a write through a repository git may not write through,
// exactly as the program's own git runs do, then starts the real git found
// on the rest of PATH with the guard's settings on top. Whatever starts git
// (sh -c, env, timeout, make, a test script), it is this one: the guard
// depends on no command name.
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

  std::vector<std::string> env;
  const std::string folder = core::Getenv(std::string(kGitGuardFolderVar));
  if (!folder.empty()) {
    char cwd_buf[4096];
    const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : folder;
    GitInvocation inv = parseGitInvocation(args, cwd);
    const core::ContextPtr ctx = core::Context::Background();
    const Store here(inv.dir, false);
    // Outside the folder, a git that enters no repository reads no
    // repository's configuration (the user's own is the user's).
    const std::string real_folder = core::RealOrCleanPath(folder);
    const bool inside = core::PathWithin(core::RealOrCleanPath(inv.dir), real_folder);
    bool guard = inside;
    if (!guard) {
      auto loc = here.Locate(ctx);
      guard = !loc || loc->has_value();
    }
    if (guard) {
      auto refusals = here.WriteRefusals(ctx);
      if (!refusals) return Refuse(refusals.error().message());
      if (!refusals->empty()) {
        if (!inv.reads_only) {
          std::vector<std::string> sentences;
          for (const auto& w : *refusals) sentences.push_back(w.Sentence());
          return Refuse(core::Join(sentences, " "));
        }
      }
      auto g = here.ProgramGuardFor(ctx);
      if (!g) return Refuse(g.error().message());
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
