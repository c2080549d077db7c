/*
 * Turns questions about a workspace into text answers: what a path holds, which files bear a name,
 * and how many search hits fall in which file. The skills take their arguments in Init, keep them
 * in fields and fill env.output in Run, so Init has to come first. A path goes from ExplorePath to
 * Explore, which hands one it cannot find to MissingPath; that resolves the name and calls Explore
 * once more. A failed lookup there becomes answer text, while a path that cannot be normalized
 * stays an error.
 */
#include "internal/quendaldesktop/skills/explore.h"

#include "internal/quendaldesktop/files/browser.h"
#include "internal/shared/core/strings.h"

namespace skills {

std::unique_ptr<Lifecycle> newCalcSkill();

namespace {

// Declared ahead because Explore and MissingPath call each other; follow_resolution limits that to
// one round.
core::Result<std::string> Explore(const core::ContextPtr& ctx, const files::Browser& b,
                                  std::string_view raw_in, bool follow_resolution);

// Returns a plain string, not a Result: whatever goes wrong in the lookup is told to the agent as
// the answer.
std::string MissingPath(const core::ContextPtr& ctx, const files::Browser& b, std::string_view raw,
                        bool follow_resolution) {
  // A path found by name that is missing too is not looked up again.
  if (!follow_resolution) {
    return fmt::format("path {} not found", core::GoQuote(core::TrimSpace(raw)));
  }
  // A unique name resolves, as unique_name.go does to deep/nested/unique_name.go. Otherwise the
  // error text is the help itself, such as the two candidates for dup.txt.
  auto sp = resolveScopePath(ctx, b, raw);
  if (!sp) return sp.error().message();
  auto again = Explore(ctx, b, sp->path, false);
  if (!again) return again.error().message();
  return *again;
}

core::Result<std::string> Explore(const core::ContextPtr& ctx, const files::Browser& b,
                                  std::string_view raw_in, bool follow_resolution) {
  std::string_view raw = core::TrimSpace(raw_in);
  // The root listing comes without the "(directory ...)" heading that a named folder gets.
  if (raw.empty() || raw == ".") return FormatDirectoryListing(b, "");
  // A path that leaves the workspace, such as ../x, fails here and gets no lookup by name.
  std::string norm = TRY(b.NormalizePath(raw));
  auto info = b.Info(norm);
  // The lookup gets the trimmed input, not norm, so its messages quote what the agent typed.
  if (!info) return MissingPath(ctx, b, raw, follow_resolution);
  if (info->kind == "directory") {
    std::string listing = TRY(FormatDirectoryListing(b, norm));
    return fmt::format("(directory {})\n{}", norm, listing);
  }
  // Checked before Read, so a blocked file's content does not enter the answer. The refusal is a
  // normal answer, not an error.
  if (auto blocked = files::AgentBlocked(norm); blocked.blocked) {
    return fmt::format("Cannot read {}: {}", norm, blocked.reason);
  }
  files::Preview pv = TRY(b.Read(norm));
  if (pv.kind == "text") {
    // Whitespace alone counts as empty: a file of two spaces and two newlines is reported so
    // despite its 4 bytes.
    if (core::TrimSpace(pv.content).empty()) return fmt::format("(file {} — empty)", norm);
    return fmt::format("(file {})\n{}", norm, pv.content);
  }
  // Info found the path a moment ago, but the file can be gone by the time it is read.
  if (pv.kind == "missing") return MissingPath(ctx, b, raw, follow_resolution);
  return fmt::format("Cannot read {}: {}", norm, pv.reason);
}

// ---- explore_path ---------------------------------------------------------

class ExplorePathSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"explore_path",
            "List a directory OR read a file at one path. Use this when unsure whether a path is a "
            "file or folder — never call read_file on a directory.",
            R"({"path": "applications/pellworth-core/app/routes/api_v3/controllers"})"};
  }
  // Run dereferences env.files, so this check must pass first.
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Init(Env& env) override {
    // No error for an absent path: it stays empty and Explore then lists the root.
    path_ = argString(env.args, "path");
    return {};
  }
  core::Status Run(Env& env) override {
    env.output = TRY(ExplorePath(env.ctx, *env.files, path_));
    return {};
  }

 private:
  std::string path_;
};

// ---- find_files -----------------------------------------------------------

class FindFilesSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {"find_files",
            "Find files by name (substring match). Returns ranked paths — use before read_file "
            "when you do not know the exact path.",
            R"({"query": "access_levels", "path": "applications/pellworth-core", "limit": 25})"};
  }
  // Init already dereferences env.files to resolve the scope, so the check cannot wait until Run.
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Init(Env& env) override {
    query_ = argString(env.args, "query");
    if (query_.empty()) query_ = argString(env.args, "name");
    if (query_.empty()) return core::Fail("missing required arg: query");
    // Init sets all three fields anew, so a scope from an earlier use of this object cannot carry
    // over.
    scope_.clear();
    if (std::string p = argString(env.args, "path"); !p.empty()) {
      scope_ = TRY(resolveScopePath(env.ctx, *env.files, p)).path;
    }
    limit_ = 25;
    // Zero, a negative number or text that is no number leaves the 25 in place.
    if (auto l = parseInt(argString(env.args, "limit")); l && *l > 0) limit_ = *l;
    return {};
  }
  core::Status Run(Env& env) override {
    // A plain cast could wrap: 3000000000 would turn into a negative int, while here it becomes
    // 2147483647.
    int limit = limit_ > INT32_MAX ? INT32_MAX : static_cast<int>(limit_);
    auto found = TRY(env.files->FindFiles(env.ctx, query_, limit, scope_));
    // A null result and an empty list both mean no match, and null must be tested before it is
    // dereferenced.
    if (!found || found->empty()) {
      env.output = fmt::format("No files matching {} under {}.", core::GoQuote(query_),
                               core::GoQuote(scope_.empty() ? "workspace root" : scope_));
      return {};
    }
    std::string out =
        fmt::format("{} file(s) matching {}:\n", found->size(), core::GoQuote(query_));
    for (const auto& m : *found) {
      // A blocked file stays in the list with its reason, so the agent learns that it exists but
      // not what it holds.
      auto blocked = files::AgentBlocked(m.path);
      if (blocked.blocked) {
        out += fmt::format("- {} (blocked: {})\n", m.path, blocked.reason);
      } else {
        out += fmt::format("- {}\n", m.path);
      }
    }
    // Drops the last newline; the header guarantees that there is one.
    out.pop_back();
    env.output = std::move(out);
    return {};
  }

 private:
  std::string query_;
  std::string scope_;
  int64_t limit_ = 25;
};

