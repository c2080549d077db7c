/*
 * Exercises packing a folder into an in-memory tar and restoring one, on real files in a temporary
 * folder per case. Archives come from PackSession for round trips and from MakeTar where an entry
 * must be hostile, sparse or of a special type. A refused restore is checked twice over: by its
 * error, and in several tests also by the disk, which must look as it did before. The links and
 * limits tests build on state left by their own earlier steps, so the order of statements inside
 * them matters.
 */
#include "internal/quendaldesktop/backups/archive.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "internal/quendaldesktop/backups/testtar.h"
#include "internal/shared/testutil/testutil.h"

namespace backups {
namespace {

using testing::Entry;

// Uses lstat, so a link at the path would show its own mode and not that of the file it points to.
unsigned modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

// A dangling link counts as existing here, because lstat looks at the name itself. The checks that
// no link was unpacked rely on this.
bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// The expected order comes from sorting names inside each folder and descending at once: docs
// sorts before session.json, and within docs round-1.md sorts before sub.
TEST(SessionArchive, PackTakesRegularFilesInWalkOrder) {
  testutil::TempDir dir;
  dir.Write("outside/secret", "s3cret");
  dir.Write("t/session.json", "{}", 0600);
  dir.Write("t/docs/round-1.md", "# one");
  dir.Write("t/docs/sub/x.md", "x");
  dir.Mkdir("t/empty");
  // One link leads to a file and one to a folder, as the walk tells them from real ones in a
  // single lstat-style check. Following either would add an entry and break the count of three.
  ASSERT_EQ(::symlink(dir.Sub("outside/secret").c_str(), dir.Sub("t/link").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/linkdir").c_str()), 0);

  auto tar = PackSession(dir.Sub("t"));
  ASSERT_TRUE(tar) << tar.error().message();
  auto entries = testing::ListTar(*tar);
  // Three files and nothing for t/empty: the walk enters a folder but writes no header for it, so
  // an empty folder is lost in a backup.
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(entries[0].name, "docs/round-1.md");
  EXPECT_EQ(entries[0].data, "# one");
  EXPECT_EQ(entries[1].name, "docs/sub/x.md");
  EXPECT_EQ(entries[2].name, "session.json");
  EXPECT_EQ(entries[2].perm, 0600u);
  for (const auto& e : entries) EXPECT_EQ(e.type, static_cast<unsigned>(AE_IFREG)) << e.name;

  // A missing path and a path that is a regular file must give the same message, since opening
  // either as a folder fails.
  for (const std::string& bad : {dir.Sub("missing"), dir.Sub("t/session.json")}) {
    auto r = PackSession(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_EQ(r.error().message(), "session directory not found");
  }
}

TEST(SessionArchive, RoundTripKeepsExtraFiles) {
  testutil::TempDir dir;
  dir.Write("t/session.json", R"({"id":"t"})", 0600);
  dir.Write("t/docs/plan.md", "plan");
  auto tar = PackSession(dir.Sub("t"));
  ASSERT_TRUE(tar);
  dir.Write("r/extra.md", "keep me");
  // Longer than the content that replaces it, so a restore that overwrote in place without
  // truncating would leave a tail and fail the comparison below.
  dir.Write("r/session.json", "old and longer content");
  ASSERT_TRUE(UnpackSession(dir.Sub("r"), *tar));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("r/session.json")), R"({"id":"t"})");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("r/docs/plan.md")), "plan");
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("r/extra.md")), "keep me");
  // The archive has no entry for docs, so this mode is the one unpacking gives to parent folders
  // it makes itself.
  EXPECT_EQ(modeOf(dir.Sub("r/docs")), 0755u);
  // A folder that does not exist yet is made.
  ASSERT_TRUE(UnpackSession(dir.Sub("new/deeper"), *tar));
  // The file mode travels through the archive: 0600 was set on the source, stored in the header
  // and applied when the file was created.
  EXPECT_EQ(modeOf(dir.Sub("new/deeper/session.json")), 0600u);
  // An empty archive restores nothing and fails nothing.
  EXPECT_TRUE(UnpackSession(dir.Sub("empty"), ""));
}

