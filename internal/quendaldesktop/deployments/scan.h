// The repository scan: what can be run in a workspace, found by its project
// manifests, Dockerfiles, compose files and .env files, without running
// anything and without a model. Stateless; every call walks afresh, bounded
// in depth and skipping dependency, build-output and cache folders.
#pragma once

#include <string>
#include <string_view>

#include "internal/shared/core/error.h"
#include "internal/shared/deployments/plan.h"

namespace quendaldesktop::deployments {

using ::deployments::DeployPlan;
using ::deployments::PlanComponent;
using ::deployments::PlanEnv;
using ::deployments::PlanGroup;
using ::deployments::PlanWarning;
using ::deployments::RunOption;
using ::deployments::RuntimeHint;

inline constexpr int scanMaxDepth = 4;

// The plan of the workspace (an absolute folder). Unreadable folders and
// files contribute nothing, so a plan is always made.
core::Result<DeployPlan> Analyze(const std::string& workspace);

// A relative folder with a build-output element ("dist", ".next", ...) is
// never an application.
bool shouldSkipAppDir(std::string_view rel);
// The workspace Makefile has both "APP=" and "dev:".
bool hasZorvakMakefile(const std::string& workspace);

}  // namespace quendaldesktop::deployments
