#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "internal/quendaldesktop/models/manager.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::models {
namespace {

TEST(Installed, SlugAndExtension) {
  struct Case {
    std::string in, want;
  } slugs[] = {{"Local Qwen 2.5", "local-qwen-2-5"},
               {"  Qwen2.5-7B ", "qwen2-5-7b"},
               {"!!!", ""},
               {"Ünïcode model", "n-code-model"},
               {"--a__b--", "a-b"},
               {"", ""}};
  for (const auto& c : slugs) EXPECT_EQ(slug(c.in), c.want) << c.in;
  for (auto p : {"a.gguf", " /x/B.GGUF ", "c.Gguf"}) EXPECT_TRUE(IsGGUF(p)) << p;
  for (auto p : {"a.bin", "gguf", "a.gguf/", "a.gguf.part"}) EXPECT_FALSE(IsGGUF(p)) << p;
  EXPECT_EQ(orDefault("  ", "d"), "d");
  EXPECT_EQ(orDefault(" v ", "d"), " v ");
}

TEST(Installed, DefaultCatalogAndModelJSON) {
  auto cat = DefaultCatalog();
  ASSERT_TRUE(cat) << cat.error().message();
  EXPECT_TRUE(cat->empty());

  Model m;
  m.id = "a";
  m.name = "A";
  m.runtime = "llama.cpp";
  m.source = "s";
  EXPECT_EQ(jsonutil::Marshal(ToJson(m)),
            R"({"id":"a","name":"A","runtime":"llama.cpp","source":"s","installed":false})");
  EXPECT_FALSE(m.Downloadable());
  m.url = " u ";
  EXPECT_TRUE(m.Downloadable());
}

class ManagerTest : public ::testing::Test {
 protected:
  std::string Models() const { return dir.Sub("app/models"); }
  std::string RegistryPath() const { return dir.Sub("app/installed-models.json"); }
  testutil::TempDir dir;
  Manager mgr{Models(), RegistryPath()};
  core::ContextPtr ctx = core::Context::Background();
};

TEST_F(ManagerTest, RegisterLocal) {
  std::string q = dir.Write("m/Qwen2.5-7B.gguf", "qwen");
  std::string upper = dir.Write("m/Big.GGUF", "big");
  std::string bin = dir.Write("m/model.bin", "x");
  std::string folder = dir.Mkdir("m/folder.gguf");
  struct Case {
    std::string name, path;
    bool copy;
    std::string want_error, want_id, want_name;
  } cases[] = {
      {"", "  ", false, "a model file path is required"},
      {"", dir.Sub("m/none.gguf"), false, "model file not found: " + dir.Sub("m/none.gguf")},
      {"", folder, false, "model path is a folder, expected a .gguf file"},
      {"", bin, false, "expected a .gguf file (llama.cpp models are GGUF)"},
      {"", " " + q + " ", false, "", "qwen2-5-7b", "Qwen2.5-7B"},
      {"  ?!  ", upper, false, "", "model", "?!"},
      {"My Big", upper, false, "", "my-big", "My Big"},
  };
  for (const auto& c : cases) {
    auto r = mgr.RegisterLocal(c.name, c.path, c.copy);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(r) << c.path;
      EXPECT_EQ(r.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->id, c.want_id);
    EXPECT_EQ(r->name, c.want_name);
    EXPECT_EQ(r->source, "local-path");
    EXPECT_EQ(r->runtime, "llama.cpp");
    EXPECT_EQ(r->format, "gguf");
    EXPECT_FALSE(r->copied);
    EXPECT_TRUE(r->available);
    EXPECT_FALSE(r->installed_at.empty());
  }
  EXPECT_FALSE(core::PathExists(Models()));  // nothing copied, no folder made

  // Same name again replaces the entry in place.
  ASSERT_TRUE(mgr.RegisterLocal("Qwen2.5-7B", upper, false));
  auto list = mgr.ListInstalled(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].id, "qwen2-5-7b");
  EXPECT_EQ((*list)[0].path, upper);
  EXPECT_EQ((*list)[0].size_bytes, 3);

