// The toolchain skills: proposed formatting of Go, JSON and YAML files, the
// discovered lint and test commands run and reported, and JSON and YAML
// validation with optional fixes.
#include "internal/quendaldesktop/commandrunner/commandrunner.h"
#include "internal/quendaldesktop/commandrunner/discover.h"
#include "internal/quendaldesktop/commandrunner/testdiscover.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/skills/formatters.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

constexpr int64_t kReportTimeoutSeconds = 180;

std::string LowerExt(std::string_view path) {
  std::string_view base = path;
  if (size_t slash = base.rfind('/'); slash != std::string_view::npos)
    base.remove_prefix(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? "" : core::ToLowerASCII(base.substr(dot));
}

// ---- format_paths -----------------------------------------------------------

class formatPathsSkill : public scopedTextSkill {
 public:
  formatPathsSkill()
      : scopedTextSkill(
            {"format_paths",
             "Format files using built-in formatters (Go gofmt, JSON, YAML). Proposes diffs.",
             R"({"path": "src/", "include": "**/*.{go,json,yml,yaml}"})"},
            nullptr) {}

  core::Status Run(Env& env) override {
    std::vector<std::string> paths = TRY(scope_.collect(*env.files));
    int count = 0;
    for (const auto& p : paths) {
      auto pv = env.files->Read(p);
      if (!pv || pv->kind != "text" || pv->truncated) continue;
      std::string ext = LowerExt(p);
      core::Result<TransformResult> r = core::Fail("");
      if (ext == ".go") {
        r = formatGoSource(env.ctx, pv->content);
      } else if (ext == ".json") {
        r = formatJSON(pv->content);
      } else if (ext == ".yml" || ext == ".yaml") {
        r = formatYAML(pv->content);
      } else {
        continue;
      }
      if (!r) {
        env.note("skip {}: {}", p, r.error().message());
        continue;
      }
      if (r->changed && r->content != pv->content) {
        env.proposals.push_back({p, std::move(r->content), ""});
        ++count;
      }
    }
    env.note("proposed format for {} file(s)", count);
    return {};
  }
};

// ---- lint_report and test_report --------------------------------------------

core::Status RequireRunner(const Env& env) {
  if (!env.commands) return core::Fail("command runner unavailable");
  if (core::TrimSpace(env.workspace).empty()) return core::Fail("workspace path required");
  return {};
}

// Runs each command and reports "$ cmd args (exit N)" with its output. A
// command the approval gate or the runner refuses (allowlist, name, working
// folder) ends the report with that error; one that cannot be started is
// reported like a failed run and the report goes on, so the results of the
// others survive.
core::Status RunReport(Env& env, const std::vector<commandrunner::QuickCommand>& cmds,
                       std::string_view none) {
  std::string path = argString(env.args, "path");
  std::string out;
  for (const auto& c : cmds) {
    commandrunner::Request req;
    req.command = c.command;
    req.args = c.args;
    req.cwd = !path.empty() ? path : c.cwd;
    req.timeout_seconds = kReportTimeoutSeconds;
    req.require_allowed = true;
    // The commands come from the repository (a Makefile, package scripts),
    // so they need the user's approval like any command the agent runs.
    if (!env.approve) return core::Fail("command approval unavailable");
    TRY(env.approve(env.ctx, req));
    auto [res, st] = env.commands->Run(env.ctx, req);
    // The runner fills the working folder only after its checks passed.
    if (!st && res.cwd.empty()) return st;
    out += fmt::format("$ {} {} (exit {})\n", res.command, core::Join(c.args, " "), res.exit_code);
    if (!st) {
      out += fmt::format("could not start: {}\n", st.error().message());
      continue;
    }
    std::string_view so = core::TrimSpace(res.stdout_text);
    std::string_view se = core::TrimSpace(res.stderr_text);
    if (!so.empty()) out += std::string(so) + "\n";
    if (!se.empty()) out += std::string(se) + "\n";
  }
  while (out.ends_with('\n')) out.pop_back();
  env.output = cmds.empty() ? std::string(none) : std::move(out);
  return {};
}

class lintReportSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"lint_report", "Run discovered lint/typecheck commands and return output (read-only).",
            R"({"path": "src/"})"};
  }
  core::Status BeforeStart(Env& env) override { return RequireRunner(env); }
  core::Status Run(Env& env) override {
    std::vector<commandrunner::QuickCommand> picked;
    for (auto& c : commandrunner::ScanRunnableCommands(env.workspace)) {
      std::string id = core::ToLowerASCII(c.id);
      if (core::Contains(id, "lint") || core::Contains(id, "typecheck") ||
          core::Contains(core::ToLowerASCII(c.label), "lint")) {
        picked.push_back(std::move(c));
      }
    }
    return RunReport(env, picked,
                     "No lint/typecheck quick command detected. Try run_command manually.");
  }
};

class testReportSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"test_report",
            "Run detected test commands for this workspace and return exit codes plus "
            "stdout/stderr. Use before claiming tests pass.",
            R"({"path": "optional/subdir"})"};
  }
  core::Status BeforeStart(Env& env) override { return RequireRunner(env); }
  core::Status Run(Env& env) override {
    return RunReport(env, commandrunner::DetectTestCommands(env.ctx, env.workspace).commands,
                     "No test command detected. Try run_command with go test, make test, pnpm "
                     "test, or python3 -m pytest.");
  }
};

// ---- validate_json and validate_yaml ----------------------------------------

using Validator = core::Status (*)(std::string_view);
using Formatter = core::Result<TransformResult> (*)(std::string_view);
using PathTest = bool (*)(std::string_view);

core::Status validateAndMaybeFix(Env& env, std::string_view default_include, PathTest accepts,
                                 Validator validate, Formatter format) {
  fileScope scope = TRY(parseFileScope(env));
  if (core::TrimSpace(scope.include).empty()) scope.include = std::string(default_include);
  std::vector<std::string> paths = TRY(scope.collect(*env.files));
  bool fix = argBool(env.args, "fix");
  bool can_propose = env.changes && !core::TrimSpace(env.session_id).empty();
  int valid = 0, invalid = 0;
  std::string out;
  for (const auto& p : paths) {
    if (!accepts(p)) continue;
    auto pv = env.files->Read(p);
    if (!pv || pv->kind != "text" || pv->truncated) continue;
    if (core::Status st = validate(pv->content); !st) {
      out += fmt::format("{}: INVALID {}\n", p, st.error().message());
      ++invalid;
      continue;
    }
    ++valid;
    auto formatted = format(pv->content);
    if (fix && can_propose && formatted && formatted->changed) {
      env.proposals.push_back({p, std::move(formatted->content), ""});
      out += fmt::format("{}: valid (proposed fix)\n", p);
    } else {
      out += fmt::format("{}: valid\n", p);
    }
  }
  out += fmt::format("\n{} valid, {} invalid", valid, invalid);
  env.output = std::move(out);
  return {};
}

class validateJSONSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"validate_json", "Validate JSON files; with fix:true proposes pretty-printed content.",
            R"({"path": "", "include": "**/*.json", "fix": true})"};
  }
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Run(Env& env) override {
    return validateAndMaybeFix(
        env, "**/*.json",
        [](std::string_view p) { return core::ToLowerASCII(p).ends_with(".json"); }, validateJSON,
        formatJSON);
  }
};

class validateYAMLSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"validate_yaml", "Validate YAML files; with fix:true proposes reformatted content.",
            R"({"path": "config/", "include": "**/*.{yml,yaml}", "fix": true})"};
  }
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Run(Env& env) override {
    return validateAndMaybeFix(
        env, "**/*.{yml,yaml}",
        [](std::string_view p) {
          std::string e = LowerExt(p);
          return e == ".yaml" || e == ".yml";
        },
        validateYAML, formatYAML);
  }
};

}  // namespace

SkillList toolchainSkills() {
  SkillList out;
  out.push_back(std::make_unique<formatPathsSkill>());
  out.push_back(std::make_unique<lintReportSkill>());
  out.push_back(std::make_unique<testReportSkill>());
  out.push_back(std::make_unique<validateJSONSkill>());
  out.push_back(std::make_unique<validateYAMLSkill>());
  return out;
}

}  // namespace skills
