// Test command discovery: the one-click commands that look like tests, the
// number of test files, and an AI pass for more test commands.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "internal/quendaldesktop/commandrunner/discover.h"

namespace commandrunner {

struct TestDiscovery {
  std::vector<QuickCommand> commands;
  int64_t test_file_count = 0;
  bool has_tests = false;
};

jsonutil::Json ToJson(const TestDiscovery& d);

// Whether a command looks like a test run (never for git).
bool IsTestCommand(const QuickCommand& c);
// The test commands of the workspace's scan; pytest's only where the
// python3 on the server's PATH can import it (PytestInstalled).
TestDiscovery DetectTestCommands(const core::ContextPtr& ctx, const std::string& workspace);
// Whether the python3 on the server's PATH has pytest to import. python3
// is asked in isolated mode (no folder on its module path, no PYTHON*
// variables) from "/", so nothing of a workspace runs; no python3, a
// failure or the time limit reads as no.
bool PytestInstalled(const core::ContextPtr& ctx);
// The time python3 has to answer (tests may change it).
inline std::chrono::milliseconds pytestProbeLimit{10'000};
// Test files of the whole tree, outside the folders the scans skip.
int64_t CountTestFiles(const std::string& workspace);
bool isTestFileName(std::string_view name);

// Asks the model for more test commands; keeps the safe, new test commands
// sorted by label. Errors: "agent and workspace required", the agent's own
// error, "parse AI test commands: ...".
core::Result<std::vector<QuickCommand>> DiscoverTestsWithAI(const core::ContextPtr& ctx,
                                                            agents::Agent* agent,
                                                            const std::string& workspace);

// Static then extra, first entry of each non-empty id, test commands only.
std::vector<QuickCommand> MergeTestCommands(const std::vector<QuickCommand>& static_list,
                                            const std::vector<QuickCommand>& extra);

}  // namespace commandrunner
