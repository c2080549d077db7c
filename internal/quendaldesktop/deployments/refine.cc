/*
 * Asks a chat model to improve a deploy plan and folds its answers back into that plan.
 * AnalyzeWithAIOptions turns the context size into an input budget, has chunkDeployPlan cut the
 * base plan into prompts of about that size, and sends the chunks one after another through
 * refineDeployChunk. Components and notes pile up across the calls and mergeAIDeployPlan runs once
 * at the end, so an error midway drops the answers gathered so far. Services go along with the
 * chunks as context, and the merge takes them from the base plan again.
 */
#include "internal/quendaldesktop/deployments/refine.h"

#include <set>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/deployments/scan_files.h"
#include "internal/shared/agentloop/tokens.h"
#include "internal/shared/ai/chat/replyjson.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {
namespace {

constexpr size_t kMaxNotes = 12;

// The reply shape here must agree with what RefineReply reads: components and notes at the top,
// the plan's own JSON keys such as sourcePath and commandArgv below. It has no type field, so
// mergeAIDeployPlan fills that in.
constexpr std::string_view kRefineSystemPrompt =
    "You analyze a software monorepo to suggest accurate local run and deploy commands.\n"
    "\n"
    "You receive a deterministic scan result. Improve it:\n"
    "- Fix wrong package managers (pnpm vs npm vs yarn) using lockfiles and packageManager field\n"
    "- Prefer make APP=<name> dev BUILD_UI=true for Zorvak-style monorepos when Makefile "
    "supports it\n"
    "- Map Dockerfiles in build/package/<app>/ to the correct applications\n"
    "- Remove build artifacts (.next, dist) mistaken as apps\n"
    "- Suggest realistic native dev commands before generic npm run dev\n"
    "\n"
    "Reply with ONLY valid JSON (no markdown):\n"
    "{\n"
    "  \"components\": [\n"
    "    {\n"
    "      \"name\": \"app-name\",\n"
    "      \"sourcePath\": \"web/foo or cmd/bar\",\n"
    "      \"language\": \"Go|Node.js|Python|Rust\",\n"
    "      \"dockerfile\": \"build/package/foo/Dockerfile or empty\",\n"
    "      \"port\": 8080,\n"
    "      \"runOptions\": [\n"
    "        {\n"
    "          \"method\": \"native\",\n"
    "          \"label\": \"short label\",\n"
    "          \"command\": \"full shell command\",\n"
    "          \"commandArgv\": [\"make\", \"APP=foo\", \"dev\"],\n"
    "          \"cwd\": \"\",\n"
    "          \"notes\": \"why this command\"\n"
    "        }\n"
    "      ],\n"
    "      \"warnings\": [{\"level\":\"warn\",\"title\":\"...\",\"detail\":\"...\"}]\n"
    "    }\n"
    "  ],\n"
    "  \"notes\": [\"summary strings\"]\n"
    "}\n"
    "\n"
    "Keep runOptions allowlisted: make, go, pnpm, npm, yarn, python3, docker compose only.\n"
    "Include at most 25 application components — prioritize cmd/*, web/*, apps/* over nested "
    "internal packages.";

struct RefineReply {
  std::vector<PlanComponent> components;
  std::vector<std::string> notes;
};

core::Status FromJson(const jsonutil::Json& j, RefineReply& r) {
  jsonutil::ObjectReader rd(j);
  rd("components", r.components)("notes", r.notes);
  return rd.status();
}

// Counts three bytes of text to a token, so a budget of 400 tokens allows 1200 bytes. Callers pass
// the user message alone; the system prompt is not counted.
bool fits(const std::string& manifest, int64_t budget) {
  return static_cast<int64_t>(manifest.size()) <= 3 * budget;
}

bool isService(const PlanComponent& c) { return c.type == "service"; }

// The plan with only its services as components.
DeployPlan servicesOnly(const DeployPlan& plan) {
  DeployPlan base = plan;
  base.components.clear();
  for (const auto& c : plan.components) {
    if (isService(c)) base.components.push_back(c);
  }
  return base;
}

bool hasApplication(const DeployPlan& plan) {
  for (const auto& c : plan.components) {
    if (!isService(c)) return true;
  }
  return false;
}

// One model call for one chunk. The agent's error goes back unwrapped, since AnalyzeWithAIOptions
// tests it for a context overflow. A reply that does not parse or lists no components is an error
// too, so a result holds at least one component.
core::Result<RefineReply> refineDeployChunk(const core::ContextPtr& ctx, agents::Agent& agent,
                                            const std::string& workspace, const DeployPlan& chunk) {
  agents::ChatRequest req;
  req.messages = {{"system", std::string(kRefineSystemPrompt), {}},
                  {"user", repoDeployManifest(workspace, chunk), {}}};
  // The same constant that aiAnalyzeInputBudget subtracts, so the answer has the room the prompt
  // left for it.
  req.max_tokens = aiAnalyzeResponseReserve;
  auto resp = agent.Chat(ctx, req);
  if (!resp) return std::unexpected(resp.error());
  RefineReply reply;
  if (auto st = jsonutil::Unmarshal(extractDeployJSON(resp->message), reply); !st) {
    return core::Fail(st.error().Wrap("parse AI deploy plan"));
  }
  if (reply.components.empty()) return core::Fail("AI returned no components");
  return reply;
}

}  // namespace