  // The file on disk: two-space JSON with a final newline, mode 0644.
  std::string text = testutil::ReadFileOrEmpty(RegistryPath());
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": \"qwen2-5-7b\",\n")) << text;
  EXPECT_TRUE(text.ends_with("]\n"));
  struct stat st;
  ASSERT_EQ(::stat(RegistryPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(ManagerTest, CopyAndRemove) {
  std::string src = dir.Write("m/Small.gguf", "12345");
  auto copied = mgr.RegisterLocal("", src, true);
  ASSERT_TRUE(copied) << copied.error().message();
  EXPECT_EQ(copied->path, Models() + "/Small.gguf");
  EXPECT_TRUE(copied->copied);
  EXPECT_EQ(copied->size_bytes, 5);
  EXPECT_EQ(testutil::ReadFileOrEmpty(copied->path), "12345");

  // Copying the file that already lies there keeps it intact.
  auto again = mgr.RegisterLocal("", copied->path, true);
  ASSERT_TRUE(again);
  EXPECT_TRUE(again->copied);
  EXPECT_EQ(testutil::ReadFileOrEmpty(copied->path), "12345");

  std::string in_place = dir.Write("m/Keep.gguf", "k");
  ASSERT_TRUE(mgr.RegisterLocal("", in_place, false));

  struct Case {
    std::string id, want_error, file;
    bool file_stays;
  } cases[] = {
      {"small", "", Models() + "/Small.gguf", false},
      {"keep", "", in_place, true},
      {"small", "installed model not found", "", false},
      {"", "installed model not found", "", false},
  };
  for (const auto& c : cases) {
    auto st = mgr.Remove(c.id);
    if (!c.want_error.empty()) {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.want_error);
      continue;
    }
    ASSERT_TRUE(st) << c.id << ": " << st.error().message();
    EXPECT_EQ(core::PathExists(c.file), c.file_stays) << c.id;
  }
  EXPECT_TRUE(mgr.ListInstalled(ctx)->empty());
}

// A copy never replaces another file of the models folder: it takes the
// first free numbered name, and a file there with the same bytes is reused.
TEST_F(ManagerTest, CopyNeverReplacesAnotherFile) {
  const std::string downloaded = dir.Write("app/models/same.gguf", "downloaded weights");
  const std::string a = dir.Write("a/same.gguf", "first");
  const std::string b = dir.Write("b/same.gguf", "second");
  struct Case {
    std::string name, path, want_path, want_content;
  } cases[] = {
      {"A", a, Models() + "/same-1.gguf", "first"},
      {"B", b, Models() + "/same-2.gguf", "second"},
      {"A", a, Models() + "/same-1.gguf", "first"},  // again, the same bytes: reused
      {"Downloaded", downloaded, downloaded, "downloaded weights"},
  };
  for (const auto& c : cases) {
    auto r = mgr.RegisterLocal(c.name, c.path, true);
    ASSERT_TRUE(r) << c.name << ": " << r.error().message();
    EXPECT_EQ(r->path, c.want_path) << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(r->path), c.want_content) << c.name;
    EXPECT_EQ(r->size_bytes, static_cast<int64_t>(c.want_content.size())) << c.name;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(downloaded), "downloaded weights");
  auto list = mgr.ListInstalled(ctx);
  ASSERT_TRUE(list);
  std::vector<std::string> paths;
  for (const auto& m : *list) paths.push_back(m.path);
  EXPECT_EQ(paths, (std::vector<std::string>{Models() + "/same-1.gguf", Models() + "/same-2.gguf",
                                             downloaded}));

  // Unnamed, each copy is called after its own file, so both stay listed.
  const std::string c = dir.Write("c/same.gguf", "third");
  auto unnamed_a = mgr.RegisterLocal("", a, true);
  auto unnamed_c = mgr.RegisterLocal(" ", c, true);
  ASSERT_TRUE(unnamed_a && unnamed_c);
  EXPECT_EQ(unnamed_a->id, "same-1");
  EXPECT_EQ(unnamed_c->id, "same-3");
  EXPECT_EQ(unnamed_c->path, Models() + "/same-3.gguf");
  auto ids = mgr.ListInstalled(ctx);
  ASSERT_TRUE(ids);
  int listed = 0;
  for (const auto& m : *ids) listed += m.id == "same-1" || m.id == "same-3";
  EXPECT_EQ(listed, 2);

  // A relative path would mean another file for every working folder.
  auto rel = mgr.RegisterLocal("", "a/same.gguf", true);
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().message(), "model file path must be absolute: a/same.gguf");
}

