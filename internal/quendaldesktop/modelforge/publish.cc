/*
 * Lists the publish targets and looks for a Python interpreter by name.
 */
#include "internal/quendaldesktop/modelforge/publish.h"

#include <fmt/core.h>

#include "internal/shared/process/process.h"

namespace modelforge {

jsonutil::Json ToJson(const Target& t) {
  // The hint key is left out when there is no hint, as for "s3".
  return jsonutil::Object()
      .Put("id", t.id)
      .Put("label", t.label)
      .Put("implemented", t.implemented)
      .PutOmitEmpty("hint", t.hint);
}

const std::vector<Target>& PublishTargets() {
  // Built on the first call and not freed, so the returned reference stays valid until the program
  // ends.
  static const auto* targets = new std::vector<Target>{
      {"local", "Local folder", true, "Export JSONL / job spec to a folder you choose."},
      {"github", "GitHub Release", false,
       fmt::format("Default public catalog: {}/{}.", kCatalogOwner, kCatalogRepo)},
      {"s3", "S3 bucket", false, ""},
      {"huggingface", "Hugging Face", false, ""},
      {"custom", "Custom URL", false, ""},
  };
  return *targets;
}

std::optional<Python> DetectPython(std::optional<std::string> path_list) {
  // The first name found wins, so "python" counts when "python3" is absent.
  for (const char* name : {"python3", "python"}) {
    if (auto p = process::LookPath(name, path_list)) return Python{name, *p};
  }
  return std::nullopt;
}

}  // namespace modelforge
