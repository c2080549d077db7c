// A chat model's refinement of the scan's plan: the plan is cut into chunks
// whose prompt fits the model's context, each chunk is one call (a chunk that
// still overflows is split further), and the answers are merged. All or
// nothing: any failure leaves the caller with the base plan and the error.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/quendaldesktop/deployments/scan.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {
class Agent;
}

namespace quendaldesktop::deployments {

inline constexpr int defaultAIAnalyzeContextTokens = 8192;
inline constexpr int aiAnalyzeResponseReserve = 1600;
inline constexpr int aiAnalyzeSafetyTokens = 1000;
inline constexpr int aiAnalyzeMinInputTokens = 1800;

struct AnalyzeOptions {
  int64_t context_tokens = 0;  // the model's context size; 0 or less: not given
};

// What the refinement gives: the refined plan, or the base plan and why not.
struct AnalyzeOutcome {
  DeployPlan plan;
  std::optional<core::Error> error;
};

AnalyzeOutcome AnalyzeWithAIOptions(const core::ContextPtr& ctx,
                                    const std::shared_ptr<agents::Agent>& agent,
                                    const std::string& workspace, const AnalyzeOptions& opts,
                                    const DeployPlan& base);

// The input budget in tokens for a context size.
int64_t aiAnalyzeInputBudget(int64_t context_tokens);
// The user message of one call.
std::string repoDeployManifest(const std::string& workspace, const DeployPlan& plan);
std::vector<DeployPlan> chunkDeployPlan(const std::string& workspace, int64_t budget,
                                        const DeployPlan& plan);
// The text from the first "{" to the last "}", else the trimmed reply.
std::string extractDeployJSON(std::string_view reply);
DeployPlan mergeAIDeployPlan(const std::vector<PlanComponent>& components,
                             const std::vector<std::string>& notes, const DeployPlan& base);
// Trimmed, blanks and repeats dropped, at most 12.
std::vector<std::string> compactStrings(const std::vector<std::string>& list);

}  // namespace quendaldesktop::deployments
