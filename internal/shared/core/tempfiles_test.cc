#include "internal/shared/core/tempfiles.h"

#include <gtest/gtest.h>

#include "internal/shared/core/files.h"

namespace core {
namespace {

TEST(TempFiles, NamesBesideTheFileTheyReplace) {
  std::string made = AtomicTempName("settings.json");
  EXPECT_TRUE(made.starts_with(".settings.json.tmp-")) << made;
  EXPECT_EQ(made.size(), std::string(".settings.json.tmp-").size() + 8);
  EXPECT_NE(AtomicTempName("settings.json"), made);
  std::string path = AtomicTempPath("/x/settings.json");
  EXPECT_EQ(DirName(path), "/x");
  EXPECT_TRUE(BaseName(path).starts_with(".settings.json.tmp-")) << path;
}

}  // namespace
}  // namespace core
