// A CMake build tree configured against the workspace, made again for the
// copy: its cache with the workspace's paths replaced by the copy's, then
// CMake run on it, so the tests build the copy's sources into the copy.
#include <algorithm>

#include "internal/quendaldesktop/workcopy/tree.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"

namespace workcopy {
namespace {

constexpr std::string_view kCache = "CMakeCache.txt";
constexpr auto kConfigureLimit = std::chrono::minutes(5);
constexpr size_t kShownError = 300;

std::string lastLines(std::string_view text) {
  std::string t = core::TrimSpaceCopy(text);
  if (t.size() > kShownError) t = "…" + t.substr(t.size() - kShownError);
  return t;
}

}  // namespace

bool IsBuildTree(const std::string& ws, const std::string& rel) {
  return core::PathExists(core::JoinPath(core::JoinPath(ws, rel), kCache));
}

core::Status Reconfigure(const core::ContextPtr& ctx, const std::string& ws,
                         const std::vector<std::string>& needles, const std::string& root,
                         const std::string& rel, const std::vector<std::string>& env) {
  std::string cmake = TRY(process::LookPath("cmake"));
  std::string cache = TRY(core::ReadFile(core::JoinPath(core::JoinPath(ws, rel), kCache)));
  // Longest first: the real path may extend the given one.
  std::vector<std::string> sorted = needles;
  std::sort(sorted.begin(), sorted.end(),
            [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
  for (const auto& n : sorted) cache = core::ReplaceAll(cache, n, root);
  std::string dir = core::JoinPath(root, rel);
  TRY(core::MkdirAll(dir));
  TRY(core::WriteFileAtomic(core::JoinPath(dir, kCache), cache, 0644));

  process::Spec spec;
  spec.path = cmake;
  spec.argv = {"cmake", dir};
  spec.cwd = dir;
  if (!env.empty()) spec.env = core::EnvironWith(env);
  core::ScopedContext limited(core::WithTimeout(ctx, kConfigureLimit));
  process::Captured out = TRY(process::RunCapture(limited.get(), spec));
  if (out.context_ended) {
    if (auto err = ctx->Err()) return core::Fail(*err);
    return core::Fail("cmake did not finish in time");
  }
  if (out.exit_code != 0) {
    return core::Fail(
        fmt::format("cmake exited with {}: {}", out.exit_code,
                    lastLines(out.stderr_data.empty() ? out.stdout_data : out.stderr_data)));
  }
  return {};
}

}  // namespace workcopy
