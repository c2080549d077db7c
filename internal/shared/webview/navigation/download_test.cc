/*
 * Checks the name cleaning against a table of suggestions, and the numbering against real files in
 * a temporary folder.
 */
#include "internal/shared/webview/navigation/download.h"

#include <gtest/gtest.h>

#include "internal/shared/testutil/testutil.h"

namespace navigation {
namespace {

// Folders are cut before leading dots, so "../../.bashrc" ends as "bashrc"; "dir/" has nothing
// after its slash and falls back to "download".
TEST(Download, SafeName) {
  struct Case {
    std::string suggested, want;
  } cases[] = {
      {"dataset.jsonl", "dataset.jsonl"},
      {"../../.bashrc", "bashrc"},
      {"/etc/passwd", "passwd"},
      {"a\\b.txt", "b.txt"},
      {"tab\there\n.txt", "tab_here_.txt"},
      {"  spaced name.txt ", "spaced name.txt"},
      {"...", "download"},
      {"", "download"},
      {"dir/", "download"},
  };
  for (const auto& c : cases) EXPECT_EQ(SafeDownloadName(c.suggested), c.want) << c.suggested;
}

TEST(Download, NeverOverAnExistingFile) {
  testutil::TempDir dir;
  EXPECT_EQ(FreeDownloadPath(dir.path(), "report.tar.gz"), dir.Sub("report.tar.gz"));
  // With the plain name and number 1 both taken, the search stops at 2.
  dir.Write("report.tar.gz", "old");
  dir.Write("report (1).tar.gz", "older");
  EXPECT_EQ(FreeDownloadPath(dir.path(), "report.tar.gz"), dir.Sub("report (2).tar.gz"));
  dir.Write("notes", "x");
  EXPECT_EQ(FreeDownloadPath(dir.path(), "notes"), dir.Sub("notes (1)"));
}

}  // namespace
}  // namespace navigation
