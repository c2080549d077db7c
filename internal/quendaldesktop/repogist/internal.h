// Pieces of the gist build shared by its sections. Internal to repogist;
// public for the package's tests.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/commandrunner/fswalk.h"
#include "internal/shared/core/context.h"

namespace repogist {

// Entry names never shown in the layout nor searched for project roots.
bool isSkipDir(std::string_view name);

// The workspace being described: its absolute root and paths below it.
// Its listings and walks see it as the discovery scans do
// (commandrunner::ScanTree: never the program's own folders, nor what the
// workspace's ignore rules exclude, nor through a link), and end once `ctx`
// does.
class Tree {
 public:
  explicit Tree(std::string root, core::ContextPtr ctx = core::Context::Background());
  ~Tree();
  const std::string& root() const { return root_; }
  // The entries of the folder `rel` a walk may look at, in name order
  // (with `skip_names` false, also folders named in skipDirs).
  std::vector<commandrunner::DirEntry> entries(std::string_view rel, bool skip_names = true) const;
  commandrunner::ScanTree& scan() const { return *scan_; }
  // Whether the context ended the walks (what they found is then partial).
  bool stopped() const;
  // The absolute path of a workspace-relative one ("." or "" is the root).
  std::string abs(std::string_view rel) const;
  // A file or folder of that name exists (links followed, as for any
  // lookup by name).
  bool exists(std::string_view rel) const;
  bool isDir(std::string_view rel) const;
  // A folder itself, not a link to one: where walks may start.
  bool isRealDir(std::string_view rel) const;
  // The content of a regular file whose real path stays inside the root;
  // nullopt when it is missing, unreadable, not a regular file or leads
  // outside through a link.
  std::optional<std::string> read(std::string_view rel) const;

 private:
  std::string root_;
  std::unique_ptr<commandrunner::ScanTree> scan_;
};

// "a" + "/" + "b", with "." or "" standing for the root.
std::string joinRel(std::string_view dir, std::string_view name);

// Trims each text, drops empty ones and later repeats, keeps the order.
std::vector<std::string> dedupeStrings(const std::vector<std::string>& in);

// The module path of a go.mod's first line ("module x"); "" when none.
std::string goModulePath(std::string_view go_mod);

// The "scripts" of a package.json; nullopt when the file cannot be decoded
// or a script is not a text.
std::optional<std::map<std::string, std::string>> packageScripts(std::string_view package_json);

// The distinct targets of a Makefile in byte order.
std::vector<std::string> sortedMakeTargets(std::string_view makefile);

// The last element of a root's relative path without a leading "cmd-" and
// then "app-"; "" for the workspace root.
std::string projectName(std::string_view rel);

// One line: newlines made spaces, trimmed, at most 140 characters.
std::string clampLine(std::string_view text);

struct projectRoot {
  std::string rel;  // relative to the workspace, "." for the root
  std::string stack;
  std::vector<std::string> signals;
  std::vector<std::string> related;
  std::vector<std::string> key_files;
  std::vector<std::string> commands;
  std::string readme;
};

std::vector<projectRoot> detectProjectRoots(const Tree& tree);
projectRoot summarizeProjectRoot(const Tree& tree, std::string_view rel);

// The sections, each appended to `out`; nothing when it has nothing to show.
void writeProjectRoots(std::string& out, const Tree& tree);
std::vector<std::string> importantDocs(const Tree& tree);

}  // namespace repogist
