/*
 * Scans a workspace folder and derives a deploy plan from the files it finds, without running any
 * of them. Analyze has walk fill a ScanState with marker files, Dockerfiles, compose files and env
 * files, then adjusts the markers so that each one left stands for an application. For each of
 * these it settles the Dockerfile, port, run options and warnings, in that order, since the later
 * steps read the earlier ones. Services, variable names and notes are added last. The helpers
 * reopen files through the workspace root and a relative path, where "" means the root itself.
 */
#include "internal/quendaldesktop/deployments/scan.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <map>
#include <set>

#include "internal/quendaldesktop/deployments/runtime.h"
#include "internal/quendaldesktop/deployments/scan_files.h"
#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {
namespace {

// Matched against a folder's bare name at any depth. As "build" is among them, the walk does not
// reach build/package, and indexBuildPackageDockerfiles looks there on its own.
const std::set<std::string, std::less<>> scanSkipDirs = {
    ".git",        "node_modules", "vendor", "dist",  "build",  ".quendal", "target",
    "__pycache__", ".tmp-models",  ".cache", ".next", ".turbo", "coverage", ".output"};

// Matched against the elements of a finished path, which may also come from the model's reply by
// way of mergeAIDeployPlan. "build" is not in this list.
constexpr std::string_view kBuildOutputElements[] = {"dist",    ".next",    ".turbo",      "vendor",
                                                     ".output", "coverage", "node_modules"};

// In order of preference: the first one present in an app's folder is used.
constexpr std::string_view kBuildPackageDockerfiles[] = {
    "Dockerfile", "Dockerfile.web", "Dockerfile.monolith", "Dockerfile.backend"};

constexpr size_t kMaxEnvKeys = 25;

struct ServicePattern {
  std::string_view substring, service, version;
};
// The substring is looked for in the lower-cased text of a compose file, so it has to be lower
// case itself. Two rows may lead to the same service, as the postgres ones do.
constexpr ServicePattern kComposeServices[] = {
    {"postgres", "postgres", "16"},
    {"postgresql", "postgres", "16"},
    {"mysql", "mysql", "8"},
    {"mariadb", "mariadb", "11"},
    {"mongodb", "mongodb", "7"},
    {"redis", "redis", "7"},
    {"rabbitmq", "rabbitmq", "3"},
    {"kafka", "kafka", "3"},
    {"elasticsearch", "elasticsearch", "8"},
    {"minio", "minio", "latest"},
};

// What the walk collected.
struct ScanState {
  // Paths and folders below are relative to this one, with "" as the root's folder.
  std::string workspace;
  std::map<std::string, std::string> markers;      // folder -> language
  std::map<std::string, std::string> dockerfiles;  // path -> folder
  std::vector<std::string> compose, package_jsons, go_mods, env_files;
  std::map<std::string, std::string> build_package;  // app name -> Dockerfile path
  std::map<std::string, std::string> services;       // name -> version
};

// Counts path elements: "" is 0, "cmd" is 1 and "cmd/api" is 2.
int depthOf(std::string_view rel) {
  if (rel.empty()) return 0;
  return static_cast<int>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

std::string lastElement(std::string_view p) {
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// "deploy/dev/app.yml" gives "deploy/dev"; a name at the root gives "".
std::string folderOf(std::string_view rel_path) {
  size_t slash = rel_path.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel_path.substr(0, slash));
}

void setIfEmpty(std::map<std::string, std::string>& m, const std::string& k, std::string_view v) {
  if (m.find(k) == m.end() || m[k].empty()) m[k] = std::string(v);
}

// Go and Node.js overwrite a folder's language while Python and Rust fill it only when unset.
// Names arrive in byte order, so a folder with both go.mod and package.json ends as Node.js, and
// one with go.mod and Pipfile ends as Go. Of Cargo.toml and requirements.txt the first comes
// earlier and Rust stays.
void recordFile(ScanState& s, const std::string& folder, const std::string& name) {
  const std::string path = joinRel(folder, name);
  if (name == "go.mod") {
    s.markers[folder] = "Go";
    s.go_mods.push_back(path);
  } else if (name == "package.json") {
    if (shouldSkipAppDir(folder)) return;
    s.markers[folder] = "Node.js";
    s.package_jsons.push_back(path);
  } else if (name == "Pipfile" || name == "pyproject.toml" || name == "requirements.txt") {
    setIfEmpty(s.markers, folder, "Python");
  } else if (name == "Cargo.toml") {
    setIfEmpty(s.markers, folder, "Rust");
  } else if (name == "Dockerfile" || name.starts_with("Dockerfile.")) {
    // Variants such as Dockerfile.web are recorded too; dockerfileFor falls back on them.
    s.dockerfiles[path] = folder;
  } else if (name.starts_with("docker-compose") &&
             (name.ends_with(".yml") || name.ends_with(".yaml"))) {
    s.compose.push_back(path);
  } else if (name == ".env" || name.starts_with(".env.")) {
    s.env_files.push_back(path);
  }
}

// Depth first, each folder before its contents, names in byte order, links
// never followed: each level is opened below the one above it, and a git
// folder under any name is passed over as the reader judges it.
void walk(ScanState& s, const safepath::FolderReader& reader, int dir, const std::string& rel) {
  for (const auto& e : listDirAt(dir)) {
    if (e.dir) {
      if (scanSkipDirs.contains(e.name)) continue;
      std::string child = joinRel(rel, e.name);
      // Tested before the folder is opened, so nothing below the limit costs a read. Files in a
      // folder exactly at the limit are still recorded.
      if (depthOf(child) > scanMaxDepth) continue;
      auto sub = reader.OpenDirAt(dir, rel, e.name);
      // A folder that cannot be opened is left out and the scan goes on with the rest.
      if (!sub) continue;
      // The sub handle must outlive this call, as the deeper levels are opened relative to its
      // descriptor.
      walk(s, reader, sub->get(), child);
    } else {
      recordFile(s, rel, e.name);
    }
  }
}

int64_t defaultPortOf(std::string_view language) {
  if (language == "Python") return 8000;
  if (language == "Node.js") return 3000;
  return 8080;
}

// A Dockerfile in the folder: the one named exactly "Dockerfile", else the
// first variant in byte order.
std::string dockerfileFor(const ScanState& s, const std::string& folder) {
  std::string other;
  for (const auto& [path, dir] : s.dockerfiles) {
    if (dir != folder) continue;
    if (lastElement(path) == "Dockerfile") return path;
    if (other.empty()) other = path;
  }
  return other;
}

// Drops one leading "./" after trimming, so "./cmd/api" and "cmd/api" give the same result.
std::string stripDotSlash(std::string_view f) {
  std::string_view t = core::TrimSpace(f);
  if (t.starts_with("./")) t.remove_prefix(2);
  return std::string(t);
}

// Names under which build/package may hold the folder's Dockerfile, best guess first.
// "apps/shop/api" gives "api" and then "shop"; "cmd/tools/sync" gives "sync" and then
// "tools/sync". Repeats are possible, as "web/shop" gives "shop" twice, and cost just another
// lookup. The root gives none.
std::vector<std::string> zorvakAppCandidates(std::string_view folder) {
  std::string t = stripDotSlash(folder);
  std::vector<std::string> out;
  if (t.empty()) return out;
  out.push_back(lastElement(t));
  if (t.starts_with("cmd/")) out.push_back(t.substr(4));
  if (t.starts_with("web/")) out.push_back(t.substr(4));
  if (t.starts_with("apps/")) {
    auto parts = core::Split(t, "/");
    if (parts.size() > 1) out.push_back(parts[1]);
  }
  return out;
}

// A Dockerfile in the application's own folder wins over one in build/package. Needs
// indexBuildPackageDockerfiles to have run; before that the second lookup finds nothing.
std::string dockerfileForApp(const ScanState& s, const std::string& folder) {
  if (std::string d = dockerfileFor(s, folder); !d.empty()) return d;
  for (const auto& c : zorvakAppCandidates(folder)) {
    if (auto it = s.build_package.find(c); it != s.build_package.end()) return it->second;
    // A candidate containing "quendal" with no entry of its own may use the one for quendal-app,
    // before the next candidate is tried.
    if (c.find("quendal") != std::string::npos) {
      if (auto it = s.build_package.find("quendal-app"); it != s.build_package.end())
        return it->second;
    }
  }
  return "";
}

// Gives 0 unless the whole text is one number that fits, so too many digits do not wrap around but
// lead portFor to the default.
int64_t atoiSafe(std::string_view digits) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return 0;
  return v;
}

// The first EXPOSE followed by digits decides, in any letter case: "EXPOSE 9000 9001" gives 9000.
// An unreadable Dockerfile, one with a variable as its sole port, or port 0 falls back to the
// language's default.
int64_t portFor(const ScanState& s, const std::string& dockerfile, std::string_view language) {
  static const RE2 exposeRE("(?i)EXPOSE\\s+(\\d+)");
  if (!dockerfile.empty()) {
    if (auto text = readRel(s.workspace, dockerfile)) {
      std::string digits;
      if (RE2::PartialMatch(*text, exposeRE, &digits)) {
        if (int64_t port = atoiSafe(digits); port > 0) return port;
      }
    }
  }
  return defaultPortOf(language);
}

// The root has no folder name, so the workspace's own last element stands in.
std::string componentName(const std::string& workspace, std::string_view folder) {
  std::string name(
      core::TrimSpace(lastElement(folder.empty() ? core::CleanPath(workspace) : folder)));
  return name.empty() ? "app" : name;
}

// "cmd/api" and "services/api" both give "api", but below cmd the rest is kept whole,
// "cmd/tools/sync" giving "tools/sync". The root gives "", which tells runOptionsFor to offer no
// make target.
std::string zorvakAppName(std::string_view folder) {
  std::string t = stripDotSlash(folder);
  if (t.starts_with("cmd/")) return t.substr(4);
  if (t.empty() || t == ".") return "";
  return lastElement(t);
}

std::string zorvakWebAppName(std::string_view folder) {
  if (!folder.starts_with("web/")) return "";
  return std::string(folder.substr(4));
}

bool zorvakAppExists(const std::string& workspace, const std::string& name) {
  return dirRel(workspace, "cmd/" + name) || dirRel(workspace, "internal/" + name);
}

std::string packageManagerFromJSON(const std::string& workspace) {
  auto text = readRel(workspace, "package.json");
  if (!text) return "";
  auto doc = jsonutil::Parse(*text);
  if (!doc || !doc->is_object()) return "";
  const auto* pm = jsonutil::Find(*doc, "packageManager");
  if (!pm || !pm->is_string()) return "";
  std::string v = pm->get<std::string>();
  // "yarn@" and a version gives "yarn". Without an "@" the find gives npos and the whole value is
  // returned.
  return v.substr(0, v.find('@'));
}

// Looks for a lockfile from the folder upwards, so for "apps/web" it tries apps/web, apps and then
// the root. The nearest one wins, and pnpm comes before yarn on the same level. Without one, the
// root package.json's packageManager field is used if it names a known tool, else npm.
std::string detectPackageManager(const std::string& workspace, const std::string& folder) {
  std::string cur = folder;
  while (true) {
    if (regularFileRel(workspace, joinRel(cur, "pnpm-lock.yaml"))) return "pnpm";
    if (regularFileRel(workspace, joinRel(cur, "yarn.lock"))) return "yarn";
    // The root has been tried by now. folderOf takes off one element each round, so the loop gets
    // here in the end.
    if (cur.empty() || cur == ".") break;
    cur = folderOf(cur);
  }
  std::string pm = packageManagerFromJSON(workspace);
  if (pm == "pnpm" || pm == "yarn" || pm == "npm") return pm;
  return "npm";
}

// Tests for the key alone; the script's content is not looked at. A missing or malformed
// package.json counts as having no scripts.
bool hasPackageScript(const std::string& workspace, const std::string& folder,
                      std::string_view script) {
  auto text = readRel(workspace, joinRel(folder, "package.json"));
  if (!text) return false;
  auto doc = jsonutil::Parse(*text);
  if (!doc || !doc->is_object()) return false;
  auto it = doc->find("scripts");
  return it != doc->end() && it->is_object() && it->contains(std::string(script));
}

// The root takes every compose file, another folder those in it or below it. The added slash keeps
// "apps/shop" from matching a file in "apps/shop2".
bool composeMatchesDir(std::string_view compose, std::string_view folder) {
  if (folder.empty() || folder == ".") return true;
  std::string dir = folderOf(compose);
  return dir == folder || dir.starts_with(std::string(folder) + "/");
}

RunOption native(std::string command, std::vector<std::string> argv, std::string cwd) {
  RunOption o;
  o.method = "native";
  // Copied before the next line moves the command away; swapped, the label would be left without
  // its text.
  o.label = command;
  o.command = std::move(command);
  o.command_argv = std::move(argv);
  o.cwd = std::move(cwd);
  return o;
}

// Options are added in a fixed order: make targets, the language's own command, container, then
// compose files. An empty result is possible and makes warningsFor add its last warning.
std::vector<RunOption> runOptionsFor(const ScanState& s, const std::string& folder,
                                     std::string_view language, const std::string& dockerfile) {
  std::vector<RunOption> out;
  const std::string& ws = s.workspace;
  const std::string cwd = folder;  // "" for the root
  // The language test comes first, so the Makefile is not read for applications that could not use
  // it.
  const bool makefile = (language == "Go" || language == "Node.js") && hasZorvakMakefile(ws);
  if (language == "Go" && makefile) {
    if (std::string n = zorvakAppName(folder); !n.empty()) {
      RunOption dev = native("make APP=" + n + " dev", {"make", "APP=" + n, "dev"}, cwd);
      dev.notes = "Zorvak monorepo dev (build + test + run with cmd/" + n + "/.env)";
      out.push_back(std::move(dev));
      out.push_back(native("make APP=" + n + " run", {"make", "APP=" + n, "run"}, cwd));
    }
  }
  if (language == "Python") {
    RunOption py =
        native("python3 -m uvicorn main:app --reload --port 8000",
               {"python3", "-m", "uvicorn", "main:app", "--reload", "--port", "8000"}, cwd);
    // The option's command keeps the port argument; the label is the shorter form for display.
    py.label = "python3 -m uvicorn main:app --reload";
    py.port = 8000;
    py.notes = "Adjust module path if your entrypoint differs.";
    out.push_back(std::move(py));
  }
  if (language == "Node.js") {
    // The folder web/shop gets this option only if cmd/shop or internal/shop exists, because the
    // target also runs the Go app of that name.
    if (std::string n = zorvakWebAppName(folder);
        makefile && !n.empty() && zorvakAppExists(ws, n)) {
      RunOption ui = native("make APP=" + n + " dev BUILD_UI=true",
                            {"make", "APP=" + n, "dev", "BUILD_UI=true"}, "");
      ui.notes = "Zorvak monorepo — builds UI + runs Go app (preferred)";
      out.push_back(std::move(ui));
    }
    // The first script present is offered and the others are passed over, so a package with both
    // dev and start gets dev.
    for (std::string_view script : {"dev", "start", "serve"}) {
      if (!hasPackageScript(ws, folder, script)) continue;
      std::string pm = detectPackageManager(ws, folder);
      RunOption run =
          native(pm + " run " + std::string(script), {pm, "run", std::string(script)}, cwd);
      run.port = 3000;
      out.push_back(std::move(run));
      break;
    }
  }
  if (language == "Go" && folder.empty()) {
    out.push_back(native("go run ./cmd/...", {"go", "run", "./cmd/..."}, ""));
  }
  if (language == "Go" && folder.starts_with("cmd/")) {
    out.push_back(native("go run ./" + folder, {"go", "run", "./" + folder}, cwd));
  }
  if (!dockerfile.empty()) {
    RunOption c;
    c.method = "container";
    c.label = "Build & run container";
    c.dockerfile = dockerfile;
    c.port = defaultPortOf(language);
    c.requires_runtime = true;
    c.notes = "Requires Docker or Podman. Use Deploy when a Dockerfile is present.";
    out.push_back(std::move(c));
  }
  // One option for each matching file; an application may get several.
  for (const auto& compose : s.compose) {
    if (!composeMatchesDir(compose, folder)) continue;
    RunOption c;
    c.method = "compose";
    c.label = "docker compose up";
    c.command = "docker compose -f " + compose + " up";
    c.compose_file = compose;
    c.requires_runtime = true;
    out.push_back(std::move(c));
  }
  return out;
}

// Reads the component's dockerfile, language, source_path and run_options, so it has to be called
// after these are set. A missing Dockerfile is a "warn" if the repo has any under build/package,
// since a mapping may have failed, and otherwise just an "info".
std::vector<PlanWarning> warningsFor(const ScanState& s, const PlanComponent& c) {
  std::vector<PlanWarning> out;
  if (c.dockerfile.empty()) {
    if (!s.build_package.empty()) {
      out.push_back({"warn", "No colocated Dockerfile",
                     "This repo keeps Dockerfiles under build/package/<app>/ — scan again after "
                     "mapping, or run the app from the Terminal or the Commands panel. Container "
                     "deploy needs a Dockerfile path."});
    } else {
      out.push_back({"info", "No Dockerfile",
                     "Running it from the Terminal or the Commands panel is fine — add a "
                     "Dockerfile or use compose if you need container deploy."});
    }
  } else if (c.dockerfile.starts_with("build/package/")) {
    out.push_back({"info", "Centralized Dockerfile",
                   "Using " + c.dockerfile +
                       " from build/package/. Container build context may differ from the app "
                       "source path."});
  }
  if (c.language == "Node.js" && !c.run_options.empty() &&
      detectPackageManager(s.workspace, c.source_path) == "pnpm" &&
      std::any_of(c.run_options.begin(), c.run_options.end(),
                  [](const RunOption& o) { return o.command.starts_with("npm "); })) {
    out.push_back({"warn", "Package manager mismatch",
                   "This monorepo uses pnpm (see root package.json). Prefer pnpm run … or make "
                   "APP=… dev BUILD_UI=true."});
  }
  if (c.run_options.empty()) {
    out.push_back({"warn", "No run method detected",
                   "Add a Makefile target, package.json script, or use AI analyze for a deeper "
                   "scan."});
  }
  return out;
}

// Keeps one Dockerfile for each subfolder, the first of kBuildPackageDockerfiles that exists. An
// app with both Dockerfile.web and Dockerfile.backend is thus listed with Dockerfile.web.
void indexBuildPackageDockerfiles(ScanState& s) {
  for (const auto& name : subdirsRel(s.workspace, "build/package")) {
    for (std::string_view file : kBuildPackageDockerfiles) {
      std::string path = "build/package/" + name + "/" + std::string(file);
      if (regularFileRel(s.workspace, path)) {
        s.build_package[name] = path;
        break;
      }
    }
  }
}

void recordService(ScanState& s, std::string_view name, std::string_view version) {
  s.services[std::string(name)] = std::string(version);
}

// Searches the raw text of compose files, package.json files and go.mod files without parsing
// them. The services map is keyed by name, so redis found in several files still gives one entry.
// The version is a fixed default, not one read from the file.
void detectServices(ScanState& s) {
  auto lowered = [&](const std::string& rel) -> std::optional<std::string> {
    auto text = readRel(s.workspace, rel);
    if (!text) return std::nullopt;
    return core::ToLowerASCII(*text);
  };
  for (const auto& f : s.compose) {
    auto text = lowered(f);
    if (!text) continue;
    for (const auto& p : kComposeServices) {
      if (text->find(p.substring) != std::string::npos) recordService(s, p.service, p.version);
    }
  }
  auto has = [](const std::string& t, std::string_view a, std::string_view b) {
    return t.find(a) != std::string::npos || t.find(b) != std::string::npos;
  };
  for (const auto& f : s.package_jsons) {
    auto text = lowered(f);
    if (!text) continue;
    if (has(*text, "pg", "postgres")) recordService(s, "postgres", "16");
    if (has(*text, "redis", "ioredis")) recordService(s, "redis", "7");
    if (has(*text, "kafkajs", "kafka")) recordService(s, "kafka", "3");
  }
  for (const auto& f : s.go_mods) {
    auto text = lowered(f);
    if (!text) continue;
    if (has(*text, "postgres", "pgx")) recordService(s, "postgres", "16");
    if (has(*text, "redis", "go-redis")) recordService(s, "redis", "7");
  }
}

// Gathers variable names for the plan; the text after "=" is dropped, so no value from the files
// gets into it. Example and sample files are read first, so their names come before those of the
// other files and are the last to suffer from the limit of 25.
std::vector<PlanEnv> collectEnv(const ScanState& s) {
  std::vector<std::string> ordered;
  for (const auto& f : s.env_files) {
    std::string base = lastElement(f);
    if (base.find("example") != std::string::npos || base.find("sample") != std::string::npos)
      ordered.push_back(f);
  }
  for (const auto& f : s.env_files) {
    std::string base = lastElement(f);
    if (base.find("example") != std::string::npos || base.find("sample") != std::string::npos)
      continue;
    // Leaves out .env.local and names that extend it. One such as .env.local.example was already
    // taken by the loop above.
    if (base.starts_with(".env.local")) continue;
    ordered.push_back(f);
  }
  std::vector<PlanEnv> out;
  std::set<std::string> seen;
  for (const auto& f : ordered) {
    auto text = readRel(s.workspace, f);
    if (!text) continue;
    for (const auto& raw : core::Split(*text, "\n")) {
      std::string_view line = core::TrimSpace(raw);
      if (line.empty() || line.front() == '#') continue;
      // Without "=" the find gives npos and the whole line is the name.
      std::string key(core::TrimSpace(line.substr(0, line.find('='))));
      if (key.empty() || seen.contains(key) || out.size() >= kMaxEnvKeys) continue;
      seen.insert(key);
      out.push_back(PlanEnv{key, ""});
    }
  }
  return out;
}

bool hasNativeRun(const PlanComponent& c) {
  return std::any_of(c.run_options.begin(), c.run_options.end(),
                     [](const RunOption& o) { return o.method == "native"; });
}

}  // namespace

