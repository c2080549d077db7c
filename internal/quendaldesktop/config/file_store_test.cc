/*
 * Exercises FileStore on real files in temporary folders: what Load makes of missing, empty and
 * malformed files, what Save writes and with which mode, and what survives a failed write or a
 * refused Update. Where a test must see the file rather than the copy in memory, it opens another
 * FileStore on the same path, because a store that has loaded no longer looks at the file.
 */
#include "internal/quendaldesktop/config/file_store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <thread>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace config {
namespace {

const core::ContextPtr& Ctx() {
  static core::ContextPtr ctx = core::Context::Background();
  return ctx;
}

// Gives 0 when stat fails, so a missing file fails the mode comparison. The mask drops the file
// type and keeps the permission, set-id and sticky bits.
unsigned FileMode(const std::string& p) {
  struct stat st;
  if (::stat(p.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

// Gives an empty list when the folder cannot be opened. Names come in readdir's order, so
// comparing with a fixed list is dependable only for a single entry.
std::vector<std::string> DirEntries(const std::string& dir) {
  std::vector<std::string> out;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") out.push_back(n);
    }
    ::closedir(d);
  }
  return out;
}

TEST(FileStore, ReadsMissingEmptyAndBrokenFiles) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool ok;
    // Compared only when ok is true; the 0 in the failing rows is a filler.
    int64_t tree_poll_ms;
  } cases[] = {
      {"missing", nullptr, true, 30000},
      {"zero bytes", "", true, 30000},
      {"only a newline", "\n", false, 0},
      {"one key", R"({"ui":{"explorer":{"treePollMs":5000}}})", true, 5000},
      {"not json", "{", false, 0},
      {"wrong type", R"({"ui":{"explorer":{"treePollMs":1.5}}})", false, 0},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    std::string path = dir.Sub("config.json");
    // Null and "" must stay distinct here: null leaves the file missing, "" makes one of zero
    // bytes.
    if (c.content) dir.Write("config.json", c.content);
    FileStore store(path);
    auto got = store.Load(Ctx());
    ASSERT_EQ(got.has_value(), c.ok) << c.name;
    if (c.ok) {
      Config want = Default();
      // The whole document is compared, so the 5000 row also proves that one key in the file
      // leaves the other defaults alone.
      want.ui.explorer.tree_poll_ms = c.tree_poll_ms;
      EXPECT_EQ(*got, want) << c.name;
    }
    EXPECT_EQ(core::PathExists(path), c.content != nullptr) << c.name << ": Load created the file";
  }
}

TEST(FileStore, BrokenFileIsNotCachedAndIsReadAgain) {
  testutil::TempDir dir;
  // A lone newline fails to decode, unlike a zero-byte file, so the first Load has nothing to
  // cache.
  dir.Write("config.json", "\n");
  FileStore store(dir.Sub("config.json"));
  EXPECT_FALSE(store.Load(Ctx()));
  dir.Write("config.json", R"({"tests":{"command":"make test"}})");
  auto got = store.Load(Ctx());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->tests.command, "make test");
}

