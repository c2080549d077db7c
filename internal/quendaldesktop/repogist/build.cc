// The gist text, section by section: header, markers, detected project
// roots, read first, layout, README excerpt and common commands.
#include <algorithm>
#include <functional>

#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/fswalk.h"
#include "internal/quendaldesktop/repogist/internal.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"

namespace repogist {
namespace {

// `name` is the path looked up below the workspace root, `marker` the text printed for it. The
// printed order comes from sorting the texts, so the order of the table has no effect.
struct Marker {
  std::string_view name;
  std::string_view marker;
};
constexpr Marker kMarkers[] = {
    {"go.mod", "Go (go.mod)"},
    {"package.json", "Node (package.json)"},
    {"pnpm-lock.yaml", "pnpm"},
    {"Makefile", "Makefile"},
    {"makefile", "Makefile"},
    {"Cargo.toml", "Rust"},
    {"pyproject.toml", "Python"},
    {"docs", "docs/"},
    {"cmd", "cmd/"},
    {"internal", "internal/"},
    {"web", "web/"},
    {"AGENTS.md", "AGENTS.md"},
    {"CONTRIBUTING.md", "CONTRIBUTING.md"},
};

// Documents an agent should read first, when the workspace has them:
// general conventions that fit most repositories.
constexpr std::string_view kImportantDocs[] = {
    "AGENTS.md",
    "README.md",
    "CONTRIBUTING.md",
    "ARCHITECTURE.md",
    "DEVELOPMENT.md",
    "docs/README.md",
    "docs/architecture.md",
    "docs/development.md",
    "docs/developing.md",
    "docs/getting-started.md",
};

// In order of preference: writeReadme takes the first of these that holds more than white space.
constexpr std::string_view kReadmeNames[] = {"README.md", "README", "readme.md"};

// These four strings are four columns wide each, so a child's branch sign lines up under its
// parent's name. Changing the width of one means changing the others.
constexpr std::string_view kLast = "└── ";
constexpr std::string_view kMid = "├── ";
constexpr std::string_view kPipeIndent = "│   ";
constexpr std::string_view kBlankIndent = "    ";

// The branch and HEAD lines are left out when git gave no value. The time of generation goes into
// the text, so two builds of an unchanged workspace can still differ.
void writeHeader(std::string& out, const std::string& abs, const GitInfo& git) {
  out += "# Repo gist\n\n";
  out +=
      "Compact static overview for Zorvak Tidewell agents. Use read_file/search for details — do "
      "not re-list the whole repo unless something changed.\n\n";
  out += "- workspace: " + core::BaseName(abs) + "\n";
  if (!git.branch.empty()) out += "- git branch: " + git.branch + "\n";
  if (!git.head.empty()) out += "- git HEAD: " + git.head + "\n";
  out += "- generated: " + core::FormatRFC3339(core::Now()) + "\n";
}

void writeMarkers(std::string& out, const Tree& tree) {
  std::vector<std::string> found;
  for (const auto& m : kMarkers) {
    if (tree.exists(m.name)) found.emplace_back(m.marker);
  }
  // Leaving here cannot lose the module line below: go.mod is itself in kMarkers, so a workspace
  // that has one has at least that entry.
  if (found.empty()) return;
  std::sort(found.begin(), found.end());
  out += "\n## Markers\n";
  for (const auto& m : found) out += "- " + m + "\n";
  // The marker above needs just the name to exist, while read() also wants a regular file inside
  // the workspace. A go.mod that links outside is therefore listed without its module path.
  if (auto go_mod = tree.read("go.mod")) {
    if (std::string module = goModulePath(*go_mod); !module.empty()) {
      out += "- go module: " + module + "\n";
    }
  }
}

void writeImportantDocs(std::string& out, const Tree& tree) {
  auto docs = importantDocs(tree);
  if (docs.empty()) return;
  out += "\n## Read first\n";
  for (const auto& d : docs) out += "- `" + d + "`\n";
}

// Writes the second level of the layout. `indent` is what the parent's line leaves on the left: a
// pipe while more top entries follow, blanks under the last one.
void writeTreeChildren(std::string& out, const Tree& tree, const std::string& name,
                       std::string_view indent) {
  std::vector<std::string> names;
  // A listing of two levels, not a walk: every name but the skip names.
  for (const auto& e : commandrunner::ReadDirSorted(tree.abs(name))) {
    if (isSkipDir(e.name)) continue;
    // The slash is part of the name before the sort, so it takes part in the byte order: `a.txt`
    // comes before the folder `a/`, since '.' is smaller than '/'.
    names.push_back(e.is_dir ? e.name + "/" : e.name);
  }
  std::sort(names.begin(), names.end());
  // Cut after sorting, so the names kept are the first in byte order. The "…" comes on top of the
  // limit: with 21 names and a limit of 14 the folder shows 15 lines.
  if (names.size() > maxChildrenPerDir) {
    names.resize(maxChildrenPerDir);
    names.emplace_back("…");
  }
  // The closing branch sign goes to the last line written, which is the "…" when the list was cut.
  for (size_t i = 0; i < names.size(); ++i) {
    out +=
        std::string(indent) + std::string(i + 1 == names.size() ? kLast : kMid) + names[i] + "\n";
  }
}

void writeTree(std::string& out, const Tree& tree) {
  std::vector<commandrunner::DirEntry> top;
  for (auto& e : commandrunner::ReadDirSorted(tree.root())) {
    if (!isSkipDir(e.name)) top.push_back(std::move(e));
  }
  if (top.empty()) return;
  // Folders go before files so that the cut below drops files first; a folder is lost only when
  // the folders alone exceed maxTopEntries. With 15 folders, 17 files and a limit of 24, all
  // folders and nine files stay.
  std::stable_sort(top.begin(), top.end(),
                   [](const commandrunner::DirEntry& a, const commandrunner::DirEntry& b) {
                     if (a.is_dir != b.is_dir) return a.is_dir;
                     return a.name < b.name;
                   });
  // Unlike the second level, this cut leaves no "…" behind. It has to come before the loop, which
  // picks the closing sign from the final size.
  if (top.size() > maxTopEntries) top.resize(maxTopEntries);
  out += "\n## Layout (2 levels)\n```\n.\n";
  for (size_t i = 0; i < top.size(); ++i) {
    bool last = i + 1 == top.size();
    const auto& e = top[i];
    out += std::string(last ? kLast : kMid) + e.name + (e.is_dir ? "/" : "") + "\n";
    // A link to a folder does not count as a folder in these entries, so it is shown as a plain
    // name and not opened.
    if (e.is_dir) writeTreeChildren(out, tree, e.name, last ? kBlankIndent : kPipeIndent);
  }
  out += "```\n";
}

// Shows one README at most. A file that is missing, unreadable or blank does not end the search;
// the next name gets its turn.
void writeReadme(std::string& out, const Tree& tree) {
  for (auto name : kReadmeNames) {
    auto text = tree.read(name);
    if (!text) continue;
    std::string_view trimmed = core::TrimSpace(*text);
    if (trimmed.empty()) continue;
    out += "\n## README excerpt\n```\n" + capText(trimmed, maxReadmeChars) + "\n```\n";
    return;
  }
}

void writeCommands(std::string& out, const Tree& tree) {
  // The scan runs on the tree's own ScanTree, so a context that ends during it shows up in
  // tree.stopped(), which Build asks after this last section.
  auto commands = commandrunner::ScanRunnableCommands(tree.scan());
  if (commands.empty()) return;
  out += "\n## Common commands\n";
  for (size_t i = 0; i < commands.size() && i < maxCommands; ++i) {
    std::string label = core::TrimSpaceCopy(commands[i].label);
    // A command whose label is blank is shown by its command text, so the bullet does not stay
    // empty.
    out += "- " + (label.empty() ? commands[i].command : label) + "\n";
  }
}

// Files named README.md (any letter case) below `rel`, in walk order, until
// the list holds maxDocs entries. Links are not followed; the program's own
// folders (the threads' loop documents) and ignored ones are not entered.
void collectDocReadmes(const Tree& tree, const std::string& rel, std::vector<std::string>& docs) {
  // No skip names here: only the program's own folders and what is ignored.
  for (const auto& e : tree.entries(rel, /*skip_names=*/false)) {
    // Checked for each entry and not once per call, because the recursive call below may have
    // filled the list in the meantime.
    if (docs.size() >= maxDocs) return;
    std::string child = joinRel(rel, e.name);
    if (e.is_dir) {
      collectDocReadmes(tree, child, docs);
    } else if (core::EqualFoldASCII(e.name, "README.md") &&
               std::find(docs.begin(), docs.end(), child) == docs.end()) {
      // The search by path above matters for docs/README.md: importantDocs has already taken it
      // from the fixed list when the walk of `docs` meets it again.
      docs.push_back(std::move(child));
    }
  }
}

}  // namespace

// The fixed names come first and in table order, then READMEs found below `docs` fill what room is
// left. Both parts stop at maxDocs.
std::vector<std::string> importantDocs(const Tree& tree) {
  std::vector<std::string> docs;
  for (auto path : kImportantDocs) {
    if (docs.size() >= maxDocs) break;
    if (tree.exists(path)) docs.emplace_back(path);
  }
  // A `docs` that is a link is not walked, though the fixed names above may still be found through
  // it, since exists() follows links.
  if (docs.size() < maxDocs && tree.isRealDir("docs")) collectDocReadmes(tree, "docs", docs);
  return docs;
}

core::Result<std::string> Build(std::string_view workspace, const GitInfo& git) {
  return Build(core::Context::Background(), workspace, git);
}

core::Result<std::string> Build(const core::ContextPtr& ctx, std::string_view workspace,
                                const GitInfo& git) {
  // Made absolute before anything else, because the header prints the last path element: for a
  // workspace given as "." that would otherwise not be the folder's name.
  std::string abs = TRY(core::AbsPath(workspace));
  Tree tree(abs, ctx);
  std::string out;
  // Each section appends to `out` and starts with its own blank line, or adds nothing when it is
  // empty, so sections can be moved without touching the others. The check of tree.stopped() has
  // to stay after the last one that walks.
  writeHeader(out, abs, git);
  writeMarkers(out, tree);
  writeProjectRoots(out, tree);
  writeImportantDocs(out, tree);
  writeTree(out, tree);
  writeReadme(out, tree);
  writeCommands(out, tree);
  // A walk the context cut short shows part of the workspace: not a gist.
  if (tree.stopped()) return core::Fail(ctx->Err().value_or(core::Error(core::kCanceled)));
  while (out.ends_with("\n")) out.pop_back();
  // Newlines at the end are gone by now and do not use up the limit. A text that is cut also
  // carries kCutMark on top of maxGistChars.
  return capText(out, maxGistChars);
}

}  // namespace repogist