TEST(SessionArchive, EntriesThatWouldLeaveTheFolder) {
  struct Case {
    std::string name;
    std::string want;
  } cases[] = {
      {".", "unsafe tar entry \".\""},           {"./", "unsafe tar entry \"./\""},
      {"../x", "unsafe tar entry \"../x\""},     {"a/../../x", "unsafe tar entry \"a/../../x\""},
      {"/etc/x", "unsafe tar entry \"/etc/x\""},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    // The bad entry sits between two good ones, so first.md has already been unpacked into the
    // staging folder when the restore fails.
    auto tar = testing::MakeTar({{"first.md", "1"}, {c.name, "evil"}, {"last.md", "3"}});
    auto st = UnpackSession(dir.Sub("t"), tar);
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().message(), c.want);
    // Nothing is written, not even what came before.
    EXPECT_FALSE(exists(dir.Sub("t"))) << c.name;
    // Where ../x would land if it were joined to t without a check.
    EXPECT_FALSE(exists(dir.Sub("x"))) << c.name;
    // Stronger than the two checks above: the staging folder made beside t must be gone as well.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.name;
  }
  testutil::TempDir dir;
  // Dots inside a name are fine as long as the cleaned name stays below the folder: a/../b cleans
  // to b, while a/../../x above cleans to ../x and is refused.
  ASSERT_TRUE(UnpackSession(dir.Sub("t"), testing::MakeTar({{"a/../b", "b"}})));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("t/b")), "b");
}

// A restore into an existing thread is all or nothing: a failure anywhere
// in the archive leaves the thread exactly as it was.
TEST(SessionArchive, FailedRestoreLeavesTheThreadAsItWas) {
  // Doubled in the last case to 128 bytes, which is over the limit of 100 passed to the restore.
  const std::string big(64, 'b');
  struct Case {
    std::string name;
    std::string archive;
    std::string want_error;  // the start of it
  } cases[] = {
      {"unsafe third entry",
       testing::MakeTar({{"session.json", "broken"}, {"docs/a.md", "a"}, {"../x", "evil"}}),
       "unsafe tar entry \"../x\""},
      {"damaged after two entries",
       testing::MakeTar({{"session.json", "broken"}, {"docs/a.md", std::string(3000, 'a')}})
           .substr(0, 2048),
       ""},
      {"entry past the limit",
       testing::MakeTar({{"session.json", "broken"}, {"docs/big.md", big + big}}),
       "\"docs/big.md\" holds 128 bytes; a backup takes files of at most 100 bytes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir dir;
    dir.Write("sessions/t/session.json", R"({"id":"t"})", 0600);
    dir.Write("sessions/t/docs/plan.md", "plan");
    // Only the limit per file is lowered; the total keeps its default. The six bytes of
    // session.json pass, so the oversized case fails at its second entry.
    auto st = UnpackSession(dir.Sub("sessions/t"), c.archive, {.entry_bytes = 100});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message().starts_with(c.want_error)) << st.error().message();
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("sessions/t/session.json")), R"({"id":"t"})");
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("sessions/t/docs/plan.md")), "plan");
    // An entry that came before the failing one may reach the staging folder but must not show up
    // in the thread.
    EXPECT_FALSE(exists(dir.Sub("sessions/t/docs/a.md")));
    EXPECT_FALSE(exists(dir.Sub("sessions/x")));
    // Nothing is left beside it either.
    std::vector<std::string> names;
    // Lists the parent because staging happens there. A staging folder that was not cleaned up
    // would appear as a second name next to t.
    for (const auto& e : std::filesystem::directory_iterator(dir.Sub("sessions"))) {
      names.push_back(e.path().filename());
    }
    EXPECT_EQ(names, std::vector<std::string>{"t"});
  }
}

