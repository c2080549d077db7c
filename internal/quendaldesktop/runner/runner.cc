/*
 * Turns the record of a test step into JSON and back, and picks a default test command from the
 * files in a folder. ToJson and FromJson must use the same six keys; note is in neither, so a
 * round trip drops it.
 */
#include "internal/quendaldesktop/runner/runner.h"

#include <sys/stat.h>

#include "internal/shared/core/files.h"

namespace runner {

jsonutil::Json ToJson(const Result& r) {
  return jsonutil::Object()
      .Put("command", r.command)
      .Put("exitCode", r.exit_code)
      .Put("stdout", r.stdout_text)
      .Put("stderr", r.stderr_text)
      .Put("passed", r.passed)
      .Put("at", r.at);
}

core::Status FromJson(const jsonutil::Json& j, Result& r) {
  jsonutil::ObjectReader rd(j);
  rd("command", r.command)("exitCode", r.exit_code)("stdout", r.stdout_text)(
      "stderr", r.stderr_text)("passed", r.passed)("at", r.at);
  return rd.status();
}

std::string Discover(const std::string& dir) {
  const std::string base = dir.empty() ? "." : dir;
  static constexpr std::pair<const char*, const char*> kMarkers[] = {
      {"go.mod", "go test ./..."},
      {"pnpm-lock.yaml", "pnpm test"},
      {"yarn.lock", "yarn test"},
      {"package.json", "npm test"},
  };
  // Order matters: a folder with both yarn.lock and package.json must give "yarn test", so the
  // lock files are tried before package.json.
  for (const auto& [marker, command] : kMarkers) {
    struct stat st {};
    // A failed stat counts as absent, whatever the reason.
    if (stat(core::JoinPath(base, marker).c_str(), &st) == 0) return command;
  }
  return "";
}

}  // namespace runner
