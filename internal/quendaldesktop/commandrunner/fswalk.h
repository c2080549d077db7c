// Directory listing for the discovery scans (one-click commands, test
// files, the repo gist): names in byte order, the kind of each entry taken
// without following links, unreadable folders read as empty; and the one
// rule of what those scans never look into.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/context.h"

namespace commandrunner {

struct DirEntry {
  std::string name;
  bool is_dir = false;      // a real folder (a link to a folder is not one)
  bool is_regular = false;  // a regular file (not a link)
};

// The entries of a folder sorted by name; empty when it cannot be read.
std::vector<DirEntry> ReadDirSorted(const std::string& dir);

// Exists after following links and is not a folder.
bool fileExists(const std::string& path);
// Exists after following links and is a folder.
bool dirExists(const std::string& path);

// The patterns of one ignore file (a `.gitignore`, the repository's
// info/exclude) as git reads them: blank lines and "#" comments left out,
// "!" re-includes, a final "/" matches folders only, a "/" at the start or
// in the middle anchors the pattern at the file's folder (else it matches a
// name at any depth), "*", "?", "[...]" and "**" as git has them.
class IgnoreFile {
 public:
  // `base`: the folder the file lies in, relative to the workspace ("" for
  // the workspace itself).
  IgnoreFile(std::string base, std::string_view text);
  // Whether a pattern matches `rel` (relative to the workspace, below
  // `base`): nullopt when none does, else whether the last one that does
  // ignores it (false: it re-includes it).
  std::optional<bool> Decides(std::string_view rel, bool is_dir) const;
  bool empty() const { return patterns_.empty(); }

 private:
  struct Pattern {
    std::string glob;
    bool negate = false;
    bool dir_only = false;
    bool anchored = false;
  };
  std::string base_;
  std::vector<Pattern> patterns_;
};

// git's wildcard match of a whole path: "*" and "?" never match "/", "**"
// as a whole path element matches any number of them, "[...]" a class
// ("!" or "^" negates), "\" escapes.
bool IgnoreGlobMatch(std::string_view pattern, std::string_view path);

// A workspace as the discovery scans see it: every listing leaves out, and
// no walk enters, the folders scanSkipDirs names, the program's own folders
// (safepath::kOwnFolders) and what the workspace's ignore rules exclude (the
// repository's info/exclude, and each `.gitignore` met on the way, deeper
// ones deciding over shallower ones, as git has them). Links are never
// followed. Once `ctx` ends every listing is empty, so a walk of any size
// ends within one folder's listing.
class ScanTree {
 public:
  explicit ScanTree(std::string root, core::ContextPtr ctx = core::Context::Background());
  ~ScanTree();
  ScanTree(const ScanTree&) = delete;
  ScanTree& operator=(const ScanTree&) = delete;

  const std::string& root() const { return root_; }
  // The absolute path of a workspace-relative one ("" or "." is the root).
  std::string Abs(std::string_view rel) const;
  // The entries of the folder `rel` that scans look at, in name order;
  // empty when it cannot be read, is left out itself, or the context
  // ended. With `skip_names` false, folders are not left out for their
  // names (scanSkipDirs), only for what they are.
  std::vector<DirEntry> Entries(std::string_view rel, bool skip_names = true);
  // Whether the walks were stopped by the context.
  bool Stopped() const;

 private:
  // Whether the entry `rel` (of the folder `dir_rel`) is ignored.
  bool ignored(std::string_view dir_rel, std::string_view rel, bool is_dir) const;
  // The ignore files that apply in `dir_rel`, the shallowest first.
  std::vector<const IgnoreFile*> rulesFor(std::string_view dir_rel) const;

  const std::string root_;
  const core::ContextPtr ctx_;
  std::unique_ptr<IgnoreFile> exclude_;
  // The `.gitignore` of each folder listed so far that has one.
  std::map<std::string, IgnoreFile, std::less<>> gitignores_;
};

}  // namespace commandrunner