// Each file and all of them together are capped, by their full size: a
// sparse file or entry counts with its holes, and nothing is read or
// written past the limit.
TEST(SessionArchive, SizeLimits) {
  testutil::TempDir dir;
  dir.Write("t/session.json", "{}");
  // Sparse files that take no room on disk.
  const std::string sparse = dir.Sub("t/docs/huge.bin");
  dir.Write("t/docs/huge.bin", "");
  // A size just past the limit is said exactly, never rounded down to it.
  struct Case {
    int64_t size;
    std::string want;
  } cases[] = {
      {int64_t{20} << 30,
       "\"docs/huge.bin\" holds 20480 MiB; a backup takes files of at most 128 MiB"},
      {(int64_t{128} << 20) + 1,
       "\"docs/huge.bin\" holds 134217729 bytes; a backup takes files of at most 128 MiB"},
      {(int64_t{129} << 20) - 1,
       "\"docs/huge.bin\" holds 135266303 bytes; a backup takes files of at most 128 MiB"},
  };
  for (const auto& c : cases) {
    // Growing the file by truncate sets its size without writing data. Packing compares that size
    // with the limit before it reads, so even the 20 GiB case ends quickly.
    ASSERT_EQ(::truncate(sparse.c_str(), c.size), 0);
    auto packed = PackSession(dir.Sub("t"));
    ASSERT_FALSE(packed) << c.size;
    EXPECT_TRUE(packed.error().Is(kErrBackupTooLarge));
    // 20 GiB is a whole 20480 MiB and is shown that way. 128 MiB plus one byte and 129 MiB less
    // one byte are not whole, so they appear as exact byte counts.
    EXPECT_EQ(packed.error().message(), c.want);
  }
  ::unlink(sparse.c_str());

  // All files together.
  dir.Write("t/a.md", std::string(60, 'a'));
  dir.Write("t/b.md", std::string(60, 'b'));
  const Limits small{.entry_bytes = 100, .total_bytes = 100};
  // a.md is counted first and leaves 40 of the 100 bytes, so b.md with its 60 is the one named.
  // The limit of 200 further down holds all 122 bytes, session.json included.
  auto total = PackSession(dir.Sub("t"), small);
  ASSERT_FALSE(total);
  EXPECT_TRUE(total.error().Is(kErrBackupTooLarge));
  EXPECT_EQ(total.error().message(),
            "a backup takes at most 100 bytes of files; \"b.md\" is past it");
  ASSERT_TRUE(PackSession(dir.Sub("t"), {.entry_bytes = 100, .total_bytes = 200}));

  // A 10 KB archive that unpacks to a 20 GiB sparse file.
  auto sparse_tar = testing::MakeTar(
      {{.name = "session.json", .data = "{}"},
       {.name = "docs/huge.bin", .data = std::string(10, 'x'), .sparse_size = int64_t{20} << 30}});
  // Guards the premise of the case: the archive itself is small, so a refusal can only come from
  // the size the entry declares.
  ASSERT_LT(sparse_tar.size(), 20000u);
  auto restored = UnpackSession(dir.Sub("r"), sparse_tar);
  ASSERT_FALSE(restored);
  EXPECT_TRUE(restored.error().Is(kErrBackupTooLarge)) << restored.error().message();
  EXPECT_FALSE(exists(dir.Sub("r")));
  // Under the limits it unpacks whole, hole and all.
  auto fits = testing::MakeTar(
      {{.name = "docs/holey.bin", .data = "head", .sparse_size = 4096}, {"b.md", "b"}});
  // Both limits are inclusive: the sparse file takes exactly 4096 bytes and b.md brings the total
  // to exactly 4097.
  ASSERT_TRUE(UnpackSession(dir.Sub("r"), fits, {.entry_bytes = 4096, .total_bytes = 4097}));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("r/docs/holey.bin")),
            "head" + std::string(4092, '\0'));
  // One byte less in total: the sparse file uses up all 4096, so nothing is left for the single
  // byte of b.md.
  auto over = UnpackSession(dir.Sub("r2"), fits, {.entry_bytes = 4096, .total_bytes = 4096});
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().message(),
            "a backup takes at most 4096 bytes of files; \"b.md\" is past it");
}

