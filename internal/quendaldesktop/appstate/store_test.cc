/*
 * Runs the store against real files in temporary folders and checks both what the calls return and
 * what is left on disk. Fixture ties a fresh folder, the path of app.json in it and a Store
 * together. The file is changed through that store, through a second Store on the same file and by
 * direct writes, which covers the shared lock and the state that Load keeps per thread. Failure
 * cases compare the file's text before and after, since a failed operation must leave it alone.
 */
#include "internal/quendaldesktop/appstate/store.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <functional>
#include <set>
#include <thread>

#include "internal/shared/core/files.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace appstate {
namespace {

using V = std::vector<std::string>;

const core::ContextPtr& Ctx() {
  static core::ContextPtr ctx = core::Context::Background();
  return ctx;
}

// Equal as stored: an empty list and an absent one are written alike.
std::string Stored(const State& st) { return jsonutil::MarshalFile(ToJson(st)); }

// Members are built in this order and destroyed in reverse: path needs dir, and store needs path.
struct Fixture {
  testutil::TempDir dir;
  std::string path = dir.Sub("app/app.json");
  Store store{path};
  std::string Text() const { return testutil::ReadFileOrEmpty(path); }
};

// A zero-byte file counts as the empty state, but a lone newline is undecodable text and fails
// like broken JSON.
TEST(Store, ReadsMissingEmptyAndBrokenFiles) {
  struct Case {
    const char* name;
    const char* content;  // null: no file
    bool ok;
  } cases[] = {
      {"missing", nullptr, true},   {"zero bytes", "", true},      {"empty object", "{}", true},
      {"white space", "\n", false}, {"not json", "{\"a\"", false}, {"wrong type", "[]", false},
  };
  for (const auto& c : cases) {
    Fixture f;
    if (c.content) f.dir.Write("app/app.json", c.content);
    auto st = f.store.Load(Ctx());
    EXPECT_EQ(st.has_value(), c.ok) << c.name;
    if (st) {
      EXPECT_EQ(*st, State{}) << c.name;
    }
    EXPECT_TRUE(f.store.WorkspaceUI(Ctx(), "/w").has_value() == c.ok) << c.name;
    EXPECT_EQ(core::PathExists(f.path), c.content != nullptr) << c.name << ": a read wrote";
    if (c.ok) continue;
    // A broken file makes every operation fail and is left as it is.
    EXPECT_FALSE(f.store.Select(Ctx(), "/w", false)) << c.name;
    EXPECT_FALSE(f.store.Clear(Ctx())) << c.name;
    EXPECT_FALSE(f.store.TouchRecentFile(Ctx(), "/w", "a")) << c.name;
    // An empty file name asks for no write, yet the call still reads the file and so still fails.
    EXPECT_FALSE(f.store.TouchRecentFile(Ctx(), "/w", "")) << c.name;
    EXPECT_FALSE(f.store.SetWorkspaceUI(Ctx(), "/w", {})) << c.name;
    EXPECT_FALSE(f.store.TrustCommand(Ctx(), "x")) << c.name;
    EXPECT_EQ(f.Text(), c.content) << c.name;
  }
}

TEST(Store, SelectKeepsRecentAndConfirmedLists) {
  struct Step {
    std::string path;
    bool confirmed;
  };
  // In "A B A" the second A moves to the front instead of being listed twice. Confirmed paths go
  // to the end, so the two lists run in opposite orders: "/" then "/usr" gives recent "/usr", "/"
  // but broad "/", "/usr".
  struct Case {
    const char* name;
    std::vector<Step> steps;
    V recent, broad;
  } cases[] = {
      {"A B A", {{"A", false}, {"B", false}, {"A", false}}, {"A", "B"}, {}},
      {"confirmed twice", {{"/", true}, {"B", false}, {"/", true}}, {"/", "B"}, {"/"}},
      {"confirmations in order", {{"/", true}, {"/usr", true}}, {"/usr", "/"}, {"/", "/usr"}},
      {"unconfirmed broad folder", {{"/", false}}, {"/"}, {}},
  };
  for (const auto& c : cases) {
    Fixture f;
    State last;
    for (const auto& s : c.steps) {
      auto st = f.store.Select(Ctx(), s.path, s.confirmed);
      ASSERT_TRUE(st) << c.name;
      last = *st;
    }
    EXPECT_EQ(last.selected_workspace, c.steps.back().path) << c.name;
    EXPECT_EQ(last.recent_workspaces, c.recent) << c.name;
    EXPECT_EQ(last.broad_confirmed, c.broad) << c.name;
    EXPECT_EQ(*f.store.Load(Ctx()), last) << c.name;
  }

  // Eleven selections against a limit of 10: "/w1", the oldest, falls off, which leaves "/w11"
  // down to "/w2".
  Fixture f;
  for (int i = 1; i <= 11; ++i) ASSERT_TRUE(f.store.Select(Ctx(), "/w" + std::to_string(i), false));
  V want;
  for (int i = 11; i >= 2; --i) want.push_back("/w" + std::to_string(i));
  EXPECT_EQ(f.store.Load(Ctx())->recent_workspaces, want);
}

TEST(Store, RecentFiles) {
  Fixture f;
  for (auto file : {"a", "b", "c"}) ASSERT_TRUE(f.store.TouchRecentFile(Ctx(), "/w", file));
  auto e = f.store.TouchRecentFile(Ctx(), "/w", "a");  // third moves to the front
  ASSERT_TRUE(e);
  EXPECT_EQ(e->recent_files, (V{"a", "c", "b"}));
  EXPECT_EQ(*f.store.WorkspaceUI(Ctx(), "/w"), *e);

  // "/w" has recent files by now, but an empty argument still yields an empty entry, not the
  // stored one.
  std::string before = f.Text();
  for (auto [ws, file] : {std::pair{"/w", ""}, std::pair{"", "x"}}) {
    auto empty = f.store.TouchRecentFile(Ctx(), ws, file);
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, WorkspaceUIState{});
  }
  EXPECT_EQ(f.Text(), before);

