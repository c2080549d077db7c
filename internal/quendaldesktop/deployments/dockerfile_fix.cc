// The agent's repair of a Dockerfile whose build failed.
#include <fmt/core.h>

#include "internal/quendaldesktop/agents/agent.h"
#include "internal/quendaldesktop/deployments/dockerfile.h"
#include "internal/quendaldesktop/deployments/provisioner.h"
#include "internal/quendaldesktop/deployments/scan_files.h"
#include "internal/quendaldesktop/safepath/reader.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {
namespace {

// Limits on what goes into the prompt: the build error as a whole, each manifest by itself, and
// the entries of the directory listing.
constexpr size_t kMaxBuildErrorBytes = 4000;
constexpr size_t kMaxManifestBytes = 4000;
constexpr size_t kMaxListedEntries = 60;

// The order here is the order of the sections in the prompt. The names are looked up directly in
// the application's folder, not below it.
constexpr std::string_view manifestFiles[] = {
    "package.json",  "pnpm-workspace.yaml", "pnpm-lock.yaml",
    "yarn.lock",     "package-lock.json",   "tsconfig.json",
    "go.mod",        "requirements.txt",    "pyproject.toml",
    "Pipfile",       "Cargo.toml",          "Gemfile",
    "composer.json", "next.config.js",      "vite.config.ts",
    "Makefile"};

constexpr std::string_view kRepairSystemPrompt =
    "You are an expert platform engineer. You repair Dockerfiles so they build and run locally "
    "with Docker or Podman. You output ONLY a corrected Dockerfile — no prose, no markdown "
    "fences.";

// The rules are joined with nothing between them, so each has to end in its own newline. The rule
// about the port is added later, since it depends on an argument.
constexpr std::string_view kRepairRules[] = {
    "- Detect the package manager from the lockfile and USE IT — NEVER substitute another. "
    "pnpm-lock.yaml → pnpm, yarn.lock → yarn, package-lock.json → npm. A \"packageManager\" field "
    "or an `only-allow <pm>` preinstall script hard-fails any other manager. Enable Corepack with "
    "`RUN corepack enable` to get pnpm/yarn. Install from the lockfile when present (pnpm: `pnpm "
    "install --frozen-lockfile`; yarn: `yarn install --frozen-lockfile`; npm: `npm ci`); fall "
    "back to a plain install only when no lockfile is in the build context.\n",
    "- If the error is `ERR_PNPM_IGNORED_BUILDS` (pnpm v10+ blocks dependency build scripts like "
    "prisma, esbuild, sharp), set `ENV CI=true` and pass "
    "`--config.dangerouslyAllowAllBuilds=true` to the install.\n",
    "- If lifecycle scripts depend on git/git hooks (e.g. husky), run `RUN git init -q` BEFORE "
    "installing dependencies (the build container has no git repo).\n",
    "- If the error is a missing COPY source, point COPY at where the file actually lives in the "
    "build context; never invent files or use `../`.\n",
    "- Keep it multi-stage where sensible. Every `COPY --from=<x>` must reference a stage defined "
    "with `AS <x>`, a numeric index, or a real image — never `.`, a path, or the build context. "
    "Use plain `COPY . .` to copy source.\n",
};

// The application's folder of `folder` (an absolute path inside the
// workspace) as the one reader reaches it.
core::Result<safepath::FolderReader> appReader(const std::string& workspace,
                                               const std::string& folder) {
  // Both paths are cleaned before they are compared, so that ".." parts cannot make a folder
  // outside look as if it were within the workspace.
  const std::string ws = core::CleanPath(workspace);
  const std::string dir = core::CleanPath(folder);
  if (dir != ws && !core::PathWithin(dir, ws)) {
    return core::Fail("path escapes the workspace: " + core::GoQuote(folder));
  }
  // The reader takes the folder relative to the workspace: "/ws/web" under "/ws" becomes "web",
  // the + 1 dropping the slash, and the workspace itself becomes "".
  return safepath::FolderReader::Open(ws, dir == ws ? "" : dir.substr(ws.size() + 1));
}

}  // namespace

// A folder outside the workspace, or one that cannot be opened, gives an empty string rather than
// an error. Files the reader leaves out are not reported on this path.
std::string dockerfileManifestContext(const std::string& workspace, const std::string& folder) {
  auto app = appReader(workspace, folder);
  if (!app) return "";
  return dockerfileManifestContext(*app, nullptr);
}