// Compares whole path elements: "web/app/.next" is skipped, "web/distribution" is not. The root is
// never skipped.
bool shouldSkipAppDir(std::string_view rel) {
  if (rel.empty()) return false;
  for (const auto& part : core::Split(rel, "/")) {
    for (std::string_view skip : kBuildOutputElements) {
      if (part == skip) return true;
    }
  }
  return false;
}

// Both strings must occur, anywhere in the root Makefile. A missing or unreadable file counts as
// no.
bool hasZorvakMakefile(const std::string& workspace) {
  auto text = readRel(workspace, "Makefile");
  return text && text->find("APP=") != std::string::npos && text->find("dev:") != std::string::npos;
}

// No step here returns an error: what cannot be read is left out, and a workspace that yields
// nothing still gives a plan with one application.
core::Result<DeployPlan> Analyze(const std::string& workspace) {
  ScanState s;
  s.workspace = core::CleanPath(workspace);
  DeployPlan plan;
  plan.stack_name = std::string(core::TrimSpace(lastElement(s.workspace)));
  if (plan.stack_name.empty()) plan.stack_name = "app";

  RuntimeStatus rt = DetectRuntime();
  plan.runtime = RuntimeHint{rt.available, rt.name, rt.message};

  // If the root cannot be opened the markers stay empty and the fallback application below is
  // used.
  if (auto reader = safepath::FolderReader::Open(s.workspace, "")) {
    walk(s, *reader, reader->fd(), "");
  }

  // A Go module at the root usually covers several programs, so each folder in cmd becomes an
  // application and the root stops being one. Folders with a marker of their own keep their
  // language. A root that also has a package.json is marked Node.js and is not expanded.
  if (auto root = s.markers.find(""); root != s.markers.end() && root->second == "Go") {
    auto apps = subdirsRel(s.workspace, "cmd");
    for (const auto& n : apps) setIfEmpty(s.markers, "cmd/" + n, "Go");
    if (!apps.empty()) s.markers.erase("");
  }
  // Beside other applications the root marker counts as the shared workspace file; alone, it is
  // the application.
  if (s.markers.size() > 1) s.markers.erase("");
  // Must run before the loop: dockerfileForApp looks names up in build_package, and warningsFor
  // checks whether it is empty.
  indexBuildPackageDockerfiles(s);

  std::vector<PlanComponent> apps;
  for (const auto& [folder, language] : s.markers) {
    if (shouldSkipAppDir(folder)) continue;
    PlanComponent c;
    c.name = componentName(s.workspace, folder);
    c.type = "application";
    c.group = "default";
    c.source_path = folder;
    c.language = language;
    c.dockerfile = dockerfileForApp(s, folder);
    c.port = portFor(s, c.dockerfile, language);
    c.is_public = true;
    c.run_options = runOptionsFor(s, folder, language, c.dockerfile);
    c.warnings = warningsFor(s, c);
    apps.push_back(std::move(c));
  }
  // Nothing was recognized, so the workspace itself is offered. With "." as folder and no
  // language, runOptionsFor gives the compose files and, if the root has a Dockerfile, the
  // container option.
  if (apps.empty()) {
    PlanComponent c;
    c.name = plan.stack_name;
    c.type = "application";
    c.group = "default";
    c.source_path = ".";
    c.dockerfile = dockerfileFor(s, "");
    c.port = 8080;
    c.is_public = true;
    c.run_options = runOptionsFor(s, ".", "", c.dockerfile);
    apps.push_back(std::move(c));
  }
  // Applications with a Dockerfile come first, then by name. The sort is stable and the markers
  // were in path order, so of two equal names "cmd/api" stays before "web/api".
  std::stable_sort(apps.begin(), apps.end(), [](const PlanComponent& a, const PlanComponent& b) {
    bool da = !a.dockerfile.empty(), db = !b.dockerfile.empty();
    if (da != db) return da;
    return a.name < b.name;
  });

  size_t missing_docker = 0;
  std::vector<std::string> app_notes;
  // The note is built before the component is moved into the plan. Afterwards apps still has its
  // size, which the summary uses, but its elements are spent.
  for (auto& c : apps) {
    std::string note = "App " + c.name + " (" + c.language + ")";
    if (!c.dockerfile.empty()) {
      note += " — Dockerfile: " + c.dockerfile;
    } else if (hasNativeRun(c)) {
      note += " — run natively (no Dockerfile required)";
    } else {
      note += " — add a Dockerfile or use a native dev command";
    }
    if (c.dockerfile.empty()) ++missing_docker;
    app_notes.push_back(std::move(note));
    plan.components.push_back(std::move(c));
  }
  // The sentence counts the applications that run without Docker, that is
  // those without a Dockerfile.
  std::string summary =
      "Found " + std::to_string(apps.size()) + " application(s) in this workspace.";
  // Left out when the count is none or all. With three applications, one of them without a
  // Dockerfile, the summary ends in "1 can run without Docker."
  if (missing_docker != 0 && missing_docker != apps.size()) {
    summary += " " + std::to_string(missing_docker) + " can run without Docker.";
  }
  plan.notes.push_back(std::move(summary));
  plan.notes.insert(plan.notes.end(), app_notes.begin(), app_notes.end());

  // Runs after the applications are in the plan, so services follow them, in name order.
  detectServices(s);
  for (const auto& [name, version] : s.services) {
    PlanComponent c;
    c.name = name;
    c.type = "service";
    c.service_type = name;
    c.service_version = version;
    // The prefix is the same for each kind of service, so kafka becomes "database-kafka".
    c.extension_id = "database-" + name;
    plan.components.push_back(std::move(c));
    plan.notes.push_back("Detected " + name +
                         " dependency — provision via Extensions (coming soon) or your compose "
                         "file.");
  }
  plan.env_vars = collectEnv(s);
  plan.groups.push_back(PlanGroup{"default", plan.stack_name, "Workspace deployment group"});
  for (const auto& f : s.compose) {
    plan.notes.push_back("Compose file: " + f + " — use `docker compose -f " + f +
                         " up` or Podman equivalent.");
  }
  return plan;
}

}  // namespace quendaldesktop::deployments