  for (int i = 0; i < 30; ++i) ASSERT_TRUE(f.store.TouchRecentFile(Ctx(), "/w", std::to_string(i)));
  auto full = f.store.WorkspaceUI(Ctx(), "/w");
  ASSERT_EQ(full->recent_files->size(), kMaxRecentFiles);
  EXPECT_EQ(full->recent_files->front(), "29");
  EXPECT_EQ(full->recent_files->back(), "0");  // "a", "c", "b" dropped
}

TEST(Store, WorkspaceUIMergeAndClear) {
  Fixture f;
  ASSERT_TRUE(f.store.Select(Ctx(), "/w", false));
  ASSERT_TRUE(f.store.SetOpenWindows(Ctx(), {"/w", ""}));
  ASSERT_TRUE(f.store.SetModelsDir(Ctx(), "/models"));
  WorkspaceUIState first;
  first.last_session_id = "s1";
  first.recent_files = V{"a.go"};
  first.open_editor_tabs = V{"a.go"};
  first.active_editor_path = "a.go";
  ASSERT_TRUE(f.store.SetWorkspaceUI(Ctx(), "/w", first));

  // Absent tabs: the new active path is ignored; an empty list empties.
  WorkspaceUIState second;
  second.recent_files = V{};
  second.active_editor_path = "b.go";
  auto st = f.store.SetWorkspaceUI(Ctx(), "/w", second);
  ASSERT_TRUE(st);
  const auto& e = st->workspace_ui.at("/w");
  EXPECT_EQ(e.last_session_id, "s1");
  EXPECT_EQ(e.active_editor_path, "a.go");
  EXPECT_EQ(f.Text().find("recentFiles"), std::string::npos);
  EXPECT_NE(f.Text().find("\"activeEditorPath\": \"a.go\""), std::string::npos);

  // An empty workspace path reads and writes nothing.
  std::string before = f.Text();
  auto same = f.store.SetWorkspaceUI(Ctx(), "", first);
  ASSERT_TRUE(same);
  // Compared as text because st holds an empty recentFiles list in memory, while same was decoded
  // from a file without that key and has no list, so == would tell them apart.
  EXPECT_EQ(Stored(*same), Stored(*st));
  EXPECT_EQ(f.Text(), before);

  auto cleared = f.store.Clear(Ctx());
  ASSERT_TRUE(cleared);
  State want = *st;
  want.selected_workspace = "";
  EXPECT_EQ(Stored(*cleared), Stored(want));
  EXPECT_EQ(cleared->recent_workspaces, V{"/w"});
  EXPECT_EQ(cleared->open_windows, (V{"/w", ""}));

  // Emptying the open windows and the models folder drops the keys.
  ASSERT_TRUE(f.store.SetOpenWindows(Ctx(), {}));
  ASSERT_TRUE(f.store.SetModelsDir(Ctx(), ""));
  EXPECT_EQ(f.Text().find("openWindows"), std::string::npos);
  EXPECT_EQ(f.Text().find("modelsDir"), std::string::npos);
}

