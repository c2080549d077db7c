// The env template routes of the environment panel: one template per
// application of the workspace, the model's suggestions and applying a
// template to the workspace variables.
#include "internal/quendaldesktop/app.h"
#include "internal/quendaldesktop/deployments/scan.h"
#include "internal/quendaldesktop/handler_bodies.h"
#include "internal/quendaldesktop/handlers_localenv.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/localenv/suggest.h"
#include "internal/quendaldesktop/localenv/templates.h"
#include "internal/quendaldesktop/reply/reply.h"
#include "internal/quendaldesktop/runsetup/agents.h"
#include "internal/quendaldesktop/workspacescope/scope.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop {
namespace {

// A request without "componentKey" suggests for at most this many apps.
constexpr size_t kMaxSuggestTargets = 12;

// The templates of the workspace's applications as the scan finds them.
core::Result<std::vector<localenv::ComponentTemplate>> listTemplates(localenv::Store& store,
                                                                     const std::string& ws) {
  // Scans the folder on every call, so applications added or removed since the last request are
  // seen. A failed scan returns here with its error.
  auto plan = TRY(deployments::Analyze(ws));
  return localenv::ListComponentTemplates(store, ws, plan.components);
}

// Templates as replies show them: secret values masked.
std::vector<localenv::ComponentTemplate> shown(std::vector<localenv::ComponentTemplate> list) {
  for (auto& t : list) t = localenv::ShownTemplate(std::move(t));
  return list;
}

// Returns a pointer into the list, valid only while that list lives unchanged, or null when no key
// matches. The match is exact, so callers trim the key first.
const localenv::ComponentTemplate* findTemplate(
    const std::vector<localenv::ComponentTemplate>& list, std::string_view key) {
  for (const auto& t : list) {
    if (t.key == key) return &t;
  }
  return nullptr;
}

}  // namespace

core::Result<App::Json> App::handleListEnvTemplates(R& r, localenv::Store& env,
                                                    const workspacescope::DeploymentDeps& deps) {
  auto list = listTemplates(env, deps.workspace);
  if (!list) return FailWith(500, list.error());
  // The count is read before the list is moved into the reply.
  return jsonutil::Object()
      .Put("appCount", static_cast<int64_t>(list->size()))
      .Put("components", shown(std::move(*list)));
}

// Asks the model about one application or the first twelve, saves each usable suggestion, then
// lists the templates again for the reply. A failure for one application is reported in "aiError"
// and does not undo or stop the others.
core::Result<App::Json> App::handleSuggestEnvTemplatesAI(R& r, localenv::Store& env,
                                                         const workspacescope::DeploymentDeps& deps,
                                                         const SuggestTemplatesRequest& body) {
  // Comes before the scan, so a request without an agent fails the same way whatever key it names.
  auto agent = agents_->Resolve(r.ctx(), body.agent_id);
  if (!agent) return FailWith(400, agent.error());
  auto list = listTemplates(env, deps.workspace);
  if (!list) return FailWith(500, list.error());

  std::vector<localenv::ComponentTemplate> targets;
  std::vector<std::string> notes;
  if (std::string_view key = core::TrimSpace(body.component_key); !key.empty()) {
    const auto* t = findTemplate(*list, key);
    if (!t) return FailWith(400, "component not found");
    targets.push_back(*t);
  } else {
    targets = *list;
    if (targets.size() > kMaxSuggestTargets) {
      targets.resize(kMaxSuggestTargets);
      notes.push_back("AI limited to first 12 apps — use Suggest on one card for more.");
    }
  }

  int64_t updated = 0;
  std::vector<std::string> errors;
  // One application at a time. With twelve targets and one bad reply, updated ends at 11 and
  // errors holds one entry.
  for (const auto& t : targets) {
    auto suggestion = localenv::SuggestWithRecovery(r.ctx(), *agent, deps.workspace, t);
    if (!suggestion) {
      errors.push_back(t.name + ": " + suggestion.error().message());
      continue;
    }
    if (auto st = localenv::SaveComponentTemplate(env, suggestion->tmpl); !st) {
      errors.push_back(t.name + ": save: " + st.error().message());
      continue;
    }
    ++updated;
    // Reached only after a successful save, so notes of a suggestion that was not kept are left
    // out. The note about the limit, if there is one, stays first.
    notes.insert(notes.end(), suggestion->notes.begin(), suggestion->notes.end());
  }

  // Read again because the list from above does not contain what was just saved.
  auto after = listTemplates(env, deps.workspace);
  if (!after) return FailWith(500, after.error());
  jsonutil::Object reply;  // members in byte order of their keys
  if (!errors.empty()) reply.Put("aiError", core::Join(errors, "; "));
  reply.Put("components", shown(std::move(*after)));
  if (!notes.empty()) reply.Put("notes", notes);
  reply.Put("updated", updated);
  return std::move(reply).Build();
}

// Writes a template's variables to the workspace, either those named in "keys" or the whole
// template, and answers with the variables as they now stand.
core::Result<Reply> App::handleApplyEnvTemplate(R& r, localenv::Store& env,
                                                const workspacescope::DeploymentDeps& deps,
                                                const ApplyTemplateRequest& body) {
  std::string_view key = core::TrimSpace(body.component_key);
  if (key.empty()) return FailWith(400, "componentKey required");
  auto list = listTemplates(env, deps.workspace);
  if (!list) return FailWith(500, list.error());
  const auto* t = findTemplate(*list, key);
  if (!t) return FailWith(404, "component not found");
  // Applies the template as listed, not as shown: the masked form would store the mask in place of
  // a secret value.
  if (auto st = localenv::ApplyComponentTemplate(env, deps.workspace, *t, body.keys); !st) {
    return varsWriteFailed(r.ctx(), env, st.error());
  }
  // What it set waits for the user's word: the page asks.
  return varsReply(r.ctx(), env, t->key);
}

}  // namespace quendaldesktop
