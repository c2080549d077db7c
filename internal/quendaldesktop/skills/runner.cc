/*
 * Builds the set of skills and runs one by name. Execute clears the Env, then calls the hooks
 * BeforeStart, Init and Run, which fill it with proposals, notes and output. The proposals are
 * recorded in the changes store before AfterEnd, and the final message is put together last. A
 * failed or throwing hook ends the run with a Result that names its phase.
 */
#include <exception>

#include "internal/quendaldesktop/changes/store.h"
#include "internal/quendaldesktop/skills/framework.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// Every built-in skill in catalogue order. A part that is not built yet has
// no instances, so its names are simply absent from a runner.
const std::vector<std::string_view> kCatalogueOrder = {
    "trim_trailing_whitespace",
    "ensure_final_newline",
    "normalize_line_endings",
    "collapse_blank_lines",
    "strip_bom",
    "dedupe_consecutive_lines",
    "sort_lines",
    "delete_lines_matching",
    "prepend_lines",
    "append_lines",
    "insert_line",
    "replace_line_range",
    "explore_path",
    "find_files",
    "count_matches",
    "calc",
    "file_info",
    "diff_files",
    "copy_path",
    "move_path",
    "delete_paths",
    "extract_lines_matching",
    "grep_context",
    "scan_secrets",
    "scan_large_files",
    "scan_conflicts",
    "list_todos",
    "check_generated_noise",
    "format_paths",
    "lint_report",
    "test_report",
    "validate_json",
    "validate_yaml",
    "git_diff_scope",
    "git_file_at_head",
    "git_status_grouped",
    "bulk_search_replace",
    "commonjs_to_esm_imports",
    "rename_extension",
};

// Every built skill; NewRunner puts them in catalogue order. A new part adds
// its list here.
SkillList builtinSkills() {
  SkillList all;
  // The order of the parts does not affect the catalogue, because NewRunner sorts by
  // kCatalogueOrder.
  for (SkillList (*part)() : {tier1Skills, explorationSkills, tier2Skills, tier3Skills,
                              toolchainSkills, gitSkills, codemodSkills}) {
    for (auto& s : part()) all.push_back(std::move(s));
  }
  return all;
}

// A hook that throws fails its phase instead of leaving the package.
core::Status Guard(const std::function<core::Status()>& hook) {
  try {
    return hook();
  } catch (const std::exception& e) {
    return core::Failf("panic: {}", e.what());
  } catch (...) {
    // Catches thrown values that do not derive from std::exception, which the handler above would
    // let through.
    return core::Fail("panic: unknown exception");
  }
}

std::pair<Result, core::Status> Failed(const std::string& skill, std::string_view phase,
                                       core::Error err) {
  Result r;
  r.skill = skill;
  r.phase = std::string(phase);
  // Must come before the return, which moves err away.
  r.message = err.message();
  return {std::move(r), std::unexpected(std::move(err))};
}

}  // namespace

const std::vector<std::string_view>& catalogueOrder() { return kCatalogueOrder; }

// Keeps order_ and skills_ in step: every name is once in each. A null skill or a blank name is
// ignored. Registering a known name again swaps the instance and keeps its place in the catalogue.
void Runner::Register(std::unique_ptr<Lifecycle> skill) {
  if (!skill) return;
  std::string name = core::TrimSpaceCopy(skill->Meta().name);
  if (name.empty()) return;
  auto it = skills_.find(name);
  if (it == skills_.end()) {
    order_.push_back(name);
    skills_.emplace(name, std::move(skill));
  } else {
    it->second = std::move(skill);
  }
}

std::string Runner::Catalog() const {
  if (order_.empty()) return "(no skills registered)";
  std::string out;
  for (const auto& name : order_) {
    skills::Meta m = skills_.at(name)->Meta();
    out += fmt::format("- {}: {}\n", m.name, m.description);
    if (!m.args_hint.empty()) out += fmt::format("  args: {}\n", m.args_hint);
  }
  // Drops the last line feed; out cannot be empty here, as an empty order_ has already returned.
  out.pop_back();
  return out;
}