// Every file the program put into the models folder stays listed, so the
// Models page can remove it, whatever registrations follow.
TEST_F(ManagerTest, NoCopyIsLeftUnlisted) {
  const std::string a = dir.Write("a/same.gguf", "from a");
  const std::string b = dir.Write("b/same.gguf", "from b");
  const std::string x = dir.Write("x/model.gguf", "one");
  const std::string y = dir.Write("y/model.gguf", "two");
  struct Step {
    std::string name, path;
    bool copy;
    std::string want_id, want_path;
  };
  struct Case {
    std::string title;
    std::vector<Step> steps;
    std::vector<std::string> want_ids;  // the list afterwards, in order
  } cases[] = {
      {"unnamed copy, then unnamed in place of another file",
       {{"", a, true, "same", Models() + "/same.gguf"}, {"", b, false, "same-1", b}},
       {"same", "same-1"}},
      {"unnamed in place, then unnamed copy of another file",
       {{"", b, false, "same", b}, {"", a, true, "same-1", Models() + "/same.gguf"}},
       {"same", "same-1"}},
      {"the same file again replaces its entry",
       {{"", a, true, "same", Models() + "/same.gguf"},
        {"", a, true, "same", Models() + "/same.gguf"},
        {"", b, false, "same-1", b},
        {"", b, false, "same-1", b}},
       {"same", "same-1"}},
      // Named alike, the second replaces the first entry, and the copy that
      // entry had goes with it.
      {"two copies named alike",
       {{"My Model", x, true, "my-model", Models() + "/model.gguf"},
        {"My Model", y, true, "my-model", Models() + "/model-1.gguf"}},
       {"my-model"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    ASSERT_TRUE(WriteRegistryFile(RegistryPath(), {}));
    for (auto name : {"same.gguf", "model.gguf", "model-1.gguf"}) {
      ::unlink((Models() + "/" + name).c_str());
    }
    for (const auto& step : c.steps) {
      auto r = mgr.RegisterLocal(step.name, step.path, step.copy);
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->id, step.want_id);
      EXPECT_EQ(r->path, step.want_path);
      EXPECT_EQ(testutil::ReadFileOrEmpty(r->path), testutil::ReadFileOrEmpty(step.path));
    }
    auto list = mgr.ListInstalled(ctx);
    ASSERT_TRUE(list);
    std::vector<std::string> ids;
    for (const auto& m : *list) ids.push_back(m.id);
    EXPECT_EQ(ids, c.want_ids);
    // Each file of the folder belongs to an entry.
    for (auto name : {"same.gguf", "model.gguf", "model-1.gguf"}) {
      const std::string file = Models() + "/" + name;
      if (!core::PathExists(file)) continue;
      EXPECT_TRUE(std::ranges::any_of(*list, [&](const auto& m) { return m.path == file; }))
          << name << " is listed nowhere";
    }
  }
}

// Two registrations of one file at once: the second waits for the first
// copy and uses it, so there is one copy and one entry.
TEST_F(ManagerTest, ConcurrentCopiesOfOneFileMakeOneCopy) {
  const std::string src = dir.Write("m/big.gguf", std::string(300 * 1024, 'w'));
  std::mutex mu;
  std::condition_variable cv;
  int copies = 0;
  bool second_waits = false, second_done = false;
  mgr.SetHooksForTest({
      .copy_started =
          [&] {
            std::unique_lock lock(mu);
            if (++copies > 1) return;
            cv.notify_all();
            // The first copy goes on once the second registration has come
            // to wait for it (or, were there no waiting, has finished).
            cv.wait(lock, [&] { return second_waits || second_done; });
          },
      .copy_waits =
          [&] {
            std::lock_guard lock(mu);
            second_waits = true;
            cv.notify_all();
          },
  });
  core::Result<InstalledModel> first, second;
  std::thread t1([&] { first = mgr.RegisterLocal("", src, true); });
  {
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return copies >= 1; });
  }
  std::thread t2([&] {
    second = mgr.RegisterLocal("", src, true);
    std::lock_guard lock(mu);
    second_done = true;
    cv.notify_all();
  });
  t1.join();
  t2.join();
  ASSERT_TRUE(first && second);
  EXPECT_EQ(copies, 1);
  EXPECT_EQ(first->path, Models() + "/big.gguf");
  EXPECT_EQ(second->path, first->path);
  EXPECT_EQ(second->id, first->id);
  EXPECT_EQ(testutil::ReadFileOrEmpty(first->path), testutil::ReadFileOrEmpty(src));
  EXPECT_EQ(mgr.ListInstalled(ctx)->size(), 1u);
  EXPECT_FALSE(core::PathExists(Models() + "/big-1.gguf"));
}

