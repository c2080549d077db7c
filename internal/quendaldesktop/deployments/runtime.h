// The container runtime as the scan and the runtime route report it, and the
// names of a deployment's image and container.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::deployments {

struct RuntimeStatus {
  bool available = false;
  std::string name;
  std::string path;
  std::string message;  // why none is available
  bool operator==(const RuntimeStatus&) const = default;
};

jsonutil::Json ToJson(const RuntimeStatus& v);

// Detects the tool afresh.
RuntimeStatus DetectRuntime();

// The deployment name lower-cased, runs of other characters than a-z and 0-9
// as one "-", at most 32 bytes; "app" when nothing is left.
std::string slug(std::string_view name);
// "zorvak-local-<slug>:<first 8 of id>".
std::string ImageTag(std::string_view name, std::string_view id);
// "zorvak-<slug>-<first 8 of id>".
std::string ContainerName(std::string_view name, std::string_view id);
// A name the tool accepts as a container name and cannot take for an option:
// a letter or digit, then letters, digits, "_", "." or "-".
bool ValidContainerName(std::string_view name);

}  // namespace quendaldesktop::deployments
