// File lookups confined to the workspace and the small text rules of the
// gist build.
#include <sys/stat.h>

#include <algorithm>
#include <set>

#include "internal/quendaldesktop/repogist/internal.h"
#include "internal/quendaldesktop/repogist/repogist.h"
#include "internal/quendaldesktop/safepath/safepath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/jsonutil/json.h"

namespace repogist {
namespace {

// Compared as whole names with exact case: `builds` or `Build` is not skipped. The layout asks for
// files too, so a plain file called `build` is hidden there as well.
constexpr std::string_view kSkipDirs[] = {".git",  "node_modules", "vendor", "dist",
                                          "build", ".quendal",     "target", "__pycache__"};
// Counted in characters, not bytes.
constexpr size_t kMaxLineChars = 140;

}  // namespace

bool isSkipDir(std::string_view name) {
  return std::find(std::begin(kSkipDirs), std::end(kSkipDirs), name) != std::end(kSkipDirs);
}

// The limit counts characters, and the cut mark is added after the cut: with a limit of 3, "abcde"
// becomes "abc" plus kCutMark. A caller must not take `limit` as the greatest length of the
// result.
std::string capText(std::string_view text, size_t limit) {
  if (core::RuneCount(text) <= limit) return std::string(text);
  return core::CutRunes(text, limit) + std::string(kCutMark);
}

// No "./" is ever put in front, and other code relies on that: project paths are tested for
// prefixes such as "apps/", and their depth is counted by slashes, where "./web" would count as
// two elements instead of one.
std::string joinRel(std::string_view dir, std::string_view name) {
  if (dir.empty() || dir == ".") return std::string(name);
  return std::string(dir) + "/" + std::string(name);
}

// scan_ is built from root_, not from the parameter, which has been moved from by then. This needs
// root_ to stay declared before scan_ in the class, since members are initialised in that order.
Tree::Tree(std::string root, core::ContextPtr ctx)
    : root_(std::move(root)),
      scan_(std::make_unique<commandrunner::ScanTree>(root_, std::move(ctx))) {}

Tree::~Tree() = default;

std::vector<commandrunner::DirEntry> Tree::entries(std::string_view rel, bool skip_names) const {
  return scan_->Entries(rel, skip_names);
}

bool Tree::stopped() const { return scan_->Stopped(); }

// Joins the paths only; whether the result really lies inside the root is checked in read().
std::string Tree::abs(std::string_view rel) const {
  if (rel.empty() || rel == ".") return root_;
  return core::JoinPath(root_, rel);
}

bool Tree::exists(std::string_view rel) const { return core::PathExists(abs(rel)); }

bool Tree::isDir(std::string_view rel) const { return core::IsDir(abs(rel)); }

bool Tree::isRealDir(std::string_view rel) const {
  struct stat st;
  // lstat describes the link itself, so a link to a folder gives false, as does a path that cannot
  // be looked up.
  return ::lstat(abs(rel).c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// An empty file gives an empty string, which callers can tell from nullopt. The type check and the
// reading both use the resolved path, not the name that was asked for.
std::optional<std::string> Tree::read(std::string_view rel) const {
  auto path = safepath::Resolve(root_, rel);
  if (!path || !core::IsRegularFile(*path)) return std::nullopt;
  auto text = core::ReadFile(*path);
  if (!text) return std::nullopt;
  return std::move(*text);
}

std::vector<std::string> dedupeStrings(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : in) {
    std::string t = core::TrimSpaceCopy(s);
    // The set keeps a copy of the trimmed text, so `t` can still be moved into the result. Being
    // first decides the place: " a ", "b", "a" gives "a", "b".
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::string goModulePath(std::string_view go_mod) {
  // Without a newline find() gives npos and substr takes the whole text.
  std::string_view first = core::TrimSpace(go_mod.substr(0, go_mod.find('\n')));
  // Needs a space after the word: a first line that is a comment, or has a tab there, gives "".
  if (!first.starts_with("module ")) return "";
  return core::TrimSpaceCopy(first.substr(7));
}

std::optional<std::map<std::string, std::string>> packageScripts(std::string_view package_json) {
  auto doc = jsonutil::Parse(package_json);
  if (!doc || !doc->is_object()) return std::nullopt;
  const jsonutil::Json* scripts = jsonutil::Find(*doc, "scripts");
  std::map<std::string, std::string> out;
  // No scripts is a valid answer and gives an empty map; nullopt is kept for content of the wrong
  // shape.
  if (scripts == nullptr || scripts->is_null()) return out;
  if (!scripts->is_object()) return std::nullopt;
  for (const auto& [name, value] : scripts->items()) {
    // One value that is not a string rejects the whole set, including the scripts already
    // collected.
    if (!value.is_string()) return std::nullopt;
    out[name] = value.get<std::string>();
  }
  return out;
}

std::vector<std::string> sortedMakeTargets(std::string_view makefile) {
  std::set<std::string> targets;
  for (const auto& line : core::Split(makefile, "\n")) {
    // Indented lines are recipes or continuations, whose colons do not name a target.
    if (line.starts_with("\t") || line.starts_with(" ")) continue;
    size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    std::string t = core::TrimSpaceCopy(std::string_view(line).substr(0, colon));
    // Drops lists of several targets, names with a leading dot such as .PHONY, and pattern rules.
    // What remains is a text rule, not a parse of make: "VAR := 1" gives "VAR".
    if (t.empty() || t.find(' ') != std::string::npos || t.starts_with(".") ||
        t.find('%') != std::string::npos) {
      continue;
    }
    targets.insert(std::move(t));
  }
  return {targets.begin(), targets.end()};
}

std::string projectName(std::string_view rel) {
  std::string_view r = core::TrimChars(rel, "/");
  if (r.empty() || r == ".") return "";
  std::string_view name = r.substr(r.rfind('/') == std::string_view::npos ? 0 : r.rfind('/') + 1);
  // Each prefix is taken off once and in this order: "cmd-app-shop" becomes "app-shop" and then
  // "shop", while "app-cmd-x" ends as "cmd-x".
  name = core::TrimPrefix(name, "cmd-");
  name = core::TrimPrefix(name, "app-");
  return std::string(name);
}

std::string clampLine(std::string_view text) {
  std::string line = core::TrimSpaceCopy(core::ReplaceAll(text, "\n", " "));
  if (core::RuneCount(line) <= kMaxLineChars) return line;
  // 139 characters and the "…" make exactly 140.
  return core::CutRunes(line, kMaxLineChars - 1) + "…";
}

}  // namespace repogist