TEST(Store, WritesPrivatelyAndRereadsEveryTime) {
  Fixture f;
  ASSERT_TRUE(f.store.Select(Ctx(), "/w", true));
  struct stat sb;
  ASSERT_EQ(::stat(f.path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
  EXPECT_EQ(f.Text(), Stored(*f.store.Load(Ctx())));

  // Acts as a writer outside the store, with new content and a wider mode. The next Select must
  // keep modelsDir from this text, start recentWorkspaces with "/w2" alone, and bring the mode
  // back to 0600.
  f.dir.Write("app/app.json", R"({"selectedWorkspace":"/other","modelsDir":"/m"})");
  ::chmod(f.path.c_str(), 0644);
  auto st = f.store.Select(Ctx(), "/w2", false);
  ASSERT_TRUE(st);
  EXPECT_EQ(st->models_dir, "/m");
  EXPECT_EQ(st->recent_workspaces, V{"/w2"});
  ASSERT_EQ(::stat(f.path.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 07777, 0600u);
}

// Load keeps what it decoded per thread while the file stays the same; every
// kind of change must still show at once.
TEST(Store, LoadSeesEveryChangeAtOnce) {
  Fixture f;
  Store other{f.path};
  EXPECT_EQ(f.store.Load(Ctx())->selected_workspace, "");
  struct Case {
    std::string name;
    std::function<void()> change;
    std::string selected;
  } cases[] = {
      {"our write", [&] { ASSERT_TRUE(f.store.Select(Ctx(), "/w1", false)); }, "/w1"},
      // Same length, within one clock tick.
      {"our next write", [&] { ASSERT_TRUE(f.store.Select(Ctx(), "/w2", false)); }, "/w2"},
      {"another store", [&] { ASSERT_TRUE(other.Select(Ctx(), "/w3", false)); }, "/w3"},
      {"edited in place",
       [&] { f.dir.Write("app/app.json", R"({"selectedWorkspace":"/edited"})"); }, "/edited"},
      {"removed", [&] { ASSERT_EQ(::unlink(f.path.c_str()), 0); }, ""},
      {"written again", [&] { ASSERT_TRUE(f.store.Select(Ctx(), "/w4", false)); }, "/w4"},
  };
  // The rows run in order on one file and build on each other. Writes by either store raise
  // g_writes, so the identity Load kept no longer matches. The direct edit does not raise it, and
  // only the file stamp gives it away. After the unlink, stat fails with ENOENT and Load returns
  // the empty state without consulting its cache.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.change();
    auto st = f.store.Load(Ctx());
    ASSERT_TRUE(st);
    EXPECT_EQ(st->selected_workspace, c.selected);
    EXPECT_EQ(f.store.Load(Ctx())->selected_workspace, c.selected);
  }
}

TEST(Store, FailedWriteKeepsOldFile) {
  Fixture f;
  ASSERT_TRUE(f.store.Select(Ctx(), "/w", false));
  std::string old_text = f.Text();
  core::Result<State> st;
  {
    // The folder name alone is 16384 characters, so the document cannot fit in 1024 bytes and the
    // write has to fail.
    testutil::FileSizeLimit limit(1024);
    st = f.store.SetModelsDir(Ctx(), std::string(16 * 1024, 'm'));
  }
  EXPECT_FALSE(st);
  EXPECT_EQ(f.Text(), old_text);
  // Listing the folder shows that the failed write left no temporary file beside app.json.
  std::set<std::string> names;
  DIR* d = ::opendir(f.dir.Sub("app").c_str());
  ASSERT_NE(d, nullptr);
  while (dirent* e = ::readdir(d)) names.insert(e->d_name);
  ::closedir(d);
  EXPECT_EQ(names, (std::set<std::string>{".", "..", "app.json"}));
}

TEST(Store, ConcurrentWritersLoseNothing) {
  Fixture f;
  // A second store on the same file shares the lock.
  Store other(f.dir.path() + "/app/../app/app.json");
  // 8 * 12 = 96 commands stay under the cap of 200, so the cap cannot explain a missing one. In
  // each thread i = 0, 3, 6, 9 touch a file and i = 1, 4, 7, 10 confirm a folder, 32 of each in
  // all.
  constexpr int kThreads = 8, kEach = 12;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Store& s = t % 2 ? other : f.store;
      for (int i = 0; i < kEach; ++i) {
        std::string id = std::to_string(t) + "-" + std::to_string(i);
        EXPECT_TRUE(s.TrustCommand(Ctx(), "cmd " + id));
        switch (i % 3) {
          case 0:
            EXPECT_TRUE(s.TouchRecentFile(Ctx(), "/w", "f" + id));
            break;
          case 1:
            EXPECT_TRUE(s.Select(Ctx(), "/broad" + id, true));
            break;
          default:
            // Reads without the lock while other threads write, and must still find a whole
            // document.
            EXPECT_TRUE(s.Load(Ctx()));
        }
      }
    });
  }
  for (auto& t : threads) t.join();

  State st = *f.store.Load(Ctx());
  // The list length and the set size together rule out both lost and duplicate entries.
  std::set<std::string> trusted(st.trusted_commands.begin(), st.trusted_commands.end());
  std::set<std::string> confirmed(st.broad_confirmed.begin(), st.broad_confirmed.end());
  EXPECT_EQ(st.trusted_commands.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(trusted.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(confirmed.size(), static_cast<size_t>(kThreads * 4));
  // 32 different files were touched, two more than the list holds, so it ends up full at 30.
  EXPECT_EQ(st.workspace_ui["/w"].recent_files->size(), static_cast<size_t>(kMaxRecentFiles));
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      EXPECT_TRUE(trusted.count("cmd " + std::to_string(t) + "-" + std::to_string(i)));
}

TEST(Store, TrustCommandAndUpdate) {
  Fixture f;
  ASSERT_TRUE(f.store.TrustCommand(Ctx(), "a"));
  ASSERT_TRUE(f.store.TrustCommand(Ctx(), " b "));
  auto st = f.store.TrustCommand(Ctx(), "a");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->trusted_commands, (V{"a", "b"}));
  std::string before = f.Text();
  ASSERT_TRUE(f.store.TrustCommand(Ctx(), "  "));
  EXPECT_EQ(f.Text(), before);

  // The callback clears the list in Update's own copy and then fails. Update returns before
  // saveLocked, so the file keeps its entries.
  auto refused = f.store.Update(Ctx(), [](State& s) -> core::Status {
    s.trusted_commands.clear();
    return core::Fail("refused");
  });
  ASSERT_FALSE(refused);
  EXPECT_EQ(f.Text(), before);
}

}  // namespace
}  // namespace appstate
