// What the repair loop needs to know about Dockerfiles and failed builds:
// whether a model's reply is a Dockerfile at all, and whether a failed build
// is the Dockerfile's fault.
#pragma once

#include <string>
#include <string_view>
#include <vector>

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

// What the Dockerfile's RUN steps (ONBUILD triggers included) mount that
// has a source (a bind mount, the default, of the context or of another
// stage or image; a cache), each as its mount text, in order, once: what a
// container tool that follows a link in a mount's source could carry out of
// the build's copy. tmpfs, secret and ssh mounts mount no source of the
// Dockerfile's choosing, unless a variable may change their text.
std::vector<std::string> DockerfileMounts(std::string_view text);

}  // namespace quendaldesktop::deployments
