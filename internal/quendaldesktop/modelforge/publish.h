// Where forge results can go, and whether a Python for outside training is
// at hand.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/jsonutil/json.h"

namespace modelforge {

// The public model catalog the "github" target points at: the catalog's
// default owner and repository.
inline constexpr std::string_view kCatalogOwner = "quendal";
inline constexpr std::string_view kCatalogRepo = "quendal-models";

// One publish target; only "local" works.
struct Target {
  std::string id;
  std::string label;
  bool implemented = false;
  std::string hint;
};
jsonutil::Json ToJson(const Target& t);
const std::vector<Target>& PublishTargets();

inline constexpr std::string_view kPythonMissingMessage =
    "Python training environment not configured. You can still create personalities, datasets, "
    "and export JSONL.";

// The interpreter found on PATH: the name looked up and its full path.
struct Python {
  std::string command;
  std::string path;
};
// "python3", then "python", looked up on PATH (path_list overrides PATH);
// nothing is run.
std::optional<Python> DetectPython(std::optional<std::string> path_list = std::nullopt);

}  // namespace modelforge