// ---- count_matches --------------------------------------------------------

class CountMatchesSkill : public Base {
 public:
  skills::Meta Meta() const override {
    return {
        "count_matches",
        "Count search matches across files (scout before bulk_search_replace). Read-only.",
        R"({"pattern": "require\\(", "path": "app/controllers", "regex": true, "include": "**/*.{js,ts}"})"};
  }
  core::Status BeforeStart(Env& env) override { return requireFiles(env); }
  core::Status Init(Env& env) override {
    std::string pattern = argString(env.args, "pattern");
    if (pattern.empty()) pattern = argString(env.args, "query");
    if (pattern.empty()) return core::Fail("missing required arg: pattern");
    ScopePath sp = TRY(resolveScopePath(env.ctx, *env.files, argString(env.args, "path")));
    // Starts from a fresh request so that no option of an earlier Init survives.
    req_ = files::SearchRequest{};
    req_.query = std::move(pattern);
    req_.path = std::move(sp.path);
    req_.use_regex = argBool(env.args, "regex") || argBool(env.args, "useRegex");
    req_.include = argString(env.args, "include");
    // The counts cover returned results only: 600 hits are reported as 500, with the truncation
    // note.
    req_.max_results = 500;
    return {};
  }
  core::Status Run(Env& env) override {
    files::SearchResponse resp = TRY(env.files->Search(env.ctx, req_));
    // Per path, in the order the paths first appear.
    std::vector<std::pair<std::string, int>> counts;
    for (const auto& m : resp.results) {
      // Consecutive hits in one file skip the search through counts. For hits in a, a, b, a the
      // last one finds a's older entry and takes the branch below, giving a: 3 and b: 1.
      if (counts.empty() || counts.back().first != m.path) {
        auto it = std::find_if(counts.begin(), counts.end(),
                               [&](const auto& c) { return c.first == m.path; });
        if (it != counts.end()) {
          ++it->second;
          continue;
        }
        // Starts at zero because the increment below counts this hit too.
        counts.emplace_back(m.path, 0);
      }
      ++counts.back().second;
    }
    std::string out = fmt::format("{} match(es) in {} file(s) (scanned {} files)",
                                  resp.results.size(), counts.size(), resp.files_scanned);
    if (resp.truncated) out += fmt::format(" — truncated: {}", resp.reason);
    out += ":\n";
    for (const auto& [path, n] : counts) out += fmt::format("- {}: {}\n", path, n);
    // With no hits this removes the newline after the colon, so the answer ends in "files):".
    out.pop_back();
    env.output = std::move(out);
    return {};
  }

 private:
  files::SearchRequest req_;
};

}  // namespace

core::Result<std::string> ExplorePath(const core::ContextPtr& ctx, const files::Browser& b,
                                      std::string_view raw) {
  return Explore(ctx, b, raw, true);
}

// An empty dir means the workspace root. A folder that cannot be listed is an error, unlike an
// empty one.
core::Result<std::string> FormatDirectoryListing(const files::Browser& b, std::string_view dir) {
  std::vector<files::TreeItem> items = TRY(b.List(dir));
  if (items.empty())
    return std::string(dir.empty() ? "(empty workspace root)" : "(empty directory)");
  std::string out = fmt::format("{} entries under {}:\n", items.size(), dir.empty() ? "." : dir);
  for (const auto& it : items) {
    // Folders leave the loop here, since sizes are printed for files alone.
    if (it.kind == "directory") {
      out += fmt::format("  {}/\n", it.name);
      continue;
    }
    if (auto blocked = files::AgentBlocked(it.path); blocked.blocked) {
      out += fmt::format("  {} (blocked: {})\n", it.name, blocked.reason);
      continue;
    }
    int64_t size = it.size;
    // A zero may be a real size or one the listing did not fill in, so Info is asked; if that
    // fails too, 0 is printed.
    if (size == 0) {
      auto info = b.Info(it.path);
      size = info ? info->size : 0;
    }
    out += fmt::format("  {} ({} bytes)\n", it.name, size);
  }
  out.pop_back();
  return out;
}

// Builds new skill objects on each call, and the returned list owns them.
SkillList explorationSkills() {
  SkillList out;
  out.push_back(std::make_unique<ExplorePathSkill>());
  out.push_back(std::make_unique<FindFilesSkill>());
  out.push_back(std::make_unique<CountMatchesSkill>());
  out.push_back(newCalcSkill());
  return out;
}

}  // namespace skills
