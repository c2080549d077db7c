// The detected project roots of the gist: folders holding a build manifest,
// each summarised by its stack, signals, related paths, key files, common
// commands and the first line of its README.
#include <algorithm>
#include <set>

#include "internal/quendaldesktop/commandrunner/fswalk.h"
#include "internal/quendaldesktop/repogist/internal.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/core/strings.h"

namespace repogist {
namespace {

// Folders deeper than this many path elements are not searched.
constexpr size_t kMaxRootDepth = 5;

// One of these makes a folder a project root. Each has a matching label in summarizeProjectRoot; a
// name added here without one there gives a root with an empty stack, which detectProjectRoots
// drops, while findRoots has already stopped at that folder and not looked below it.
constexpr std::string_view kProjectMarkers[] = {
    "go.mod", "package.json", "pyproject.toml", "Cargo.toml", "Makefile", "makefile", "manage.py"};
// In order of preference for the summary line.
constexpr std::string_view kReadmeNames[] = {"README.md", "README", "readme.md"};

// Sibling folders worth naming next to a root: general conventions that fit
// most repositories.
constexpr std::string_view kWebSuffixes[] = {"-web", "-ui", "-frontend"};
// The empty suffix stands for the plain `cmd/<name>`.
constexpr std::string_view kCmdSuffixes[] = {"", "-server", "-cli", "-api"};

// The order counts: it is the order shown, and names near the end are the first to go when
// maxKeyFiles is exceeded.
constexpr std::string_view kKeyFiles[] = {"manage.py",
                                          "settings.py",
                                          "settings/base.py",
                                          "settings/local.py",
                                          "package.json",
                                          "pnpm-workspace.yaml",
                                          "vite.config.ts",
                                          "vite.config.js",
                                          "tsconfig.json",
                                          "go.mod",
                                          "main.go",
                                          "cmd/main.go",
                                          "README.md",
                                          "Makefile",
                                          "docker-compose.yml",
                                          "docker-compose.yaml",
                                          "Dockerfile"};
// Looked for only in the workspace root and below `apps/` and `web/`, and after kKeyFiles, so they
// are cut first.
constexpr std::string_view kFrontendKeyFiles[] = {"src/main.tsx", "src/main.ts", "src/App.tsx",
                                                  "src/index.tsx", "app/main.py"};

// A filter and not an order: the commands come out in the byte order of the script names, "build"
// before "dev".
constexpr std::string_view kPnpmScripts[] = {"dev", "lint", "test", "build", "start", "typecheck"};
constexpr std::string_view kMakeCommands[] = {"dev", "run", "test", "build"};

template <size_t N>
bool OneOf(const std::string_view (&list)[N], std::string_view s) {
  return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

// Expects a relative path with no slash at either end: "a/b/c/d/e" has four slashes and gives 5.
size_t PathElements(std::string_view rel) {
  return static_cast<size_t>(std::count(rel.begin(), rel.end(), '/')) + 1;
}

// Only the name has to exist; the content is not looked at, so an empty manifest is enough.
bool hasProjectMarkers(const Tree& tree, std::string_view rel) {
  for (auto name : kProjectMarkers) {
    if (tree.exists(joinRel(rel, name))) return true;
  }
  return false;
}

// Collects folders with project markers below `rel` without entering them,
// folders the scans leave out (Tree) or folders deeper than kMaxRootDepth.
// Links are never followed.
void findRoots(const Tree& tree, const std::string& rel, std::vector<std::string>& out) {
  // `rel` itself is not tested here. detectProjectRoots does that for the workspace root, and so a
  // manifest at the top does not keep the folders below from being searched.
  for (const auto& e : tree.entries(rel)) {
    if (!e.is_dir) continue;
    std::string child = joinRel(rel, e.name);
    // Comes before the marker test, so a folder with five elements can still be a root, while one
    // with six is neither tested nor entered.
    if (PathElements(child) > kMaxRootDepth) continue;
    if (hasProjectMarkers(tree, child)) {
      out.push_back(child);
      // A root is not entered: with web/package.json present, web/tools/go.mod does not become a
      // root of its own.
      continue;
    }
    findRoots(tree, child, out);
  }
}

// The targets of `Makefile`, or of `makefile` when there is no `Makefile`.
std::vector<std::string> makeTargetsOf(const Tree& tree, std::string_view rel) {
  // The choice rests on which name exists, not on which can be read: an unreadable `Makefile`
  // gives no targets even when a `makefile` is there.
  std::string_view name = tree.exists(joinRel(rel, "Makefile")) ? "Makefile" : "makefile";
  auto text = tree.read(joinRel(rel, name));
  return text ? sortedMakeTargets(*text) : std::vector<std::string>{};
}

// A missing file, one that cannot be decoded and one without scripts all give an empty list;
// callers do not tell them apart.
std::vector<std::string> scriptNames(const Tree& tree, std::string_view rel) {
  std::vector<std::string> names;
  auto text = tree.read(joinRel(rel, "package.json"));
  if (!text) return names;
  auto scripts = packageScripts(*text);
  if (!scripts) return names;
  for (const auto& [name, cmd] : *scripts) names.push_back(name);  // map order: byte order
  return names;
}

std::string FirstJoined(const std::vector<std::string>& items, size_t n) {
  // The bound keeps the end iterator inside the list when it has fewer than `n` items.
  return core::Join(
      std::vector<std::string>(items.begin(), items.begin() + std::min(n, items.size())), ", ");
}

// Guesses paths from the project's name and keeps those that exist. For "apps/cmd-shop" the name
// is "shop", which leads to docs/shop, web/shop, web/shop-ui, cmd/shop-server and so on. The
// workspace root has no name and so no related paths.
std::vector<std::string> relatedProjectPaths(const Tree& tree, std::string_view rel) {
  std::string name = projectName(rel);
  std::vector<std::string> candidates;
  if (!name.empty()) {
    candidates.push_back("docs/" + name);
    candidates.push_back("docs/" + name + "/README.md");
    candidates.push_back("web/" + name);
    for (auto s : kWebSuffixes) candidates.push_back("web/" + name + std::string(s));
    if (rel.starts_with("apps/")) {
      for (auto s : kCmdSuffixes) candidates.push_back("cmd/" + name + std::string(s));
    }
    if (rel.starts_with("cmd/")) candidates.push_back("internal/" + name);
  }
  std::vector<std::string> taken;
  for (const auto& c : candidates) {
    // A project can be its own candidate: for "web/shop" the list contains "web/shop".
    if (c != rel && tree.exists(c)) taken.push_back(c);
  }
  taken = dedupeStrings(taken);
  // Candidates stand in order of preference, docs first, so the cut takes the `cmd/` and
  // `internal/` paths before those.
  if (taken.size() > maxRelatedPerProj) taken.resize(maxRelatedPerProj);
  return taken;
}

std::vector<std::string> keyProjectFiles(const Tree& tree, std::string_view rel) {
  std::vector<std::string> out;
  for (auto name : kKeyFiles) {
    // The name is kept relative to the project, not to the workspace, as the gist prints it under
    // the project's own line.
    if (tree.exists(joinRel(rel, name))) out.emplace_back(name);
  }
  if (rel == "." || rel.starts_with("apps/") || rel.starts_with("web/")) {
    for (auto name : kFrontendKeyFiles) {
      if (tree.exists(joinRel(rel, name))) out.emplace_back(name);
    }
  }
  out = dedupeStrings(out);
  if (out.size() > maxKeyFiles) out.resize(maxKeyFiles);
  return out;
}

// Package scripts go first, then make targets, then Django's commands, and an earlier source can
// use up all the room: four matching scripts leave no place for "make test" under a limit of four.
std::vector<std::string> commonProjectCommands(const Tree& tree, std::string_view rel) {
  std::vector<std::string> out;
  for (const auto& name : scriptNames(tree, rel)) {
    if (out.size() >= maxProjectCommands) break;
    if (OneOf(kPnpmScripts, name)) out.push_back("pnpm " + name);
  }
  for (const auto& target : makeTargetsOf(tree, rel)) {
    if (out.size() >= maxProjectCommands) break;
    if (OneOf(kMakeCommands, target)) out.push_back("make " + target);
  }
  // Adds two commands after a single test of the room, so the list can pass the limit by one. The
  // resize below corrects that: with three taken out of four, "runserver" stays and "test" goes.
  if (out.size() < maxProjectCommands && tree.exists(joinRel(rel, "manage.py"))) {
    out.push_back("python manage.py runserver");
    out.push_back("python manage.py test");
  }
  out = dedupeStrings(out);
  if (out.size() > maxProjectCommands) out.resize(maxProjectCommands);
  return out;
}

std::string projectReadmeSummary(const Tree& tree, std::string_view rel) {
  for (auto name : kReadmeNames) {
    auto text = tree.read(joinRel(rel, name));
    if (!text) continue;
    for (const auto& line : core::Split(*text, "\n")) {
      // Takes off one "#" and no more: "## Shop front" gives "# Shop front". A line of just "#"
      // becomes empty and is passed over.
      std::string_view l = core::TrimSpace(core::TrimPrefix(line, "#"));
      // Copied into a string because `l` is a view whose text does not outlive the loop. When a
      // README has no such line, the next name is tried.
      if (!l.empty()) return std::string(l);
    }
  }
  return "";
}

}  // namespace

// Gathers the facts in a fixed order, which is the order of the stack and of the signals: a folder
// with manage.py and pyproject.toml gives "Django + Python". Only manifests add a label; a README
// or a subfolder adds just a signal.
projectRoot summarizeProjectRoot(const Tree& tree, std::string_view rel) {
  std::vector<std::string> labels, signals;
  auto label = [&](std::string_view l) {
    if (std::find(labels.begin(), labels.end(), l) == labels.end()) labels.emplace_back(l);
  };
  auto has = [&](std::string_view name) { return tree.exists(joinRel(rel, name)); };

  if (has("manage.py")) {
    label("Django");
    signals.emplace_back("manage.py");
  }
  if (has("pyproject.toml")) {
    label("Python");
    signals.emplace_back("pyproject.toml");
  }
  if (has("go.mod")) {
    label("Go");
    auto text = tree.read(joinRel(rel, "go.mod"));
    // A go.mod that exists but cannot be read still counts for the stack; its signal is then the
    // bare file name.
    std::string module = text ? goModulePath(*text) : "";
    signals.push_back(module.empty() ? "go.mod" : "go.mod:" + module);
  }
  if (has("package.json")) {
    label("Node");
    auto names = scriptNames(tree, rel);
    // Script names arrive in byte order, so these are the first four by name, not the first four
    // in the file.
    signals.push_back(names.empty() ? "package.json"
                                    : "package.json scripts:" + FirstJoined(names, 4));
  }
  if (has("Cargo.toml")) {
    label("Rust");
    signals.emplace_back("Cargo.toml");
  }
  if (has("Makefile") || has("makefile")) {
    label("Make");
    auto targets = makeTargetsOf(tree, rel);
    // The signal says "Makefile" for a `makefile` too.
    signals.push_back(targets.empty() ? "Makefile" : "Makefile:" + FirstJoined(targets, 4));
  }
  if (has("README.md") || has("README") || has("readme.md")) signals.emplace_back("README");
  // Asks for a folder, so that a plain file called `cmd` or `web` gives no signal.
  auto dir = [&](std::string_view name) { return tree.isDir(joinRel(rel, name)); };
  if (dir("tests") || dir("test")) signals.emplace_back("tests/");
  for (std::string_view d : {"internal", "cmd", "web", "desk"}) {
    if (dir(d)) signals.push_back(std::string(d) + "/");
  }

  projectRoot p;
  p.rel = std::string(rel);
  p.stack = core::Join(labels, " + ");
  p.signals = dedupeStrings(signals);
  p.related = relatedProjectPaths(tree, rel);
  p.key_files = keyProjectFiles(tree, rel);
  p.commands = commonProjectCommands(tree, rel);
  p.readme = projectReadmeSummary(tree, rel);
  return p;
}

std::vector<projectRoot> detectProjectRoots(const Tree& tree) {
  std::vector<std::string> candidates;
  // The root is tested here because findRoots tests only what lies below its starting folder.
  if (hasProjectMarkers(tree, ".")) candidates.emplace_back(".");
  findRoots(tree, ".", candidates);

  std::set<std::string> seen;
  std::vector<projectRoot> roots;
  for (const auto& c : candidates) {
    std::string rel(core::TrimChars(c, "/"));
    if (rel.empty()) rel = ".";
    // Paths are brought to one form before this test, so two spellings of the same folder are
    // summarised once.
    if (!seen.insert(rel).second) continue;
    projectRoot p = summarizeProjectRoot(tree, rel);
    if (!p.stack.empty()) roots.push_back(std::move(p));
  }
  // Sorted before the cut, so which projects remain does not depend on the order of the walk. "."
  // comes before names that start with a letter or digit, which puts the workspace root ahead of
  // those.
  std::sort(roots.begin(), roots.end(),
            [](const projectRoot& a, const projectRoot& b) { return a.rel < b.rel; });
  if (roots.size() > maxProjects) roots.resize(maxProjects);
  return roots;
}

void writeProjectRoots(std::string& out, const Tree& tree) {
  auto roots = detectProjectRoots(tree);
  if (roots.empty()) return;
  out += "\n## Detected project roots\n";
  // A list with nothing in it gets no line, so a project may be shown with its path and stack
  // alone.
  auto line = [&](std::string_view label, const std::vector<std::string>& items,
                  std::string_view sep) {
    if (items.empty()) return;
    out += "  " + std::string(label) + ": " + core::Join(items, sep) + "\n";
  };
  for (const auto& p : roots) {
    out += "- `" + p.rel + "` — " + p.stack + "\n";
    line("signals", p.signals, ", ");
    line("related", p.related, ", ");
    line("key files", p.key_files, ", ");
    line("common commands", p.commands, " | ");
    // The summary is kept whole in projectRoot and shortened here, where it has to fit on one line
    // of the gist.
    if (std::string readme = clampLine(p.readme); !readme.empty()) {
      out += "  readme: " + readme + "\n";
    }
  }
}

}  // namespace repogist
