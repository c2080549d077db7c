// A chat model's suggestion of the variables one application needs, merged
// with what is already known of it.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/localenv/templates.h"
#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"

namespace agents {
class Agent;
}

namespace localenv {

// Reply tokens allowed per suggestion call.
inline constexpr int envSuggestResponseReserve = 1200;
// Known variables sent again after a context overflow.
inline constexpr size_t kRetryKnownVars = 8;

struct Suggestion {
  ComponentTemplate tmpl;
  std::vector<std::string> notes;
};

// The user message describing one application.
std::string BuildSuggestManifest(const std::string& workspace, const ComponentTemplate& t);
// One call: a template holding only the suggested variables (source "ai"),
// and the model's notes.
core::Result<Suggestion> SuggestComponentEnv(const core::ContextPtr& ctx,
                                             const std::shared_ptr<agents::Agent>& agent,
                                             const std::string& manifest);
// The suggestion for one listed template (one retry with fewer known
// variables after a context overflow), merged with the template.
core::Result<Suggestion> SuggestWithRecovery(const core::ContextPtr& ctx,
                                             const std::shared_ptr<agents::Agent>& agent,
                                             const std::string& workspace,
                                             const ComponentTemplate& t);
std::string extractEnvJSON(std::string_view reply);

}  // namespace localenv
