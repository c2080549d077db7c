// The full guard: what the guard's git (guardcall.cc) starts where no
// decision kept for a call like this one holds. It decides by the
// repositories the git enters: the one git finds from the folder it works
// in, the one --git-dir or GIT_DIR names, a clone's source, the repository
// the other end of a push or fetch serves (git starts that end through its
// exec path or a shell; the exec guard, preloaded, brings it here too, as
// it does every git a git starts). A git that enters a repository of the
// folder that its command did not make is guarded: it reads the
// configuration of the repositories it enters and refuses a write through
// a repository git may not write through, exactly as the program's own git
// runs do, then starts the real git with the guard's settings on top;
// every other git (the repositories a test makes, wherever they lie) runs
// as it is. Whatever starts git (sh -c, env, timeout, make, a test script,
// a program naming git by its path), it comes here: the guard depends on
// no command name. The decision is kept with everything it was made from,
// so the next call like it costs a look at those files and nothing more.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <map>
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
  // As named: a path into the folder counts, wherever it leads.
  const std::string named =
      core::IsAbsPath(path) ? core::CleanPath(path) : core::JoinPath(dir, path);
  NoteDependency(named, 'f');
  return named;
}

// The repositories a clone reads: its source when it is on this machine,
// and those it borrows objects from, as the paths name them (the folder
// they are named from applied); nullopt when an option this list does not
// know may hide which. Where it puts its repository is new: the clone's
// own.
std::optional<std::vector<std::string>> CloneSources(const std::vector<std::string>& command,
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
  static constexpr std::string_view kBorrow[] = {"--reference", "--reference-if-able"};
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
  std::vector<std::string> sources, positional;
  auto in = [](std::string_view a, const auto& list) {
    return std::find(std::begin(list), std::end(list), a) != std::end(list);
  };
  auto path = [&](const std::string& p) {
    return core::IsAbsPath(p) ? core::CleanPath(p) : core::JoinPath(dir, p);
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
      if (in(a, kBorrow)) sources.push_back(path(command[i + 1]));
      ++i;
      continue;
    }
    size_t eq = a.find('=');
    if (a.starts_with("--") && eq != std::string::npos) {
      std::string_view name = std::string_view(a).substr(0, eq);
      if (in(name, kBorrow)) {
        sources.push_back(path(a.substr(eq + 1)));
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
  if (auto source = LocalPath(positional[0], dir)) sources.push_back(*source);
  return sources;
}

// What a call enters, and the paths it names them by.
struct Entering {
  std::vector<Repository> repos;
  // The paths the call was pointed at (a folder it works in, a repository
  // it names): one that lies in the folder, even through a link out of it,
  // makes what the call enters there the folder's.
  std::vector<std::string> places;
  // repos[0] is the repository git finds from the folder the call works in.
  bool from_dir = false;
};

Entering EnteredBy(const GitInvocation& inv) {
  Entering e;
  const std::string sub = inv.command.empty() ? "" : inv.command[0];
  auto named = [&](const std::string& p) {
    return core::IsAbsPath(p) ? core::CleanPath(p) : core::JoinPath(inv.dir, p);
  };
  // The other end of a push, fetch or remote archive: the repository its
  // last argument names, wherever it is started from.
  if (isServingCommand(sub)) {
    std::string path;
    for (size_t i = 1; i < inv.command.size(); ++i) {
      if (!inv.command[i].starts_with("-")) path = inv.command[i];
    }
    if (path.empty()) return e;
    e.places.push_back(named(path));
    if (auto repo = repositoryNamed(e.places.back(), true)) e.repos.push_back(std::move(*repo));
    return e;
  }
  const bool env_named = core::LookupEnv("GIT_DIR") || core::LookupEnv("GIT_WORK_TREE") ||
                         core::LookupEnv("GIT_COMMON_DIR");
  if (sub == "clone" && !env_named && !inv.names_repository) {
    if (auto sources = CloneSources(inv.command, inv.dir)) {
      for (const auto& source : *sources) {
        e.places.push_back(source);
        if (auto repo = repositoryNamed(source, true)) e.repos.push_back(std::move(*repo));
      }
      return e;
    }
  }
  e.places.push_back(inv.dir);
  if (!inv.work_tree.empty()) e.places.push_back(inv.work_tree);
  if (!inv.git_dir.empty()) {
    e.places.push_back(inv.git_dir);
    if (auto repo = repositoryNamed(inv.git_dir, false)) e.repos.push_back(std::move(*repo));
    return e;
  }
  for (const char* var : {"GIT_DIR", "GIT_WORK_TREE", "GIT_COMMON_DIR"}) {
    if (auto v = core::LookupEnv(var); v && !v->empty()) e.places.push_back(named(*v));
  }
  // The repository GIT_DIR names (a work tree git works on may lie
  // anywhere, the folder the call works from outside it), with the common
  // part GIT_COMMON_DIR names.
  if (auto dir = core::LookupEnv("GIT_DIR"); dir && !dir->empty()) {
    if (auto repo = repositoryNamed(named(*dir), false)) {
      if (auto common = core::LookupEnv("GIT_COMMON_DIR"); common && !common->empty()) {
        NoteDependency(named(*common), 'f');
        repo->common_dir = core::RealOrCleanPath(named(*common));
      }
      e.repos.push_back(std::move(*repo));
    }
    return e;
  }
  if (auto repo = enclosingRepository(core::RealOrCleanPath(inv.dir))) {
    e.repos.push_back(std::move(*repo));
    e.from_dir = true;
  }
  return e;
}

// When a repository was made: the earlier of its folder's and its common
// part's birth; -1 where the file system does not tell, or where the
// folder's repositories at the command's start (kGitGuardKnownVar) name
// either by its inode number.
int64_t MadeAt(const Repository& repo) {
  const std::vector<std::string> known = core::Fields(core::Getenv(std::string(kGitGuardKnownVar)));
  for (const std::string* dir : {&repo.git_dir, &repo.common_dir}) {
    struct stat st;
    if (::stat(dir->c_str(), &st) != 0 ||
        std::find(known.begin(), known.end(), std::to_string(st.st_ino)) != known.end()) {
      return -1;
    }
  }
  const int64_t dir = BirthNs(repo.git_dir), common = BirthNs(repo.common_dir);
  if (dir < 0 || common < 0) return -1;
  return std::min(dir, common);
}

// The decision for a call of a folder's program.
core::Result<GuardDecision> Decide(const core::ContextPtr& ctx, const std::string& folder,
                                   const GitInvocation& inv) {
  GuardDecision d;
  const Entering e = EnteredBy(inv);
  const std::string clean_folder = core::CleanPath(folder);
  const std::string real_folder = core::RealOrCleanPath(folder);
  const bool through = std::any_of(e.places.begin(), e.places.end(), [&](const std::string& p) {
    return core::PathWithin(core::CleanPath(p), clean_folder) ||
           core::PathWithin(core::RealOrCleanPath(p), real_folder);
  });
  const Store of_folder(folder, false);
  const int64_t since = CommandStartFromEnv();
  std::vector<Repository> guarded;
  for (const Repository& repo : e.repos) {
    // One the command made during its run, wherever it lies, is its own.
    const int64_t made = MadeAt(repo);
    if (made >= 0 && made >= since) {
      d.since_at_most = std::min(d.since_at_most, made);
      continue;
    }
    if (made >= 0) d.since_above = std::max(d.since_above, made);
    if (through || TRY(of_folder.Reaches(ctx, repo))) guarded.push_back(repo);
  }
  if (guarded.empty()) return d;
  auto refusals = TRY(Store::WriteRefusalsOf(ctx, guarded, folder));
  if (!refusals.empty() && !inv.reads_only) {
    std::vector<std::string> sentences;
    for (const auto& w : refusals) sentences.push_back(w.Sentence());
    d.action = 'r';
    d.refusal = core::Join(sentences, " ");
    return d;
  }
  auto read = e.from_dir && guarded.size() == e.repos.size()
                  ? Store(inv.dir, false).GuardEnteringFromRoot(ctx)
                  : Store::GuardEntering(ctx, guarded);
  if (!read && read.error().Is(kErrConfigRefused)) {
    // git cannot read that configuration either: it stops at it and says
    // why in its own words, having run nothing of it.
    NoteUnkept();
    return GuardDecision{};
  }
  RepoConfigGuard g = TRY(std::move(read));
  if (!refusals.empty()) {
    // A reading writes nothing: no refreshed index, through a link or not.
    g.settings.emplace_back("diff.autoRefreshIndex", "false");
    g.env.push_back("GIT_OPTIONAL_LOCKS=0");
  }
  d.action = 'g';
  d.env = g.Environment();
  d.left_out = core::Join(g.left_out, " ");
  d.hooks = core::Join(g.hooks_left_out, " ");
  return d;
}

// The files that are git on `path` (every `git` there but the guard's, and
// the git of each one's exec path, which its dashed commands lead to), by
// identity, "dev:ino" apart by spaces. Each git's exec path is asked once
// per process while the file stays the same.
std::string RealGitIds(const std::string& path, const std::string& guard_dir) {
  static std::mutex mu;
  static auto* exec_paths = new std::map<std::string, std::pair<CallStamp, std::string>>;
  struct stat guard {};
  const bool have_guard = ::stat(core::JoinPath(guard_dir, "git").c_str(), &guard) == 0;
  std::vector<std::string> ids;
  auto add = [&](const std::string& file) {
    struct stat st;
    if (::stat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode) ||
        (have_guard && st.st_dev == guard.st_dev && st.st_ino == guard.st_ino)) {
      return false;
    }
    // A script named git (a wrapper) starts git itself, which is met then.
    char head[2] = {};
    if (core::Fd fd(::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        fd && ::read(fd.get(), head, 2) == 2 && head[0] == '#' && head[1] == '!') {
      return false;
    }
    std::string id =
        fmt::format("{}:{}", static_cast<uint64_t>(st.st_dev), static_cast<uint64_t>(st.st_ino));
    if (std::find(ids.begin(), ids.end(), id) == ids.end()) ids.push_back(std::move(id));
    return true;
  };
  for (const auto& entry : core::Split(path, ":")) {
    if (entry.empty()) continue;
    const std::string git = core::JoinPath(entry, "git");
    if (!add(git) || ::access(git.c_str(), X_OK) != 0) continue;
    const CallStamp now = StampForCall(git, 'f');
    std::string exec_path;
    {
      std::lock_guard l(mu);
      if (auto it = exec_paths->find(git); it != exec_paths->end() && it->second.first == now) {
        exec_path = it->second.second;
      }
    }
    if (exec_path.empty()) {
      process::Spec spec;
      spec.path = git;
      spec.argv = {"git", "--exec-path"};
      spec.env = core::EnvironWith({});
      auto got = process::RunCapture(core::Context::Background(), spec);
      if (!got || got->exit_code != 0) continue;
      exec_path = core::TrimSpaceCopy(got->stdout_data);
      std::lock_guard l(mu);
      (*exec_paths)[git] = {now, exec_path};
    }
    if (!exec_path.empty()) add(core::JoinPath(exec_path, "git"));
  }
  return core::Join(ids, " ");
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

std::string KnownRepositories(const Reach& reach) {
  std::vector<std::string> out;
  for (const auto& repo : reach.repos) {
    for (const std::string* dir : {&repo.git_dir, &repo.common_dir}) {
      struct stat st;
      if (::stat(dir->c_str(), &st) != 0) continue;
      std::string ino = std::to_string(st.st_ino);
      if (std::find(out.begin(), out.end(), ino) == out.end()) out.push_back(std::move(ino));
    }
  }
  return core::Join(out, " ");
}

std::vector<std::string> ExecGuardEnv(const std::string& folder,
                                      const std::vector<std::string>& env) {
  const std::string dir = GitGuardDir();
  if (dir.empty() || !core::IsRegularFile(core::JoinPath(dir, kExecGuardName)) ||
      ::access(core::JoinPath(dir, "git").c_str(), X_OK) != 0) {
    return {};
  }
  // The last value `env` gives a variable, else ours.
  auto value = [&](std::string_view name) -> std::optional<std::string> {
    const std::string prefix = std::string(name) + "=";
    for (auto it = env.rbegin(); it != env.rend(); ++it) {
      if (it->starts_with(prefix)) return it->substr(prefix.size());
    }
    return core::LookupEnv(std::string(name));
  };
  const std::string ids = RealGitIds(value("PATH").value_or(""), dir);
  if (ids.empty()) return {};
  std::vector<std::string> out = {
      std::string(kGitGuardFolderVar) + "=" + folder,
      std::string(kGitGuardPathVar) + "=" + dir,
      std::string(kGitRealVar) + "=" + ids,
  };
  if (std::string cache = SharedCacheDir(); !cache.empty()) {
    out.push_back(std::string(kGitCacheVar) + "=" + cache);
  }
  for (auto& e : PreloadEntries(dir, value("LD_PRELOAD"), value("ASAN_OPTIONS"))) {
    out.push_back(std::move(e));
  }
  return out;
}

int GitGuardMain(const std::vector<std::string>& argv) {
  std::vector<std::string> args(argv.begin() + (argv.empty() ? 0 : 1), argv.end());
  const std::string path = core::Getenv("PATH");
  auto git = GitStartedFor(argv.empty() ? "" : argv[0], path);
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
  const GitInvocation inv = parseGitInvocation(CommandLineOf(*git, args), cwd);
  // A folder git cannot enter: git says so in its own words.
  if (!core::IsDir(inv.dir)) return CarryOut(GuardDecision{}, *git, path, args);
  const std::string key = CallKey(folder, inv, git->git, ReadingEnvironment(core::Environ()));
  const core::ContextPtr ctx = core::Context::Background();
  RecordCall record;
  // The folder and the one the call works from, as the paths lead now.
  NoteDependency(folder, 'f');
  NoteDependency(inv.dir, 'f');
  // Its own readings are no git of the folder's: a git they start (through
  // a wrapper on PATH) must not come back here.
  const std::string folder_var(kGitGuardFolderVar);
  core::Unsetenv(folder_var);
  auto d = Decide(ctx, folder, inv);
  core::Setenv(folder_var, folder);
  if (!d) return Refuse(d.error().message());
  if (std::string cache = SharedCacheDir(); !cache.empty() && record.Keepable()) {
    d->watched = record.Stamps();
    StoreDecision(cache, key, *d);
  }
  return CarryOut(*d, *git, path, args);
}

}  // namespace gitstore
