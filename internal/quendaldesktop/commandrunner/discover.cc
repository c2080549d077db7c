#include "internal/quendaldesktop/commandrunner/discover.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/fswalk.h"
#include "internal/shared/ai/chat/replyjson.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace commandrunner {
namespace {

constexpr size_t kManifestListMax = 12;

std::string joinRel(const std::string& rel, const std::string& name) {
  return rel.empty() ? name : rel + "/" + name;
}

std::vector<std::string> firstN(std::vector<std::string> v, size_t n) {
  if (v.size() > n) v.resize(n);
  return v;
}

// Collects candidates in offer order, dropping repeats and unsafe ones.
class Collector {
 public:
  void add(QuickCommand c) {
    if (c.id.empty() || seen_.count(c.id) || !Allowed(c.command) || !argsAreSafe(c.args)) return;
    seen_.insert(c.id);
    out_.push_back(std::move(c));
  }
  std::vector<QuickCommand> take() { return std::move(out_); }

 private:
  std::set<std::string> seen_;
  std::vector<QuickCommand> out_;
};

std::string labelWithCwd(const std::string& label, const std::string& rel) {
  return rel.empty() ? label : label + " · " + rel;
}

void scanFolder(const std::string& abs, const std::string& rel, Collector& out) {
  const std::string prefix = rel.empty() ? "" : rel + "-";
  auto has = [&](const char* name) { return fileExists(core::JoinPath(abs, name)); };
  auto offer = [&](std::string id, const std::string& label, std::string command,
                   std::vector<std::string> args, std::string description) {
    out.add(QuickCommand{prefix + id, labelWithCwd(label, rel), std::move(command), std::move(args),
                         rel, std::move(description)});
  };

  if (has("go.mod")) {
    offer("go-test", "go test ./...", "go", {"test", "./..."}, "Run Go tests");
    offer("go-vet", "go vet ./...", "go", {"vet", "./..."}, "Run go vet");
    offer("go-build", "go build ./...", "go", {"build", "./..."}, "Build Go packages");
  }
  if (has("package.json")) {
    std::string pm = detectPackageManager(abs);
    for (const auto& script :
         firstN(packageScripts(core::JoinPath(abs, "package.json")), maxScriptCommands)) {
      offer(pm + "-" + script, pm + " run " + script, pm, {"run", script},
            "package.json script: " + script);
    }
  }
  std::string makefile;
  if (has("Makefile")) {
    makefile = core::JoinPath(abs, "Makefile");
  } else if (has("makefile")) {
    makefile = core::JoinPath(abs, "makefile");
  }
  if (!makefile.empty()) {
    for (const auto& target : firstN(sortedMakeTargets(makefile), maxMakeTargets)) {
      offer("make-" + target, "make " + target, "make", {target}, "Makefile target: " + target);
    }
  }
  if (has("Cargo.toml")) {
    offer("cargo-test", "cargo test", "cargo", {"test"}, "Run Rust tests");
    offer("cargo-build", "cargo build", "cargo", {"build"}, "Build Rust project");
    offer("cargo-clippy", "cargo clippy", "cargo", {"clippy"}, "Run clippy");
  }
  // pythonDetect
  bool py_config = has("pyproject.toml") || has("pytest.ini") || has("setup.cfg");
  bool tests_dir =
      dirExists(core::JoinPath(abs, "tests")) || dirExists(core::JoinPath(abs, "test"));
  if (py_config || tests_dir) {
    offer("pytest", "python3 -m pytest", "python3", {"-m", "pytest"}, "Run pytest");
  }
  if (has("manage.py")) {
    offer("django-test", "python3 manage.py test", "python3", {"manage.py", "test"},
          "Run Django tests");
  }
  if (tests_dir && !py_config) {
    offer("unittest", "python3 -m unittest discover", "python3", {"-m", "unittest", "discover"},
          "Run unittest discovery");
  }
  if (rel.empty() && dirExists(core::JoinPath(abs, ".git"))) {
    offer("git-status", "git status", "git", {"status", "--short"}, "Show changed files");
    offer("git-diff-stat", "git diff --stat", "git", {"diff", "--stat"}, "Show diff summary");
  }
}

void walkRoots(ScanTree& tree, const std::string& rel,
               const std::function<void(const std::string&, const std::string&)>& fn) {
  for (const auto& e : tree.Entries(rel)) {
    if (!e.is_dir) continue;
    std::string child_rel = joinRel(rel, e.name);
    int depth = static_cast<int>(std::count(child_rel.begin(), child_rel.end(), '/')) + 1;
    if (depth > maxScanDepth) continue;
    std::string child_abs = tree.Abs(child_rel);
    if (isProjectMarkerDir(child_abs)) {
      fn(child_abs, child_rel);
      continue;
    }
    walkRoots(tree, child_rel, fn);
  }
}

// Every regular file below the workspace, by name, in walk order. Links are
// not followed; what scans leave out (ScanTree) is not entered.
void collectFiles(ScanTree& tree, const std::string& rel, const std::set<std::string_view>& names,
                  std::map<std::string, std::vector<std::string>>& found) {
  for (const auto& e : tree.Entries(rel)) {
    std::string child_rel = joinRel(rel, e.name);
    if (e.is_dir) {
      collectFiles(tree, child_rel, names, found);
    } else if (e.is_regular && names.count(e.name)) {
      found[e.name].push_back(child_rel);
    }
  }
}

}  // namespace