int64_t aiAnalyzeInputBudget(int64_t context_tokens) {
  // With no size given, 8192 - 1600 - 1000 leaves 5592 tokens. A size of 4096 would leave 1496 and
  // is raised to the floor of 1800.
  int64_t c = context_tokens > 0 ? context_tokens : defaultAIAnalyzeContextTokens;
  int64_t b = c - aiAnalyzeResponseReserve - aiAnalyzeSafetyTokens;
  return b < aiAnalyzeMinInputTokens ? aiAnalyzeMinInputTokens : b;
}

// chunkDeployPlan measures this very text, so whatever is added here counts against the budget by
// itself.
std::string repoDeployManifest(const std::string& workspace, const DeployPlan& plan) {
  std::string out = "Workspace: " + workspace;
  out += "\n\nDeterministic scan JSON:\n" + jsonutil::MarshalIndent(ToJson(plan));
  out += "\n\nRepo hints:\n";
  if (regularFileRel(workspace, "pnpm-lock.yaml")) {
    out += "- Root pnpm-lock.yaml present — use pnpm for Node apps\n";
  }
  if (hasZorvakMakefile(workspace)) {
    out += "- Zorvak Makefile with APP= targets — prefer make APP=<name> dev\n";
  }
  if (dirRel(workspace, "build/package")) {
    out += "- Dockerfiles live under build/package/<app>/ not next to source\n";
  }
  out += "\nRefine the plan for accurate local dev and optional container deploy.";
  return out;
}

// Adds applications in plan order until the next one would push the manifest over the budget, then
// starts again from the services. A plan that fits comes back whole with its component order
// untouched; in cut chunks the services stand first.
std::vector<DeployPlan> chunkDeployPlan(const std::string& workspace, int64_t budget,
                                        const DeployPlan& plan) {
  if (budget <= 0) budget = aiAnalyzeMinInputTokens;
  if (fits(repoDeployManifest(workspace, plan), budget)) return {plan};
  const DeployPlan base = servicesOnly(plan);
  std::vector<DeployPlan> chunks;
  DeployPlan current = base;
  for (const auto& app : plan.components) {
    if (isService(app)) continue;
    DeployPlan candidate = current;
    candidate.components.push_back(app);
    // The hasApplication test keeps a chunk of bare services from being emitted here. An
    // application too big even by itself is therefore still taken, and ends up in a chunk of its
    // own that exceeds the budget.
    if (hasApplication(current) && !fits(repoDeployManifest(workspace, candidate), budget)) {
      chunks.push_back(std::move(current));
      current = base;
      current.components.push_back(app);
    } else {
      current = std::move(candidate);
    }
  }
  // With no application at all the services make the single chunk, so the result is never empty.
  if (hasApplication(current) || chunks.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// A reply without an object falls through as trimmed text, and the parse in refineDeployChunk then
// reports it.
std::string extractDeployJSON(std::string_view reply) {
  return chat::JSONFromReply(reply, chat::ReplyJSON::kObject).value_or(core::TrimSpaceCopy(reply));
}

std::vector<std::string> compactStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& s : list) {
    std::string t(core::TrimSpace(s));
    // The insert both tests and records, so the first of several repeats keeps its place.
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
    if (out.size() >= kMaxNotes) break;
  }
  return out;
}