TEST_F(ManagerTest, RemoveKeepsAFileAnotherEntryUses) {
  std::string src = dir.Write("m/Shared.gguf", "weights");
  // The same file registered twice by copy, and a third entry that names it
  // through another spelling of the path.
  auto first = mgr.RegisterLocal("First", src, true);
  auto second = mgr.RegisterLocal("Second", src, true);
  ASSERT_TRUE(first && second);
  ASSERT_EQ(first->path, second->path);
  const std::string file = first->path;
  auto list = *mgr.ListInstalled(ctx);
  list.push_back(
      {.id = "third", .name = "Third", .path = Models() + "/./Shared.gguf", .copied = true});
  ASSERT_TRUE(WriteRegistryFile(RegistryPath(), list));

  struct Case {
    std::string id;
    bool file_stays;
  } cases[] = {{"first", true}, {"third", true}, {"second", false}};
  for (const auto& c : cases) {
    ASSERT_TRUE(mgr.Remove(c.id)) << c.id;
    EXPECT_EQ(core::PathExists(file), c.file_stays) << c.id;
  }
}

// Only a file the program placed goes with its entry: not a file of the
// user's that a registration found in the models folder, not a link that
// took a copy's name; and a copy made into an earlier models folder is not
// left behind there when the folder changes.
TEST_F(ManagerTest, RemoveDeletesOnlyWhatTheProgramPlaced) {
  const std::string mine = dir.Write("app/models/mine.gguf", "the user's only copy");
  const std::string src = dir.Write("m/copied.gguf", "weights");
  const std::string linked_src = dir.Write("m/linked.gguf", "more weights");
  const std::string target = dir.Write("elsewhere/target.gguf", "the user's file");

  // "Copy into the models folder" for a file already there copies nothing,
  // so the program did not place it.
  auto found = mgr.RegisterLocal("mine", mine, true);
  ASSERT_TRUE(found) << found.error().message();
  EXPECT_EQ(found->path, mine);
  EXPECT_FALSE(found->copied);
  // Registered again with copy, it stays the user's.
  auto again = mgr.RegisterLocal("mine again", mine, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->copied);

  auto copied = mgr.RegisterLocal("copied", src, true);
  ASSERT_TRUE(copied && copied->copied);
  EXPECT_EQ(copied->path, Models() + "/copied.gguf");
  auto linked = mgr.RegisterLocal("linked", linked_src, true);
  ASSERT_TRUE(linked && linked->copied);
  ASSERT_EQ(::unlink(linked->path.c_str()), 0);
  ASSERT_EQ(::symlink(target.c_str(), linked->path.c_str()), 0);

  struct Case {
    std::string id, file;
    bool file_stays;
    bool new_folder;  // the models folder has changed since the copy
  } cases[] = {
      {"mine-again", mine, true, false},
      {"mine", mine, true, false},
      {"linked", linked->path, true, false},
      {"copied", copied->path, false, true},
  };
  for (const auto& c : cases) {
    if (c.new_folder) ASSERT_TRUE(mgr.SetDir(dir.Sub("app/models-new")));
    ASSERT_TRUE(mgr.Remove(c.id)) << c.id;
    EXPECT_EQ(core::PathExists(c.file), c.file_stays) << c.id;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(mine), "the user's only copy");
  EXPECT_EQ(testutil::ReadFileOrEmpty(target), "the user's file");
  EXPECT_TRUE(mgr.ListInstalled(ctx)->empty());
}