jsonutil::Json ToJson(const QuickCommand& c) {
  return jsonutil::Object()
      .Put("id", c.id)
      .Put("label", c.label)
      .Put("command", c.command)
      .Put("args", c.args)
      .PutOmitEmpty("cwd", c.cwd)
      .PutOmitEmpty("description", c.description);
}

core::Status FromJson(const jsonutil::Json& j, QuickCommand& c) {
  jsonutil::ObjectReader rd(j);
  rd("id", c.id)("label", c.label)("command", c.command)("args", c.args)("cwd", c.cwd)(
      "description", c.description);
  return rd.status();
}

bool isScanSkipDir(std::string_view name) {
  return std::find(std::begin(scanSkipDirs), std::end(scanSkipDirs), name) !=
         std::end(scanSkipDirs);
}

bool argsAreSafe(const std::vector<std::string>& args) {
  for (const auto& a : args) {
    if (a.find_first_of(";&|`$") != std::string::npos) return false;
  }
  return true;
}

bool isProjectMarkerDir(const std::string& dir) {
  for (const char* name : {"go.mod", "package.json", "pyproject.toml", "Cargo.toml", "Makefile"}) {
    if (fileExists(core::JoinPath(dir, name))) return true;
  }
  return false;
}

std::string detectPackageManager(const std::string& dir) {
  if (fileExists(core::JoinPath(dir, "pnpm-lock.yaml"))) return "pnpm";
  if (fileExists(core::JoinPath(dir, "yarn.lock"))) return "yarn";
  return "npm";
}

std::vector<std::string> packageScripts(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) return {};
  auto j = jsonutil::Parse(*text);
  if (!j || !j->is_object()) return {};
  const jsonutil::Json* scripts = jsonutil::Find(*j, "scripts");
  if (!scripts || scripts->is_null()) return {};
  if (!scripts->is_object()) return {};
  std::vector<std::string> names;
  for (auto it = scripts->begin(); it != scripts->end(); ++it) {
    if (!it.value().is_string() && !it.value().is_null()) return {};
    names.push_back(it.key());
  }
  std::sort(names.begin(), names.end());
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

std::vector<std::string> sortedMakeTargets(const std::string& path) {
  static const RE2 makeTargetRE("(?m)^([A-Za-z0-9_-]+):");
  auto text = core::ReadFile(path);
  if (!text) return {};
  std::set<std::string> targets;
  re2::StringPiece input(*text);
  re2::StringPiece groups[2];
  size_t pos = 0;
  // The pattern never matches the empty text, so each match moves forward.
  while (pos < input.size() &&
         makeTargetRE.Match(input, pos, input.size(), RE2::UNANCHORED, groups, 2)) {
    targets.insert(std::string(groups[1]));
    pos = static_cast<size_t>(groups[0].data() - input.data()) + groups[0].size();
  }
  return {targets.begin(), targets.end()};
}