TEST(FileStore, SaveWritesWholeFilePrivatelyAndCaches) {
  testutil::TempDir dir;
  std::string path = dir.Sub("app dir/config.json");  // folder created by Save
  FileStore store(path);
  EXPECT_EQ(store.Path(), path);

  Config c = Default();
  c.node_token = "secret-node-token-value";
  c.ui.explorer.tree_poll_ms = 0;              // omitted when empty
  c.resources.block_loops_on_battery = false;  // always written
  ASSERT_TRUE(store.Save(Ctx(), c));
  EXPECT_EQ(FileMode(path), 0600u);
  EXPECT_EQ(FileMode(dir.Sub("app dir")), 0755u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), jsonutil::MarshalFile(ToJson(c)));
  // The token is stored unmasked; masking is for replies.
  EXPECT_NE(testutil::ReadFileOrEmpty(path).find("\"nodeToken\": \"secret-node-token-value\""),
            std::string::npos);

  // Callers get copies.
  auto first = store.Load(Ctx());
  ASSERT_TRUE(first);
  first->tests.command = "changed";
  EXPECT_EQ(store.Load(Ctx())->tests.command, "");
  // The copy in memory keeps the saved 0 although the key is left out of the file.
  EXPECT_EQ(store.Load(Ctx())->ui.explorer.tree_poll_ms, 0);

  // Another program's edit is not seen until a restart (a new store).
  dir.Write("app dir/config.json", R"({"tests":{"command":"edited"}})");
  EXPECT_EQ(store.Load(Ctx())->tests.command, "");
  FileStore restarted(path);
  auto fresh = restarted.Load(Ctx());
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->tests.command, "edited");

  // The mode is re-applied on every write.
  ::chmod(path.c_str(), 0644);
  ASSERT_TRUE(restarted.Save(Ctx(), c));
  EXPECT_EQ(FileMode(path), 0600u);
  FileStore again(path);
  auto reread = again.Load(Ctx());
  ASSERT_TRUE(reread);
  EXPECT_EQ(reread->ui.explorer.tree_poll_ms, 30000);  // a saved 0 reads as the default
  EXPECT_FALSE(reread->resources.block_loops_on_battery);
}

TEST(FileStore, FailedSaveKeepsOldFileAndCopy) {
  testutil::TempDir dir;
  std::string path = dir.Sub("config.json");
  FileStore store(path);
  Config old_doc = Default();
  old_doc.tests.command = "old";
  ASSERT_TRUE(store.Save(Ctx(), old_doc));
  std::string old_text = testutil::ReadFileOrEmpty(path);

  Config big = Default();
  // 64 KiB cannot fit under the 4096-byte limit below, so the write has to fail.
  big.tests.command = std::string(64 * 1024, 'x');
  core::Status st;
  {
    testutil::FileSizeLimit limit(4096);
    st = store.Save(Ctx(), big);
  }
  EXPECT_FALSE(st);
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), old_text);
  // A failed write must not leave a temporary file beside the old one.
  EXPECT_EQ(DirEntries(dir.path()), std::vector<std::string>{"config.json"});
  EXPECT_EQ(store.Load(Ctx())->tests.command, "old");

  // A folder that cannot be made: the error comes back, the copy stays.
  dir.Write("blocker", "file");
  // The parent is a regular file, not merely an unwritable folder, so making it fails even for
  // root.
  FileStore blocked(dir.Sub("blocker/config.json"));
  EXPECT_FALSE(blocked.Save(Ctx(), big));
  // Nothing was cached: reading fails like before the save (the parent is a
  // file), never with the document that could not be written.
  auto after = blocked.Load(Ctx());
  // Load may fail or give a document without the big command; either shows that the unsaved one
  // was not cached.
  EXPECT_TRUE(!after || after->tests.command.empty());
}

TEST(FileStore, ConcurrentUpdatesLoseNothing) {
  testutil::TempDir dir;
  auto store = NewFileStore(dir.Sub("config.json"));
  // 8 threads with 25 updates each must end at 200; one lost update would leave the counter lower.
  constexpr int kThreads = 8, kEach = 25;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < kEach; ++i) {
        auto r = store->Update(Ctx(), [](Config& c) -> core::Status {
          c.manager.sync_revision++;
          return {};
        });
        EXPECT_TRUE(r);
        (void)store->Load(Ctx());
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(store->Load(Ctx())->manager.sync_revision, kThreads * kEach);
  // A new store has to read the file, so this checks the count on disk as well as the one in
  // memory.
  FileStore restarted(store->Path());
  EXPECT_EQ(restarted.Load(Ctx())->manager.sync_revision, kThreads * kEach);

  // A refused change writes nothing.
  auto refused = store->Update(Ctx(), [](Config& c) -> core::Status {
    // Set before failing on purpose: if the callback worked on the cached document itself, the
    // last check would see -1.
    c.manager.sync_revision = -1;
    return core::Fail("no");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "no");
  EXPECT_EQ(store->Load(Ctx())->manager.sync_revision, kThreads * kEach);
}

}  // namespace
}  // namespace config