// The base's services are appended after the model's components, so a service the model left out
// is not lost. Fields not set here, such as stack name and groups, stay those of the base.
DeployPlan mergeAIDeployPlan(const std::vector<PlanComponent>& components,
                             const std::vector<std::string>& notes, const DeployPlan& base) {
  DeployPlan out = base;
  out.components.clear();
  std::set<std::string> seen;
  for (PlanComponent c : components) {
    // Must come before the key below is built, so that a component without a type and one typed
    // "application" count as the same.
    if (c.type.empty()) c.type = "application";
    if (shouldSkipAppDir(c.source_path)) continue;
    // Separate calls may name one application twice; the first copy wins. The same name under
    // another path, cmd/api and cmd/api2, stays separate.
    if (!seen.insert(c.type + "|" + c.source_path + "|" + c.name).second) continue;
    out.components.push_back(std::move(c));
  }
  for (const auto& c : base.components) {
    if (isService(c)) out.components.push_back(c);
  }
  if (!notes.empty()) {
    out.notes = {"AI-refined deploy plan:"};
    for (auto& n : compactStrings(notes)) out.notes.push_back(std::move(n));
  } else {
    out.notes = {"AI-refined deploy plan."};
    out.notes.insert(out.notes.end(), base.notes.begin(), base.notes.end());
  }
  return out;
}

AnalyzeOutcome AnalyzeWithAIOptions(const core::ContextPtr& ctx,
                                    const std::shared_ptr<agents::Agent>& agent,
                                    const std::string& workspace, const AnalyzeOptions& opts,
                                    const DeployPlan& base) {
  auto fail = [&](core::Error e) { return AnalyzeOutcome{base, std::move(e)}; };
  if (!agent) return fail(core::Error("agent required"));
  std::vector<PlanComponent> components;
  std::vector<std::string> notes;
  auto collect = [&](RefineReply& r) {
    components.insert(components.end(), r.components.begin(), r.components.end());
    notes.insert(notes.end(), r.notes.begin(), r.notes.end());
  };
  for (const auto& chunk :
       chunkDeployPlan(workspace, aiAnalyzeInputBudget(opts.context_tokens), base)) {
    auto reply = refineDeployChunk(ctx, *agent, workspace, chunk);
    if (reply) {
      collect(*reply);
      continue;
    }
    // Splitting helps against an overflow alone and takes at least two components, services
    // counted. Other errors end the run at once.
    if (!agentloop::IsContextOverflow(reply.error()) || chunk.components.size() < 2) {
      return fail(reply.error());
    }
    // Too big for the model: one piece per application, each with the
    // services.
    std::vector<DeployPlan> pieces;
    const DeployPlan services = servicesOnly(chunk);
    for (const auto& c : chunk.components) {
      if (isService(c)) continue;
      pieces.push_back(services);
      pieces.back().components.push_back(c);
    }
    if (pieces.empty()) pieces.push_back(chunk);
    for (const auto& piece : pieces) {
      auto part = refineDeployChunk(ctx, *agent, workspace, piece);
      // Pieces are not split again; an overflow here fails the whole run.
      if (!part) return fail(part.error());
      collect(*part);
    }
  }
  if (components.empty()) return fail(core::Error("AI returned no components"));
  return AnalyzeOutcome{mergeAIDeployPlan(components, notes, base), std::nullopt};
}

}  // namespace quendaldesktop::deployments
