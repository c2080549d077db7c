/*
 * Checks where a path given by a user may land relative to a workspace folder, in two layers. Join
 * is tested as text alone, with roots the test never creates; Resolve is tested on real folders
 * and symlinks in a temporary directory. One path, out/secret, goes through both, to show that the
 * text check accepts what the link check refuses.
 */
#include "internal/quendaldesktop/safepath/safepath.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace safepath {
namespace {

TEST(Join, Table) {
  const std::string root = "/work/ws";
  // An empty err means the join must succeed with want; otherwise the message must equal err
  // exactly. The /work/wsother row shares its first characters with the root, so a bare prefix
  // comparison would let it in. The null-byte rows pass a length, since a string built from the
  // plain literal would end at the null.
  struct Case {
    std::string root, rel, want, err;
  } cases[] = {
      {root, "", "", "path is required"},
      {root, "   ", "", "path is required"},
      {root, ".", root, ""},
      {root, "./", root, ""},
      {root, root, root, ""},
      {root, "  src/index.ts ", root + "/src/index.ts", ""},
      {root, "my file.txt", root + "/my file.txt", ""},
      {root, "a/../b", root + "/b", ""},
      {root, "a/../../x", "", "path escapes the workspace: \"a/../../x\""},
      {root, "..", "", "path escapes the workspace: \"..\""},
      {root, " ../x ", "", "path escapes the workspace: \"../x\""},
      {root, "..hidden", root + "/..hidden", ""},
      {root, "a/..b", root + "/a/..b", ""},
      {root, root + "/x/../y", root + "/y", ""},
      {root, "/etc/passwd", "", "path escapes the workspace: \"/etc/passwd\""},
      {root, "/work/wsother", "", "path escapes the workspace: \"/work/wsother\""},
      {root + "/", "b", root + "/b", ""},
      {root, std::string("a\0b", 3), "", "path contains a null byte"},
      {root, std::string("../\0", 4), "", "path contains a null byte"},
      {"/", "etc", "/etc", ""},
  };
  for (const auto& c : cases) {
    auto r = Join(c.root, c.rel);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.rel << ": " << r.error().message();
      EXPECT_EQ(*r, c.want) << c.rel;
    } else {
      ASSERT_FALSE(r) << c.rel;
      EXPECT_EQ(r.error().message(), c.err) << c.rel;
    }
  }
}

TEST(Resolve, SymlinkEscapesAreCaught) {
  testutil::TempDir tmp;
  std::string base = tmp.path();
  std::string ws = base + "/ws", outside = base + "/outside";
  ASSERT_TRUE(core::MkdirAll(ws + "/inner"));
  ASSERT_TRUE(core::MkdirAll(outside));
  ASSERT_TRUE(core::WriteFileAtomic(outside + "/secret", "s", 0644));
  ASSERT_EQ(symlink(outside.c_str(), (ws + "/out").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/secret").c_str(), (ws + "/secret-link").c_str()), 0);
  ASSERT_EQ(symlink((ws + "/inner").c_str(), (ws + "/in-link").c_str()), 0);
  ASSERT_EQ(symlink("/nonexistent/target", (ws + "/dangling").c_str()), 0);

  // Lexically fine, but the link leads outside.
  EXPECT_TRUE(Join(ws, "out/secret"));
  // In out/new/file the part behind the link does not exist, so the link must be followed even
  // when the full path cannot be.
  for (std::string rel : {"out/secret", "out", "out/new/file", "secret-link"}) {
    auto r = Resolve(ws, rel);
    ASSERT_FALSE(r) << rel;
    EXPECT_NE(r.error().message().find("escapes the workspace"), std::string::npos);
  }
  for (std::string rel : {"in-link/x", "inner", "new/dir/file", "."}) {
    EXPECT_TRUE(Resolve(ws, rel)) << rel;
  }
  // A dangling link resolves by its folder; writers refuse the link itself.
  auto d = Resolve(ws, "dangling");
  ASSERT_TRUE(d);
  auto fd = OpenNoFollow(*d, O_WRONLY | O_CREAT, 0644);
  EXPECT_FALSE(fd);

  // A workspace reached through a link of its own still works.
  ASSERT_EQ(symlink(ws.c_str(), (base + "/ws-link").c_str()), 0);
  // The real path of inner starts with ws, not ws-link, so comparing it with the root as given
  // would refuse it.
  EXPECT_TRUE(Resolve(base + "/ws-link", "inner"));
  EXPECT_FALSE(Resolve(base + "/ws-link", "out/secret"));
}

}  // namespace
}  // namespace safepath