// A file the program placed goes with its entry only while it is that file:
// one the user put under its name since (the same bytes or not) stays.
TEST_F(ManagerTest, RemoveKeepsAFileThatTookThePlacedOnesName) {
  struct Case {
    std::string title;
    std::string user_bytes;
  } cases[] = {
      {"other bytes", "the user's own model"},
      {"the same bytes", "weights"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string src = dir.Write("m/model-" + std::to_string(++n) + ".gguf", "weights");
    auto copied = mgr.RegisterLocal("", src, true);
    ASSERT_TRUE(copied && copied->copied) << (copied ? "" : copied.error().message());
    ASSERT_EQ(::unlink(copied->path.c_str()), 0);
    dir.Write(copied->path.substr(dir.path().size() + 1), c.user_bytes);
    ASSERT_TRUE(mgr.Remove(copied->id));
    EXPECT_EQ(testutil::ReadFileOrEmpty(copied->path), c.user_bytes);
  }
  // The copy itself still goes.
  auto copied = mgr.RegisterLocal("", dir.Write("m/kept.gguf", "weights"), true);
  ASSERT_TRUE(copied && copied->copied);
  ASSERT_TRUE(mgr.Remove(copied->id));
  EXPECT_FALSE(core::PathExists(copied->path));
}

// A copy the user overwrote in place (`cp` onto it: the same file, other
// bytes) is theirs now: Remove drops the entry and leaves the file.
TEST_F(ManagerTest, RemoveKeepsAPlacedFileTheUserOverwroteInPlace) {
  struct Case {
    std::string title;
    std::string user_bytes;
  } cases[] = {
      {"other bytes of another size", "the user's own, larger model"},
      {"other bytes of the same size", "WEIGHTS"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    const std::string src = dir.Write("m/over-" + std::to_string(++n) + ".gguf", "weights");
    auto copied = mgr.RegisterLocal("", src, true);
    ASSERT_TRUE(copied && copied->copied) << (copied ? "" : copied.error().message());
    struct stat placed;
    ASSERT_EQ(::stat(copied->path.c_str(), &placed), 0);
    {
      core::Fd fd(::open(copied->path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC));
      ASSERT_TRUE(fd);
      ASSERT_EQ(::write(fd.get(), c.user_bytes.data(), c.user_bytes.size()),
                static_cast<ssize_t>(c.user_bytes.size()));
      // Written later than the copy was made (a clock tick may not have
      // passed in the test).
      struct timespec times[2] = {placed.st_atim, placed.st_mtim};
      times[1].tv_sec += 5;
      ASSERT_EQ(::futimens(fd.get(), times), 0);
    }
    struct stat now;
    ASSERT_EQ(::stat(copied->path.c_str(), &now), 0);
    ASSERT_EQ(now.st_ino, placed.st_ino);
    ASSERT_TRUE(mgr.Remove(copied->id));
    EXPECT_EQ(testutil::ReadFileOrEmpty(copied->path), c.user_bytes);
    auto list = mgr.ListInstalled(ctx);
    ASSERT_TRUE(list);
    EXPECT_TRUE(std::ranges::none_of(*list, [&](const auto& m) { return m.id == copied->id; }));
  }
}

TEST_F(ManagerTest, RegistryFileStates) {
  // Missing and zero-byte files are empty lists.
  EXPECT_TRUE(mgr.ListInstalled(ctx)->empty());
  dir.Write("app/installed-models.json", "");
  EXPECT_TRUE(mgr.ListInstalled(ctx)->empty());
  dir.Write("app/installed-models.json", "null");
  EXPECT_TRUE(mgr.ListInstalled(ctx)->empty());

  // A broken file fails every operation and is never overwritten.
  dir.Write("app/installed-models.json", "[{broken");
  std::string file = dir.Write("m/a.gguf", "a");
  EXPECT_FALSE(mgr.ListInstalled(ctx));
  EXPECT_FALSE(mgr.RegisterLocal("", file, false));
  EXPECT_FALSE(mgr.Remove("a"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(RegistryPath()), "[{broken");

  // Availability is computed on every listing; unknown members are kept
  // out, stored "available" is ignored.
  dir.Write("app/installed-models.json", R"([{"id":"gone","path":")" + dir.Sub("m/gone.gguf") +
                                             R"(","available":true,"extra":1},{"id":"a","path":")" +
                                             file + R"(","available":false},{"id":"d","path":")" +
                                             dir.path() + R"("}])");
  auto list = mgr.ListInstalled(ctx);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_FALSE((*list)[0].available);
  EXPECT_TRUE((*list)[1].available);
  EXPECT_FALSE((*list)[2].available);  // a folder
}