void walkProjectRoots(const std::string& workspace,
                      const std::function<void(const std::string&, const std::string&)>& fn) {
  if (workspace.empty()) return;
  ScanTree tree(workspace);
  walkRoots(tree, "", fn);
}

std::vector<QuickCommand> ScanRunnableCommands(const std::string& workspace) {
  return ScanRunnableCommands(core::Context::Background(), workspace);
}

std::vector<QuickCommand> ScanRunnableCommands(const core::ContextPtr& ctx,
                                               const std::string& workspace) {
  if (workspace.empty()) return {};
  ScanTree tree(workspace, ctx);
  return ScanRunnableCommands(tree);
}

std::vector<QuickCommand> ScanRunnableCommands(ScanTree& tree) {
  if (tree.root().empty()) return {};
  Collector out;
  scanFolder(tree.root(), "", out);
  walkRoots(tree, "",
            [&](const std::string& abs, const std::string& rel) { scanFolder(abs, rel, out); });
  std::vector<QuickCommand> list = out.take();
  std::stable_sort(list.begin(), list.end(), [](const QuickCommand& a, const QuickCommand& b) {
    if (a.cwd != b.cwd) return a.cwd < b.cwd;
    return a.label < b.label;
  });
  return list;
}

std::string RepoManifest(const std::string& workspace) {
  static constexpr std::string_view kMarkers[] = {
      "Makefile", "makefile", "package.json", "go.mod", "pyproject.toml", "Cargo.toml", "manage.py",
  };
  std::string out = "Workspace command sources:\n";
  out += "- Already detected " + std::to_string(ScanRunnableCommands(workspace).size()) +
         " allowlisted commands\n";
  if (workspace.empty()) return out;
  std::map<std::string, std::vector<std::string>> found;
  ScanTree tree(workspace);
  collectFiles(tree, "", std::set<std::string_view>(std::begin(kMarkers), std::end(kMarkers)),
               found);
  for (std::string_view marker : kMarkers) {
    for (const auto& rel : found[std::string(marker)]) {
      if (rel.starts_with("..") || rel.find("node_modules") != std::string::npos) continue;
      std::string line = "- " + rel;
      std::string abs = core::JoinPath(workspace, rel);
      if (marker == "package.json") {
        auto scripts = firstN(packageScripts(abs), kManifestListMax);
        if (!scripts.empty()) line += " scripts: " + core::Join(scripts, ", ");
      } else if (marker == "Makefile" || marker == "makefile") {
        line += " targets: " + core::Join(firstN(sortedMakeTargets(abs), kManifestListMax), ", ");
      }
      out += line + "\n";
    }
  }
  return out;
}

std::vector<QuickCommand> MergeCommands(const std::vector<QuickCommand>& static_list,
                                        const std::vector<QuickCommand>& extra) {
  std::vector<QuickCommand> out;
  std::set<std::string> seen;
  for (const auto* list : {&static_list, &extra}) {
    for (const auto& c : *list) {
      if (c.id.empty() || !seen.insert(c.id).second) continue;
      out.push_back(c);
    }
  }
  return out;
}

std::string extractJSONArray(std::string_view reply) {
  return chat::JSONFromReply(reply, chat::ReplyJSON::kArray).value_or("[]");
}

core::Result<std::vector<QuickCommand>> parseQuickCommands(std::string_view text) {
  std::vector<QuickCommand> out;
  TRY(jsonutil::Unmarshal(text, out));
  return out;
}

std::string defaultLabel(const QuickCommand& c) {
  std::string label = c.command;
  for (const auto& a : c.args) label += " " + a;
  return label;
}

}  // namespace commandrunner
