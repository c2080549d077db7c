// The skill-backed tools: the four read-only exploration skills, the skill
// catalogue, run_skill and bulk_search_replace.
#include <fmt/core.h>

#include "internal/quendaldesktop/chatturns/agent_tools_internal.h"

namespace quendaldesktop::chatturns {
namespace {

struct ReadOnlySkill {
  std::string_view name;
  std::string_view description;
  std::string_view hint;
};

constexpr ReadOnlySkill kReadOnlySkills[] = {
    {"explore_path",
     "List a directory OR read a file at one path. Use when unsure if a path is a file or folder "
     "— never use read_file on a directory.",
     R"({"path": "applications/pellworth-core/app/routes/api_v3/controllers"})"},
    {"find_files",
     "Find files by name substring. Use before read_file when the exact path is unknown.",
     R"({"query": "access_levels", "path": "applications/pellworth-core"})"},
    {"calc", "Evaluate a numeric math expression (+ - * / %). Use instead of mental math.",
     R"({"expression": "(40*12)/8"})"},
    {"count_matches", "Count grep matches across files before bulk replace (read-only scout).",
     R"({"pattern": "require\\(", "path": "app/controllers", "regex": true})"},
};

core::Result<std::string> runSkill(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                   const ::agentloop::Args& args) {
  std::string name = textArg(args, "skill");
  if (name.empty()) name = textArg(args, "name");
  if (name.empty()) return core::Fail("missing required arg: skill");
  if (kit.canWrite()) return runAgentSkill(ctx, kit, *kit.skills, name, args);
  return runReadOnlySkill(ctx, kit, *kit.skills, name, args);
}

core::Result<std::string> bulkSearchReplace(const core::ContextPtr& ctx, const AgentToolKit& kit,
                                            const ::agentloop::Args& args) {
  return runAgentSkill(ctx, kit, *kit.bulk, "bulk_search_replace", args);
}

core::Result<std::string> listSkills(const core::ContextPtr&, const AgentToolKit& kit,
                                     const ::agentloop::Args&) {
  return "Available skills:\n" + kit.skills->Catalog();
}

}  // namespace

std::vector<::agentloop::Tool> readOnlySkillTools(ToolKit kit) {
  std::vector<::agentloop::Tool> tools;
  for (const auto& s : kReadOnlySkills) {
    std::string name(s.name);
    tools.push_back({name, std::string(s.description), std::string(s.hint),
                     [kit, name](const core::ContextPtr& ctx, const ::agentloop::Args& args) {
                       return runReadOnlySkill(ctx, *kit, *kit->skills, name, args);
                     }});
  }
  return tools;
}

::agentloop::Tool listSkillsTool(ToolKit kit) {
  return kitTool("list_skills",
                 "List deterministic code skills (bulk replace, codemods, explore) available in "
                 "this workspace.",
                 "{}", std::move(kit), listSkills);
}

::agentloop::Tool runSkillTool(ToolKit kit) {
  return kitTool("run_skill",
                 "Run a deterministic code skill by name. Skills use "
                 "BeforeStart→Init→Run→AfterEnd. Read-only skills work without a session; edit "
                 "skills propose Changes.",
                 R"({"skill": "trim_trailing_whitespace", "path": "src/"})", std::move(kit),
                 runSkill);
}

::agentloop::Tool bulkSearchReplaceTool(ToolKit kit) {
  return kitTool(
      "bulk_search_replace",
      "Mechanical find-and-replace across files (literal or regex). Proposes pending "
      "diffs — use instead of AI rewrite for bulk migrations.",
      R"({"pattern": "require", "replacement": "import", "path": "src/", "regex": false, "include": "**/*.js"})",
      std::move(kit), bulkSearchReplace);
}

}  // namespace quendaldesktop::chatturns
