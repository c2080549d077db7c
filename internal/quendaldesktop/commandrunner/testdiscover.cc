/*
 * Picks the test commands out of the runnable commands found in a workspace and counts its test
 * files. DetectTestCommands drives it: each scanned command passes through IsTestCommand, a pytest
 * command also needs a python3 that has the module, and then the tree is walked for the file
 * count. Commands and files are judged by their names and texts alone; no test is run and no test
 * file is opened.
 */
#include "internal/quendaldesktop/commandrunner/testdiscover.h"

#include <algorithm>
#include <optional>

#include "internal/quendaldesktop/commandrunner/fswalk.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/process/process.h"

namespace commandrunner {
namespace {

// Adds up the folder's own test files and those of its subfolders. A link is never is_dir, so it
// is not entered, but its own name can still count. The root's "" must not be joined with "/", as
// paths are relative to the workspace.
int64_t countIn(ScanTree& tree, const std::string& rel) {
  int64_t n = 0;
  for (const auto& e : tree.Entries(rel)) {
    if (e.is_dir) {
      n += countIn(tree, rel.empty() ? e.name : rel + "/" + e.name);
    } else if (isTestFileName(e.name)) {
      ++n;
    }
  }
  return n;
}

}  // namespace

jsonutil::Json ToJson(const TestDiscovery& d) {
  return jsonutil::Object()
      .Put("commands", d.commands)
      .Put("testFileCount", d.test_file_count)
      .Put("hasTests", d.has_tests);
}

// Looks for the words anywhere in the text, so "typecheck" matches through "check" and "inspect"
// through "spec". Arguments are not lower-cased, so "CHECK" there does not match, and the command
// name serves only to rule out git.
bool IsTestCommand(const QuickCommand& c) {
  if (c.command == "git") return false;
  std::string text = core::ToLower(c.id) + " " + core::ToLower(c.label) + " " +
                     core::ToLower(c.description) + " " + core::Join(c.args, " ");
  for (std::string_view word :
       {"test", "pytest", "jest", "vitest", "mocha", "spec", "unittest", "e2e", "check"}) {
    if (text.find(word) != std::string::npos) return true;
  }
  return false;
}

bool isTestFileName(std::string_view name) {
  std::string n = core::ToLower(name);
  auto ends = [&](std::string_view s) { return n.ends_with(s); };
  if (ends("_test.go")) return true;
  // Both ends must fit: "test_b.pyc" fails on its ending, and "test.py" lacks the underscore.
  if (n.starts_with("test_") && ends(".py")) return true;
  for (std::string_view s : {"_test.py", ".test.ts", ".test.tsx", ".test.js", ".test.jsx",
                             ".spec.ts", ".spec.tsx", ".spec.js", ".spec.jsx"}) {
    if (ends(s)) return true;
  }
  return false;
}

int64_t CountTestFiles(const std::string& workspace) {
  if (workspace.empty()) return 0;
  // The workspace folder itself is always entered, whatever its name.
  ScanTree tree(workspace);
  return countIn(tree, "");
}

bool PytestInstalled(const core::ContextPtr& ctx) {
  auto python = process::LookPath("python3");
  if (!python) return false;
  process::Spec spec;
  spec.path = *python;
  // find_spec locates the module without running it.
  spec.argv = {"python3", "-I", "-c",
               "import importlib.util, sys; "
               "sys.exit(0 if importlib.util.find_spec('pytest') else 1)"};
  spec.cwd = "/";
  // Derived from the caller's context, so the probe ends at the time limit or with the caller,
  // whichever comes first.
  core::ScopedContext limited(core::WithTimeout(ctx, pytestProbeLimit));
  auto out = process::RunCapture(limited.get(), spec, {.max_stdout = 4096, .max_stderr = 4096});
  // The result must be tested before it is read. Exit code 0 counts only if python3 ended by
  // itself, not by the context or a signal.
  return out && !out->context_ended && !out->signaled && out->exit_code == 0;
}

TestDiscovery DetectTestCommands(const core::ContextPtr& ctx, const std::string& workspace) {
  TestDiscovery d;
  // Holds the probe's answer once it is known, so python3 is started at most once per call, and
  // not at all when no pytest command turns up.
  std::optional<bool> pytest;
  for (auto& c : ScanRunnableCommands(ctx, workspace)) {
    if (!IsTestCommand(c)) continue;
    // A command that cannot run here is no suggestion.
    if (c.command == "python3" && c.args == std::vector<std::string>{"-m", "pytest"}) {
      if (!pytest) pytest = PytestInstalled(ctx);
      if (!*pytest) continue;
    }
    d.commands.push_back(std::move(c));
  }
  d.test_file_count = CountTestFiles(workspace);
  // Either is enough: test files without a known command, or a command without recognized files.
  d.has_tests = d.test_file_count > 0 || !d.commands.empty();
  return d;
}

std::vector<QuickCommand> MergeTestCommands(const std::vector<QuickCommand>& static_list,
                                            const std::vector<QuickCommand>& extra) {
  std::vector<QuickCommand> out;
  // Merging comes before filtering, so clashes of ids are settled over both full lists.
  for (auto& c : MergeCommands(static_list, extra)) {
    if (IsTestCommand(c)) out.push_back(std::move(c));
  }
  return out;
}

}  // namespace commandrunner