TEST_F(ManagerTest, SetDir) {
  EXPECT_EQ(mgr.Dir(), Models());
  auto st = mgr.SetDir("  ");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "models directory is required");
  EXPECT_EQ(mgr.Dir(), Models());
  std::string other = dir.Sub("elsewhere/deep");
  ASSERT_TRUE(mgr.SetDir(" " + other + " "));
  EXPECT_EQ(mgr.Dir(), other);
  EXPECT_TRUE(core::IsDir(other));
  // A file in the way fails and changes nothing.
  std::string blocker = dir.Write("file", "x");
  EXPECT_FALSE(mgr.SetDir(blocker + "/sub"));
  EXPECT_EQ(mgr.Dir(), other);
}

TEST_F(ManagerTest, ResolveForAgent) {
  std::string gemma = dir.Write("m/gemma.gguf", "g");
  std::string qwen = dir.Write("m/qwen.gguf", "q");
  std::vector<InstalledModel> list = {
      {.id = "gone", .name = "Gone", .path = dir.Sub("m/missing.gguf")},
      {.id = "x-1", .name = "Gemma", .path = gemma},
      {.id = "qwen2-5-7b", .name = "Qwen Something", .path = qwen},
  };
  ASSERT_TRUE(WriteRegistryFile(RegistryPath(), list));
  struct Case {
    std::string name, model, want_id, want_error;
  } cases[] = {
      {"Local Gemma", "", "x-1"},
      {"Local gemma", " ", "x-1"},
      {"Anything", "GEMMA", "x-1"},
      {"Local Gemma", "Qwen2.5 7B", "qwen2-5-7b"},  // the model first, by slug
      {"Local Qwen Something", "nothing", "qwen2-5-7b"},
      {"Local Gone", "", "",
       R"(no installed model matches "Local Gone" — download or register it on the Models page)"},
      {" Local  ", "", "",
       R"(no installed model matches "Local" — download or register it on the Models page)"},
      {"n", "m\"x\n", "",
       R"(no installed model matches "m\"x" — download or register it on the Models page)"},
  };
  for (const auto& c : cases) {
    auto r = mgr.ResolveForAgent(c.name, c.model);
    if (c.want_error.empty()) {
      ASSERT_TRUE(r) << c.name << "/" << c.model << ": " << r.error().message();
      EXPECT_EQ(r->id, c.want_id) << c.name << "/" << c.model;
    } else {
      ASSERT_FALSE(r) << c.name;
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
}

}  // namespace
}  // namespace quendaldesktop::models
