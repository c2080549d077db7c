// The models folder's naming rule, through every writer of the folder: no
// writer replaces the file of another model, and a file that already holds
// the same bytes is used instead of a second copy.
#include "internal/quendaldesktop/models/placement.h"

#include <dirent.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::models {
namespace {

// The names of the folder's entries, sorted.
std::vector<std::string> FilesIn(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (!d) return names;
  while (const dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  ::closedir(d);
  std::ranges::sort(names);
  return names;
}

const InstalledModel* Find(const std::vector<InstalledModel>& list, const std::string& id) {
  auto it = std::ranges::find(list, id, &InstalledModel::id);
  return it == list.end() ? nullptr : &*it;
}

class PlacementTest : public ::testing::Test {
 protected:
  std::string Models() const { return dir.Sub("models"); }

  // Waits until the download has left "downloading".
  DownloadState WaitDone(const std::string& id) {
    DownloadState done;
    EXPECT_TRUE(testutil::Eventually([&] {
      for (const auto& s : mgr.Downloads()) {
        if (s.id == id && s.status != "downloading") {
          done = s;
          return true;
        }
      }
      return false;
    }));
    return done;
  }

  fakecatalog::Server srv;
  testutil::TempDir dir;
  Manager mgr{Models(), dir.Sub("installed-models.json")};
  core::ContextPtr ctx = core::Context::Background();
};

// The reported case and its neighbours: a model of the user's lies in the
// folder as "mine-1.gguf"; each writer then brings a file of that name.
TEST_F(PlacementTest, EveryWriterKeepsAnotherModelsFile) {
  const std::string mine_bytes = "eighteen bytes!!!!";  // 18 bytes
  using Writer = std::function<core::Result<InstalledModel>(const std::string& bytes)>;
  int n = 0;
  const std::vector<std::pair<std::string, Writer>> writers = {
      {"copy",
       [&](const std::string& bytes) {
         return mgr.RegisterLocal(
             "Other", dir.Write("src" + std::to_string(++n) + "/mine-1.gguf", bytes), true);
       }},
      {"download",
       [&](const std::string& bytes) -> core::Result<InstalledModel> {
         const std::string id = "catalog-" + std::to_string(++n);
         srv.Set("/" + id, {.body = bytes});
         Model m;
         m.id = id;
         m.name = "Other";
         m.url = srv.url() + "/" + id;
         m.asset = "mine-1.gguf";
         if (auto st = mgr.StartDownload(m); !st) return std::unexpected(st.error());
         DownloadState s = WaitDone(id);
         if (s.status != "installed") return core::Fail(s.status + ": " + s.error);
         auto list = TRY(mgr.ListInstalled(ctx));
         return *Find(list, id);
       }},
  };
  struct Case {
    std::string name;
    std::string bytes;      // what the writer brings
    bool mine_file_exists;  // false: the user's entry names a file that is gone for now
    std::string want_file;  // where the writer's model ends up
  } cases[] = {
      {"other bytes", std::string(20000, 'd'), true, "mine-1-1.gguf"},
      {"same bytes", mine_bytes, true, "mine-1.gguf"},
      {"name held by an entry", std::string(20000, 'd'), false, "mine-1-1.gguf"},
  };
  for (const auto& [writer_name, write] : writers) {
    for (const auto& c : cases) {
      SCOPED_TRACE(writer_name + ", " + c.name);
      // A fresh folder holding only the user's model.
      for (const auto& name : FilesIn(Models())) ::unlink((Models() + "/" + name).c_str());
      ASSERT_TRUE(WriteRegistryFile(dir.Sub("installed-models.json"), {}));
      auto mine = mgr.RegisterLocal("", dir.Write("user/mine-1.gguf", mine_bytes), true);
      ASSERT_TRUE(mine) << mine.error().message();
      ASSERT_EQ(mine->path, Models() + "/mine-1.gguf");
      if (!c.mine_file_exists) ::unlink(mine->path.c_str());

      auto got = write(c.bytes);
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->path, Models() + "/" + c.want_file);
      EXPECT_EQ(testutil::ReadFileOrEmpty(got->path), c.bytes);
      EXPECT_EQ(got->size_bytes, static_cast<int64_t>(c.bytes.size()));
      if (c.mine_file_exists) {
        EXPECT_EQ(testutil::ReadFileOrEmpty(mine->path), mine_bytes);
      } else {
        EXPECT_FALSE(core::PathExists(mine->path));
      }
      auto list = mgr.ListInstalled(ctx);
      ASSERT_TRUE(list);
      const InstalledModel* still = Find(*list, "mine-1");
      ASSERT_NE(still, nullptr);
      EXPECT_EQ(still->path, mine->path);
      EXPECT_EQ(still->size_bytes, 18);
      // Nothing else was written: no second copy, no partial file.
      std::vector<std::string> want_files = {c.want_file};
      if (c.mine_file_exists && c.want_file != "mine-1.gguf") want_files.push_back("mine-1.gguf");
      std::ranges::sort(want_files);
      EXPECT_EQ(FilesIn(Models()), want_files);
    }
  }
}

TEST(PlaceFile, NeverReplacesAndRetriesANameMadeMeanwhile) {
  testutil::TempDir dir;
  const std::string models = dir.Mkdir("models");
  dir.Write("models/a.gguf", "first");
  dir.Write("models/a-1.gguf", "second");
  std::string incoming = dir.Write("models/a.gguf.partial", "third");
  // A link in the folder is no file to use, whatever it points at.
  ASSERT_EQ(::symlink(dir.Write("elsewhere.gguf", "third").c_str(), (models + "/a-2.gguf").c_str()),
            0);
  // A writer elsewhere takes the free name between the look and the move.
  bool raced = false;
  auto taken = [&](const std::string& path) {
    if (!raced && path == models + "/a-3.gguf") {
      raced = true;
      EXPECT_TRUE(core::WriteFileAtomic(path, "fourth", 0644));
    }
    return false;
  };
  auto placed = PlaceFile(models, "a.gguf", incoming, incoming, taken);
  ASSERT_TRUE(placed) << placed.error().message();
  ASSERT_TRUE(*placed);
  EXPECT_EQ((*placed)->path, models + "/a-4.gguf");
  EXPECT_FALSE((*placed)->reused);
  EXPECT_FALSE(core::PathExists(incoming));
  std::vector<std::pair<std::string, std::string>> want = {
      {"a.gguf", "first"}, {"a-1.gguf", "second"}, {"a-3.gguf", "fourth"}, {"a-4.gguf", "third"}};
  for (const auto& [name, content] : want) {
    EXPECT_EQ(testutil::ReadFileOrEmpty(models + "/" + name), content) << name;
  }
}

}  // namespace
}  // namespace quendaldesktop::models