// The name is trimmed, as in Register. An unknown name or a null env gives an empty Result with no
// phase, since no hook has run yet; the error for an unknown name lists those that exist.
std::pair<Result, core::Status> Runner::Execute(Env* env, std::string_view name) {
  auto it = skills_.find(core::TrimSpace(name));
  if (it == skills_.end()) {
    core::Error err(fmt::format("unknown skill {}; available: {}", core::GoQuote(name),
                                core::Join(order_, ", ")));
    return {Result{}, std::unexpected(std::move(err))};
  }
  Lifecycle& skill = *it->second;
  skills::Meta meta = skill.Meta();
  if (env == nullptr) return {Result{}, core::Fail("skill env is required")};
  if (!env->ctx) env->ctx = core::Context::Background();
  // An Env may be used for several runs, so what an earlier one left must not be recorded or
  // reported again.
  env->proposals.clear();
  env->notes.clear();
  env->output.clear();

  // Ties a phase name to its hook so that one loop can run all three and report where it stopped.
  // After a failure the later hooks, AfterEnd included, are not called.
  struct Hook {
    std::string_view phase;
    core::Status (Lifecycle::*fn)(Env&);
  };
  for (const Hook& h : {Hook{kPhaseBeforeStart, &Lifecycle::BeforeStart},
                        Hook{kPhaseInit, &Lifecycle::Init}, Hook{kPhaseRun, &Lifecycle::Run}}) {
    core::Status st = Guard([&] { return (skill.*h.fn)(*env); });
    if (!st) return Failed(meta.name, h.phase, st.error());
  }

  int files = static_cast<int>(env->proposals.size());
  int replacements = 0;
  // Recording needs proposals, a store and a session id that is not blank. Without them the run
  // still succeeds: files stays the number of proposals and replacements stays 0.
  if (!env->proposals.empty() && env->changes && !core::TrimSpace(env->session_id).empty()) {
    auto set = env->changes->RecordEdits(env->ctx, env->session_id, env->proposals);
    if (!set) return Failed(meta.name, kPhaseRun, set.error());
    // From here the recorded set is what counts, not the proposals. Replacements are the files in
    // it whose content really differs.
    files = static_cast<int>(set->files.size());
    for (const auto& f : set->files) {
      if (f.before != f.after) ++replacements;
    }
  }

  // Runs after the recording, so the hook sees a finished set, and an error from it does not
  // withdraw the set.
  core::Status st = Guard([&] { return skill.AfterEnd(*env); });
  if (!st) return Failed(meta.name, kPhaseAfterEnd, st.error());

  std::string out = core::TrimSpaceCopy(env->output);
  std::string message;
  // Four cases: no output gives the standard summary with the notes; output with notes gives both
  // but no summary; output without files stands alone, as for a read-only scan; output with files
  // gets the summary below it.
  if (out.empty()) {
    message = formatResult(meta.name, files, replacements, env->notes);
  } else if (!env->notes.empty()) {
    message = out + "\n" + core::Join(env->notes, "\n");
  } else if (files < 1) {
    message = out;
  } else {
    message = out + "\n" + formatResult(meta.name, files, replacements, {});
  }
  Result r;
  r.skill = meta.name;
  r.phase = std::string(kPhaseAfterEnd);
  r.files_changed = files;
  r.replacements = replacements;
  r.message = std::move(message);
  return {std::move(r), {}};
}

Runner NewRunner() {
  SkillList built = builtinSkills();
  Runner r;
  for (std::string_view name : kCatalogueOrder) {
    for (auto& s : built) {
      // A slot becomes null once its skill is moved out, hence the test of s before Meta(). A
      // listed name with no instance is skipped, and an instance whose name is not listed is never
      // registered, so a new skill needs an entry in kCatalogueOrder.
      if (s && s->Meta().name == name) {
        r.Register(std::move(s));
        break;
      }
    }
  }
  return r;
}

std::string formatResult(std::string_view skill, int files, int replacements,
                         const std::vector<std::string>& notes) {
  std::string out = fmt::format(
      "Skill {} finished: {} file(s) proposed (pending in Changes — user must Keep to apply).",
      core::GoQuote(skill), files);
  // The total is shown only when it adds something: 3 files with 2 replacements prints it, 2 with
  // 2 does not.
  if (replacements > 0 && replacements != files) {
    out += fmt::format(" {} replacement(s) total.", replacements);
  }
  for (const auto& n : notes) out += "\n" + n;
  if (files == 0) out += "\nNo files matched or no changes were needed.";
  return out;
}

}  // namespace skills
