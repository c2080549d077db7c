// The full guard: what the guard's git (guardcall.cc) starts where no
// decision kept for a call like this one holds. For a git that works in a
// repository of the folder it reads the configuration of the repositories
// the run may enter and refuses a write through a repository git may not
// write through, exactly as the program's own git runs do, then starts the
// real git found on the rest of PATH with the guard's settings on top; a git
// that works only in repositories the folder's code made elsewhere (a
// test's temporary folder) runs as it is. Whatever starts git (sh -c, env,
// timeout, make, a test script), it comes here: the guard depends on no
// command name. The decision is kept with everything it was made from, so
// the next call like it costs a look at those files and nothing more.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace gitstore {
namespace {

std::mutex g_dir_mu;
std::string g_dir;  // set by tests

int Refuse(const std::string& why) {
  std::fprintf(stderr, "git: %s\n", why.c_str());
  return 128;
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
  const std::string named = core::IsAbsPath(path) ? path : core::JoinPath(dir, path);
  NoteDependency(named, 'f');
  return core::RealOrCleanPath(named);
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
  // Where a path leads now: the decision depends on what is there.
  auto path = [&](const std::string& p) {
    const std::string named = core::IsAbsPath(p) ? p : core::JoinPath(dir, p);
    NoteDependency(named, 'f');
    return core::RealOrCleanPath(named);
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
      NoteDependency(dir, 'f');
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
  const std::string path = core::Getenv("PATH");
  auto git = FindRealGit(path);
  if (!git) return Refuse("exec: \"git\": executable file not found in $PATH");
  // Its own readings run the real git.
  core::Setenv("PATH", git->rest_path);
  // Settings a program was started with stand for the configuration as it
  // was then; what follows reads it as it is now.
  DropMarkedSettings();
  const std::string folder = core::Getenv(std::string(kGitGuardFolderVar));
  if (folder.empty()) return CarryOut(GuardDecision{}, *git, path, args);

  char cwd_buf[4096];
  const std::string cwd = ::getcwd(cwd_buf, sizeof cwd_buf) ? cwd_buf : folder;
  const GitInvocation inv = parseGitInvocation(args, cwd);
  const std::string key = CallKey(folder, inv, git->git, ReadingEnvironment(core::Environ()));
  const core::ContextPtr ctx = core::Context::Background();
  GuardDecision d;
  RecordCall record;
  // The folder and the one the call works from, as the paths lead now.
  NoteDependency(folder, 'f');
  NoteDependency(inv.dir, 'f');
  auto guard = WorksInFolder(ctx, folder, inv);
  if (!guard) return Refuse(guard.error().message());
  if (*guard) {
    const Store here(inv.dir, false);
    auto refusals = here.WriteRefusals(ctx);
    if (!refusals) return Refuse(refusals.error().message());
    if (!refusals->empty() && !inv.reads_only) {
      std::vector<std::string> sentences;
      for (const auto& w : *refusals) sentences.push_back(w.Sentence());
      d.action = 'r';
      d.refusal = core::Join(sentences, " ");
    } else {
      auto g = here.ProgramGuardFor(ctx);
      if (!g) return Refuse(g.error().message());
      if (!refusals->empty()) {
        // A reading writes nothing: no refreshed index, through a link or not.
        g->settings.emplace_back("diff.autoRefreshIndex", "false");
        g->env.push_back("GIT_OPTIONAL_LOCKS=0");
      }
      d.action = 'g';
      d.env = g->Environment();
      d.left_out = core::Join(g->left_out, " ");
    }
  }
  if (std::string cache = SharedCacheDir(); !cache.empty() && record.Keepable()) {
    d.watched = record.Stamps();
    StoreDecision(cache, key, d);
  }
  return CarryOut(d, *git, path, args);
}

}  // namespace gitstore
