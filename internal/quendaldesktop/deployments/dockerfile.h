// What the repair loop needs to know about Dockerfiles and failed builds:
// whether a model's reply is a Dockerfile at all, and whether a failed build
// is the Dockerfile's fault.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"

namespace quendaldesktop::deployments {

// Succeeds when the text reads as a Dockerfile: its first instruction is
// FROM (after any ARG lines), and every line is an instruction, a
// continuation of one, a heredoc body, a comment or blank. The error names
// the first line that is none of these.
core::Status CheckDockerfile(std::string_view text);

// Why a failed build is not the Dockerfile's fault ("pulling a base image",
// "network", "container engine"), or "" when the Dockerfile may be to blame.
// `output` is the tool's error with its output.
std::string BuildFailureOutsideDockerfile(std::string_view output);

}  // namespace quendaldesktop::deployments