TEST(SessionArchive, LinksNeverCarryWritesOutside) {
  testutil::TempDir dir;
  dir.Write("outside/target", "original");
  dir.Mkdir("t");
  // Link entries of the archive (and other special files) are skipped and
  // named.
  auto tar = testing::MakeTar({
      {.name = "ln", .type = AE_IFLNK, .link = dir.Sub("outside/target")},
      {.name = "hard", .link = "ln", .hard = true},
      {.name = "sub", .type = AE_IFDIR},
      {.name = "sub/pipe", .type = AE_IFIFO},
      {.name = "kept.md", .data = "kept"},
  });
  auto skipped = UnpackSession(dir.Sub("t"), tar);
  ASSERT_TRUE(skipped) << skipped.error().message();
  // Skipped entries come back in archive order. The folder sub is not among them because folder
  // entries are created, not skipped.
  EXPECT_EQ(*skipped, (std::vector<SkippedEntry>{
                          {"ln", "symlink"}, {"hard", "hardlink"}, {"sub/pipe", "fifo"}}));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("t/kept.md")), "kept");
  EXPECT_FALSE(exists(dir.Sub("t/sub/pipe")));
  EXPECT_FALSE(exists(dir.Sub("t/ln")));
  EXPECT_FALSE(exists(dir.Sub("t/hard")));
  EXPECT_EQ(modeOf(dir.Sub("t/sub")), 0755u);

  // Links already in the folder: through a folder link, or as the file.
  ASSERT_EQ(::symlink(dir.Sub("outside").c_str(), dir.Sub("t/out").c_str()), 0);
  ASSERT_EQ(::symlink(dir.Sub("outside/target").c_str(), dir.Sub("t/file").c_str()), 0);
  // The names cover an existing file behind a folder link, a new file behind it, and a link in the
  // file's own place. The staging folder holds none of these links, so the refusal depends on
  // checking each name against the current thread folder too.
  for (const std::string name : {"out/target", "out/new", "file"}) {
    auto st = UnpackSession(dir.Sub("t"), testing::MakeTar({{name, "evil"}}));
    ASSERT_FALSE(st) << name;
    EXPECT_EQ(st.error().message(), "tar path escapes session dir") << name;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub("outside/target")), "original");
  EXPECT_FALSE(exists(dir.Sub("outside/new")));
}

// A restore into a workspace's thread whose .quendal or threads folder a
// repository committed as a link: the thread found through it is neither
// replaced nor removed, and nothing is unpacked where the link leads.
TEST(SessionArchive, RestoreGoesThroughNoLinkBelowTheWorkspace) {
  for (const std::string link : {".quendal", ".quendal/sessions"}) {
    SCOPED_TRACE(link);
    testutil::TempDir dir;
    const std::string ws = dir.Mkdir("ws");
    // The link always points at victim, so the thread sits at whatever path remains below the
    // link: sessions/t1 when .quendal is the link, t1 when sessions is.
    const std::string thread = link == ".quendal" ? "victim/sessions/t1" : "victim/t1";
    dir.Write(thread + "/session.json", "theirs");
    // Needed as the parent when sessions is the link. When .quendal itself is the link, this
    // folder is removed again to free the name.
    dir.Mkdir("ws/.quendal");
    ::rmdir(dir.Sub("ws/" + link).c_str());
    ASSERT_EQ(::symlink(dir.Sub("victim").c_str(), dir.Sub("ws/" + link).c_str()), 0);
    // Compares the whole tree by name, so a leftover staging folder or a missing file would show.
    // Sorting keeps the two listings comparable.
    const std::string listing = "cd " + dir.Sub("victim") + " && find . | sort";
    const std::string before = testutil::Sh(listing);

    // Passing the workspace as the last argument makes the restore walk down from there without
    // following links.
    auto st = UnpackSession(ws + "/.quendal/sessions/t1",
                            testing::MakeTar({{"session.json", "restored"}}), {}, ws);
    EXPECT_FALSE(st);
    EXPECT_EQ(testutil::Sh(listing), before);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.Sub(thread + "/session.json")), "theirs");
  }
}

TEST(SessionArchive, DamagedArchive) {
  testutil::TempDir dir;
  // The cut to 1024 bytes below cannot hold the 3000 bytes of a.md, so the archive ends in the
  // middle of that file's data.
  auto tar = testing::MakeTar({{"a.md", std::string(3000, 'a')}, {"b.md", "b"}});
  for (const std::string& bad :
       {std::string("not a tar archive at all, just text"), tar.substr(0, 1024)}) {
    auto st = UnpackSession(dir.Sub("t"), bad);
    EXPECT_FALSE(st) << bad.size();
  }
}

}  // namespace
}  // namespace backups