// `left_out` may be null; otherwise messages are appended and what it already holds stays.
std::string dockerfileManifestContext(const safepath::FolderReader& app,
                                      std::vector<std::string>* left_out) {
  std::string out;
  out += "Directory listing:\n";
  size_t listed = 0;
  for (const auto& e : listDirAt(app.fd())) {
    // Dot entries are skipped before the count, so they use up none of the 60 places.
    if (e.name.starts_with(".")) continue;
    out += fmt::format("- {}{}\n", e.name, e.dir ? "/" : "");
    if (++listed == kMaxListedEntries) {
      out += "- ...\n";
      break;
    }
  }
  out += "\n";
  for (std::string_view name : manifestFiles) {
    // One byte past the cut tells a file that was cut.
    auto text = app.ReadFile(name, kMaxManifestBytes + 1);
    if (!text) {
      // What the reader does not hand on stays out of the prompt too.
      if (left_out && text.error().Is(safepath::kErrLeftOut)) {
        left_out->push_back(text.error().message());
      }
      // A manifest that cannot be read is passed over, as most projects have just a few of these.
      // Only a file the reader refused on purpose is reported to the caller.
      continue;
    }
    if (core::TrimSpace(*text).empty()) continue;
    std::string content = *text;
    // With 4001 bytes asked for, a file of exactly 4000 is shown whole, while a longer one keeps
    // its first 4000 and gets the mark.
    if (content.size() > kMaxManifestBytes) {
      content = content.substr(0, kMaxManifestBytes) + "\n... (truncated)";
    }
    out += fmt::format("=== {} ===\n{}\n\n", name, content);
  }
  return out;
}

// Removes a fence only where the reply starts with one; prose ahead of it stays, and
// CheckDockerfile then refuses the reply. A missing closing fence is accepted.
std::string stripCodeFence(std::string_view text) {
  std::string_view t = core::TrimSpace(text);
  if (!t.starts_with("```")) return std::string(t);
  // Drops the whole opening line, language tag included. With no newline there is nothing to drop:
  // "```FROM x```" loses just its end and becomes "```FROM x".
  if (size_t nl = t.find('\n'); nl != std::string_view::npos) t.remove_prefix(nl + 1);
  t = core::TrimSpace(t);
  if (t.size() > 2 && t.ends_with("```")) t.remove_suffix(3);
  return std::string(core::TrimSpace(t));
}

// Returns the repaired text and leaves the file on disk as it is; writing it is up to the caller.
// The model is asked once, and each failure before that point returns without a request.
core::Result<std::string> LocalProvisioner::fixDockerfileWithAI(
    const core::ContextPtr& ctx, const std::string& dockerfile_path, std::string_view language,
    int64_t port, std::string_view build_error, std::vector<std::string>* left_out) {
  auto agent = agentFor(ctx);
  if (!agent) return core::Fail("no agent configured");
  // The Dockerfile and the project files as the one reader hands them on.
  safepath::FolderReader app = TRY(appReader(workspace_, core::DirName(dockerfile_path)));
  std::string current = TRY(app.ReadFile(core::BaseName(dockerfile_path)));
  if (core::TrimSpace(current).empty()) return core::Fail("Dockerfile is empty");
  const std::string context = dockerfileManifestContext(app, left_out);

  std::string_view err = build_error;
  // Keeps the end of the output, since a build usually prints the error that stopped it last.
  if (err.size() > kMaxBuildErrorBytes) err = err.substr(err.size() - kMaxBuildErrorBytes);
  // Zero or a negative number means that no port is known.
  if (port <= 0) port = 3000;
  std::string msg =
      "The Dockerfile below failed to build. Fix it so the build succeeds. Make the smallest "
      "change that resolves the error while keeping the image small and cache-friendly.\n\n";
  msg += fmt::format("BUILD ERROR:\n{}\n\n", core::TrimSpace(err));
  msg += fmt::format("CURRENT DOCKERFILE:\n{}\n\n", core::TrimSpace(current));
  if (!core::TrimSpace(language).empty()) {
    msg += fmt::format("Primary language/runtime: {}.\n", language);
  }
  msg += "Rules to honour while fixing:\n";
  for (std::string_view rule : kRepairRules) msg += rule;
  msg += fmt::format("- The app must listen on the PORT env var (default {}) and EXPOSE {}.\n\n",
                     port, port);
  msg += fmt::format("Project files for context:\n{}\n", context);
  msg += "Output ONLY the corrected Dockerfile contents. No explanations, no markdown code fences.";

  agents::ChatRequest req;
  req.messages = {{"system", std::string(kRepairSystemPrompt), {}}, {"user", std::move(msg), {}}};
  auto resp = agent->Chat(ctx, req);
  // The agent's own error is passed on unchanged, so the caller sees what the model service said.
  if (!resp) return std::unexpected(resp.error());
  // The fence has to go before the check, because a line of backticks is not a Dockerfile
  // instruction.
  std::string fixed = stripCodeFence(resp->message);
  // Only a reply that reads as a Dockerfile may replace the user's file.
  if (!CheckDockerfile(fixed)) return core::Fail("AI reply was not a valid Dockerfile");
  // stripCodeFence trimmed the end of the reply, so the final newline is put back here.
  if (!fixed.ends_with("\n")) fixed += "\n";
  return fixed;
}

}  // namespace quendaldesktop::deployments
