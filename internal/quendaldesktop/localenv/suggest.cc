/*
 * Asks a chat model which environment variables an application needs and merges the answer with
 * what is already known. BuildSuggestManifest turns a template into the user message,
 * SuggestComponentEnv makes one call and checks the reply, and SuggestWithRecovery joins the two,
 * retrying once with fewer variables when the context overflows. The code keeps no state between
 * calls.
 */
#include "internal/quendaldesktop/localenv/suggest.h"

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/shared/agentloop/tokens.h"
#include "internal/shared/ai/chat/replyjson.h"
#include "internal/shared/core/strings.h"

namespace localenv {
namespace {

// The member names shown to the model must stay the ones FromJson reads below, "vars" and "notes",
// or the reply decodes to nothing useful.
constexpr std::string_view kSuggestSystemPrompt =
    "You suggest environment variables for running one application locally.\n"
    "\n"
    "Reply with ONLY valid JSON (no markdown):\n"
    "{\n"
    "  \"vars\": [\n"
    "    {\n"
    "      \"key\": \"DATABASE_URL\",\n"
    "      \"value\": \"postgres://localhost:5432/app\",\n"
    "      \"description\": \"why this is needed\",\n"
    "      \"secret\": false,\n"
    "      \"required\": true\n"
    "    }\n"
    "  ],\n"
    "  \"notes\": [\"optional summary\"]\n"
    "}\n"
    "\n"
    "Rules:\n"
    "- Only suggest variables this app likely needs at runtime (ports, DB URLs, API keys, auth "
    "secrets).\n"
    "- Mark secrets (API keys, tokens, passwords) with \"secret\": true and use empty or "
    "placeholder values.\n"
    "- Prefer names already present in .env.example when provided.\n"
    "- Include at most 20 variables.";

struct SuggestReply {
  std::vector<TemplateVar> vars;
  std::vector<std::string> notes;
};

core::Status FromJson(const jsonutil::Json& j, SuggestReply& r) {
  jsonutil::ObjectReader rd(j);
  rd("vars", r.vars)("notes", r.notes);
  return rd.status();
}

}  // namespace

std::string extractEnvJSON(std::string_view reply) {
  // When no JSON object is found, the trimmed reply itself is returned, so the failure shows up as
  // a parse error in SuggestComponentEnv.
  return chat::JSONFromReply(reply, chat::ReplyJSON::kObject).value_or(core::TrimSpaceCopy(reply));
}

std::string BuildSuggestManifest(const std::string& workspace, const ComponentTemplate& t) {
  std::string out = "Workspace: " + workspace;
  out += "\n\nApplication:\n- name: " + t.name + "\n- sourcePath: " + t.source_path;
  if (!t.language.empty()) out += "\n- language: " + t.language;
  if (!t.env_file.empty()) out += "\n- env example file: " + t.env_file;
  if (!t.vars.empty()) {
    // Secret values stay on this machine; the model only needs the names.
    std::vector<TemplateVar> shown = t.vars;
    // Works on a copy, so the template keeps its secret values for the later merge.
    for (auto& v : shown) {
      if (IsSecretVar(v)) v.value.clear();
    }
    out += "\n\nKnown variables from scan:\n" + jsonutil::MarshalIndent(jsonutil::Encode(shown));
  }
  out += "\n\nSuggest accurate environment variables for local dev of this app.";
  return out;
}

core::Result<Suggestion> SuggestComponentEnv(const core::ContextPtr& ctx,
                                             const std::shared_ptr<agents::Agent>& agent,
                                             const std::string& manifest) {
  if (!agent) return core::Fail("agent required");
  agents::ChatRequest req;
  req.messages = {{"system", std::string(kSuggestSystemPrompt), {}}, {"user", manifest, {}}};
  req.max_tokens = envSuggestResponseReserve;
  auto resp = agent->Chat(ctx, req);
  // The error is passed on unwrapped, since SuggestWithRecovery inspects it to recognise a context
  // overflow.
  if (!resp) return std::unexpected(resp.error());
  SuggestReply reply;
  if (auto st = jsonutil::Unmarshal(extractEnvJSON(resp->message), reply); !st) {
    return core::Fail(st.error().Wrap("parse AI env suggestion"));
  }
  // A reply such as {} parses well but suggests nothing; it is an error even if it carries notes.
  if (reply.vars.empty()) return core::Fail("AI returned no env vars");
  Suggestion out;
  for (auto& v : reply.vars) {
    // Overwrites whatever source the model may have given.
    v.source = "ai";
    // The name rule can only raise the flag: a variable the model marked as secret stays secret
    // whatever its name.
    if (IsSecretKey(v.key)) v.secret = true;
  }
  out.tmpl.vars = std::move(reply.vars);
  out.tmpl.source = "ai";
  out.notes = std::move(reply.notes);
  return out;
}

core::Result<Suggestion> SuggestWithRecovery(const core::ContextPtr& ctx,
                                             const std::shared_ptr<agents::Agent>& agent,
                                             const std::string& workspace,
                                             const ComponentTemplate& t) {
  auto got = SuggestComponentEnv(ctx, agent, BuildSuggestManifest(workspace, t));
  // Only an overflow is retried, and only once; other errors, and a second overflow, go to the
  // caller.
  if (!got && agentloop::IsContextOverflow(got.error())) {
    ComponentTemplate fewer = t;
    // Keeps the first entries and drops the tail: of 11 known variables, the first 8 are sent
    // again.
    if (fewer.vars.size() > kRetryKnownVars) fewer.vars.resize(kRetryKnownVars);
    got = SuggestComponentEnv(ctx, agent, BuildSuggestManifest(workspace, fewer));
  }
  if (!got) return std::unexpected(got.error());
  Suggestion out;
  out.tmpl.key = t.key;
  out.tmpl.name = t.name;
  out.tmpl.source_path = t.source_path;
  out.tmpl.language = t.language;
  out.tmpl.env_file = t.env_file;
  // Merges with the full list in t, not the shortened copy, so variables left out of the retry are
  // still in the result.
  out.tmpl.vars = mergeTemplateVars(got->tmpl.vars, t.vars);
  out.tmpl.source = "ai";
  out.notes = std::move(got->notes);
  return out;
}

}  // namespace localenv
