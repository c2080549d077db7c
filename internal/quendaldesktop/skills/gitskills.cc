// The read-only git views: a scope's diff, a file at HEAD and the status
// grouped by top-level folder. All git work is the git store's.
#include <map>

#include "internal/quendaldesktop/files/blocklist.h"
#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/skills/framework.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

// Whether a "diff --git a/<old> b/<new>" line names a file the agent may not
// see. The names may hold blanks, so every split at " b/" is judged; a
// section any of them refuses is left out.
bool diffNamesRefused(const std::string& root, std::string_view header) {
  // The "a/" belongs to the marker, so what follows starts directly with the old name.
  constexpr std::string_view kHead = "diff --git a/";
  if (!header.starts_with(kHead)) return false;
  std::string_view names = header.substr(kHead.size());
  // For "x b/y b/x b/y" the splits give "x" and "y b/x b/y", then "x b/y" twice, then "x b/y b/x"
  // and "y". The line alone does not say which is right, so one refused half at any split is
  // enough. The offset of 3 steps over " b/".
  for (size_t at = names.find(" b/"); at != std::string_view::npos;
       at = names.find(" b/", at + 1)) {
    if (files::AgentBlockedFile(root, names.substr(0, at)).blocked ||
        files::AgentBlockedFile(root, names.substr(at + 3)).blocked) {
      return true;
    }
  }
  return false;
}

// The diff without the sections of files the agent may not read (an
// environment file or a key that is tracked, a private key under any name).
std::string withoutRefusedFiles(const std::string& root, std::string_view diff) {
  std::string out;
  // Holds from one header line to the next, so a refused section loses its hunks as well as its
  // header. Lines before the first header are kept.
  bool skipping = false;
  while (!diff.empty()) {
    size_t end = diff.find('\n');
    // The line keeps its newline so that kept sections are copied unchanged; a last line without
    // one takes the rest of the text.
    end = end == std::string_view::npos ? diff.size() : end + 1;
    std::string_view line = diff.substr(0, end);
    diff.remove_prefix(end);
    // Content lines in a unified diff start with a blank, "+" or "-", so file text that quotes
    // such a header is not taken for one.
    if (line.starts_with("diff --git ")) {
      skipping = diffNamesRefused(root, core::TrimRightChars(line, "\n"));
    }
    if (!skipping) out += line;
  }
  return out;
}

class gitDiffScopeSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"git_diff_scope", "Unified git diff for a path scope (read-only).",
            R"({"path": "app/routes/api_v3/controllers"})"};
  }
  core::Status BeforeStart(Env& env) override { return requireGit(env); }
  core::Status Init(Env& env) override {
    scope_ = argString(env.args, "path");
    return {};
  }
  core::Status Run(Env& env) override {
    // Refuses a scope that names a blocked path before git is asked. A folder scope passes here
    // although it may contain blocked files, so the diff is filtered as well.
    if (auto b = files::AgentBlocked(scope_); b.blocked) {
      return core::Failf("{}: {}", scope_, b.reason);
    }
    std::string diff =
        withoutRefusedFiles(env.git->repoRoot(), TRY(env.git->DiffScope(env.ctx, scope_)));
    // A view into diff, which must stay alive until the text is copied into the output.
    std::string_view t = core::TrimSpace(diff);
    env.output = t.empty() ? "No changes in scope." : std::string(t);
    return {};
  }

 private:
  std::string scope_;
};

class gitFileAtHeadSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"git_file_at_head", "Show committed (HEAD) file contents (read-only).",
            R"({"path": "src/main.go"})"};
  }
  // Init dereferences env.files, so the workspace check has to succeed here first.
  core::Status BeforeStart(Env& env) override {
    TRY(requireGit(env));
    return requireFiles(env);
  }
  core::Status Init(Env& env) override {
    std::string raw = argString(env.args, "path");
    // Resolves against the working tree, not the commit: a bare name found once expands to its
    // full path, and a file deleted from disk is not found even if HEAD still has it.
    ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, raw));
    if (!sp.is_file) return core::Failf("{} is not a file", core::GoQuote(raw));
    // Judges the resolved path, since a bare name given by the caller may expand to a blocked
    // file.
    if (auto b = files::AgentBlocked(sp.path); b.blocked) {
      return core::Failf("{}: {}", sp.path, b.reason);
    }
    path_ = std::move(sp.path);
    return {};
  }
  core::Status Run(Env& env) override {
    // Not unwrapped with TRY, because the error first gets "HEAD:<path>" put in front.
    auto content = env.git->FileAtHead(env.ctx, path_);
    if (!content) return core::Fail(content.error().Wrap(fmt::format("HEAD:{}", path_)));
    // Looks at the committed text, which can differ from what is on disk now.
    if (files::BeginsWithPrivateKey(*content))
      return core::Failf("{}: blocked: private key", path_);
    env.output = fmt::format("(HEAD:{})\n{}", path_, *content);
    return {};
  }

 private:
  std::string path_;
};

class gitStatusGroupedSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"git_status_grouped", "Git status entries grouped by top-level folder (read-only).",
            "{}"};
  }
  core::Status BeforeStart(Env& env) override { return requireGit(env); }
  core::Status Run(Env& env) override {
    auto entries = TRY(env.git->StatusEntries(env.ctx));
    if (entries.empty()) {
      env.output = "Working tree clean.";
      return {};
    }
    // std::map orders the group names by bytes.
    std::map<std::string, std::vector<std::string>> groups;
    for (const auto& e : entries) {
      // Files at the root go into the group ".", which is printed as "./".
      groups[topLevelDir(e.path)].push_back(fmt::format("  {} [{}]", e.path, e.category));
    }
    std::string out =
        fmt::format("{} changed path(s) in {} group(s):\n", entries.size(), groups.size());
    // Each group starts with a blank line and ends with a newline; the loop after it strips the
    // trailing ones.
    for (const auto& [name, lines] : groups) {
      out += fmt::format("\n{}/ ({})\n", name, lines.size());
      for (const auto& l : lines) out += l + "\n";
    }
    while (out.ends_with('\n')) out.pop_back();
    env.output = std::move(out);
    return {};
  }
};

}  // namespace

// "src/a/b.go" gives "src"; "README.md" and an empty path give ".".
std::string topLevelDir(std::string_view path) {
  std::string_view p = core::TrimSpace(path);
  size_t slash = p.find('/');
  if (p.empty() || slash == std::string_view::npos) return ".";
  return std::string(p.substr(0, slash));
}

core::Status requireGit(const Env& env) {
  // The null check comes first, as Available is called through the pointer. Both cases give the
  // same message, so a caller cannot tell a missing store from a folder without a repository.
  if (!env.git || !env.git->Available(env.ctx)) return core::Fail("git is not available");
  return {};
}

// Builds new instances on each call, because the skills keep their parsed arguments in members
// between Init and Run.
SkillList gitSkills() {
  SkillList out;
  out.push_back(std::make_unique<gitDiffScopeSkill>());
  out.push_back(std::make_unique<gitFileAtHeadSkill>());
  out.push_back(std::make_unique<gitStatusGroupedSkill>());
  return out;
}

}  // namespace skills
