// Guessed paths that do not exist: recognising the miss from the round's
// error texts and listing the nearest existing folders for the retry.
#include <set>

#include "internal/quendaldesktop/agentrun/engine.h"
#include "internal/quendaldesktop/agentrun/trace.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/shared/agentloop/loop.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace agentrun {
namespace {

// Must stay lowercase, as the error text is lowercased before the search. The trailing blanks in
// two entries are part of the match.
constexpr std::string_view kPathMissPhrases[] = {
    "file not found",        "does not exist", "doesn't exist",  "path was likely incorrect",
    "cannot read ",          "cannot list ",   "cannot propose", "could not propose",
    "outside the workspace", "no such file"};
// Counts the starting folder too, so at most five parents are tried after it.
constexpr int kScoutLevels = 6;
constexpr size_t kScoutEntries = 24;

// The lexical parent of a folder; "" (the root) for "." and top-level names.
std::string parentFolder(std::string_view folder) {
  std::string dir = core::DirName(folder);
  if (dir == "." || dir == "/") return "";
  return dir;
}

}  // namespace

bool isPathMissError(std::string_view text) {
  // A path refused as a secret exists: it was no guess.
  if (::agentloop::refusedPath(text)) return false;
  std::string lower = core::ToLowerASCII(core::TrimSpace(text));
  if (lower.empty()) return false;
  for (auto p : kPathMissPhrases) {
    if (lower.find(p) != std::string::npos) return true;
  }
  return false;
}

bool recoverableSubtaskMiss(std::string_view message, const std::vector<StepTrace>& steps) {
  if (isPathMissError(message)) return true;
  for (const auto& s : steps) {
    if (isPathMissError(s.error)) return true;
  }
  return false;
}

// Climbs until a folder can be listed and has entries. If src/api/v2 does not exist, src/api is
// tried, then src, then the root. An empty folder is treated like a missing one, and a root
// without entries gives an empty result.
std::string scoutDirectoryListing(const files::Browser& browser, std::string_view folder) {
  std::string dir = core::TrimSpaceCopy(folder);
  if (dir == ".") dir.clear();
  for (int level = 0; level < kScoutLevels; ++level) {
    auto items = browser.List(dir);
    if (items && !items->empty()) {
      std::string out = dir.empty() ? "- workspace root:\n" : "- " + dir + "/:\n";
      for (size_t i = 0; i < items->size() && i < kScoutEntries; ++i) {
        const auto& item = (*items)[i];
        out += "  " + item.name + (item.kind == "directory" ? "/\n" : "\n");
      }
      // Tells the model that the list was cut, so a name absent from it may still exist.
      if (items->size() > kScoutEntries) out += "  …\n";
      return out;
    }
    if (dir.empty()) return "";
    dir = parentFolder(dir);
  }
  return "";
}

// Lists the parent folders of missed paths under one heading, which is added only once there is a
// listing to show.
std::string autoScoutForSteps(const std::string& workspace, const std::vector<StepTrace>& steps) {
  if (core::TrimSpace(workspace).empty()) return "";
  files::Browser browser(workspace);
  std::set<std::string> scouted;
  std::string out;
  for (const auto& s : steps) {
    if (!isPathMissError(s.error)) continue;
    std::string path = argPath(s.args);
    if (path.empty()) continue;
    // Cleaning the path first lets different spellings of one folder share an entry in scouted.
    // Misses on a/x.go and a/y.go then produce one listing of a, not two.
    std::string folder = parentFolder(core::CleanPath(path));
    if (!scouted.insert(folder).second) continue;
    std::string listing = scoutDirectoryListing(browser, folder);
    if (listing.empty()) continue;
    if (out.empty()) out = "Actual files on disk (use these paths — do not guess):\n";
    out += listing;
  }
  return core::TrimSpaceCopy(out);
}

}  // namespace agentrun
