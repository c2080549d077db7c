// The program's own records of a workspace, kept in the application's
// folder, belong to the folder and not to the path it was opened through:
// renamed, moved, reached through a link or a bind mount, or carried from
// an earlier version that named them by path, the next start finds every
// record, rolls back a save a kill cut short, and two windows on the
// folder through two paths take one lock.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>

#include "internal/quendaldesktop/deployments/store.h"
#include "internal/quendaldesktop/localenv/localenv.h"
#include "internal/quendaldesktop/provenance/provenance.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/core/removal.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace localenv {
namespace {

using namespace std::chrono_literals;

const std::vector<std::string> kBefore = {"FOO=before"};

std::shared_ptr<Records> RecordsIn(const std::string& app) {
  return std::make_shared<Records>(core::JoinPath(app, "localenv"));
}

std::shared_ptr<Store> Opened(const std::string& ws, const std::string& app,
                              std::function<void(std::string_view)> after_step = {}) {
  return New(ws, Provenance{.records = RecordsIn(app), .after_step = std::move(after_step)});
}

// One kind of record of the program's own about a workspace: written
// through the folder at one path, then looked for through another.
struct Kept {
  std::string name;
  std::function<void(const std::string& ws, const std::string& app)> write;
  std::function<void(const std::string& ws, const std::string& app)> expect_found;
};

// Every store that keeps a workspace's records in the application's folder
// (the keep and undo journals are shown in the changes package's tests).
std::vector<Kept> Stores() {
  auto ctx = core::Context::Background();
  return {
      {"what the program wrote to the variable files",
       [ctx](const std::string& ws, const std::string& app) {
         ASSERT_TRUE(Opened(ws, app)->Save(ctx, {{"FOO", "mine", false, true}}));
       },
       [ctx](const std::string& ws, const std::string& app) {
         // Without the record the variable would wait for the user's word.
         auto pairs = Opened(ws, app)->EffectivePairs(ctx);
         ASSERT_TRUE(pairs) << pairs.error().message();
         EXPECT_EQ(*pairs, std::vector<std::string>{"FOO=mine"});
       }},
      {"a save of the variables killed half-way",
       [ctx](const std::string& ws, const std::string& app) {
         ASSERT_TRUE(Opened(ws, app)->Save(ctx, {{"FOO", "before", false, true}}));
         pid_t pid = ::fork();
         ASSERT_GE(pid, 0);
         if (pid == 0) {
           (void)Opened(ws, app, [](std::string_view step) {
             if (step == "env.json") ::kill(::getpid(), SIGKILL);
           })->Save(ctx, {{"FOO", "after", false, true}, {"NEW", "n", false, true}});
           ::_exit(0);
         }
         int status = 0;
         ASSERT_EQ(::waitpid(pid, &status, 0), pid);
         ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
         ASSERT_TRUE(core::Contains(testutil::ReadFileOrEmpty(ws + "/.quendal/env.json"), "after"));
       },
       [ctx](const std::string& ws, const std::string& app) {
         auto pairs = Opened(ws, app)->EffectivePairs(ctx);
         ASSERT_TRUE(pairs) << pairs.error().message();
         EXPECT_EQ(*pairs, kBefore);
         // The file holds what it held before the save again.
         const std::string text = testutil::ReadFileOrEmpty(ws + "/.quendal/env.json");
         EXPECT_TRUE(core::Contains(text, "before")) << text;
         EXPECT_FALSE(core::Contains(text, "after")) << text;
         EXPECT_FALSE(RecordsIn(app)->HasJournal(ws));
       }},
      {"a deployment's record in the application's folder",
       [](const std::string& ws, const std::string& app) {
         ASSERT_TRUE(quendaldesktop::deployments::NewStore(ws, app)->WriteAppRecord(
             "d1.repair.json", "{\"a\":1}\n"));
       },
       [](const std::string& ws, const std::string& app) {
         auto text =
             quendaldesktop::deployments::NewStore(ws, app)->ReadAppRecord("d1.repair.json");
         ASSERT_TRUE(text) << text.error().message();
         EXPECT_EQ(*text, "{\"a\":1}\n");
       }},
      {"a deployment's build folder",
       [](const std::string& ws, const std::string& app) {
         auto dir = quendaldesktop::deployments::NewStore(ws, app)->MakeAppDir("d2");
         ASSERT_TRUE(dir) << dir.error().message();
         ASSERT_TRUE(core::WriteFileAt(dir->get(), "Dockerfile", "FROM scratch\n", 0600, nullptr,
                                       "Dockerfile"));
       },
       [](const std::string& ws, const std::string& app) {
         auto store = quendaldesktop::deployments::NewStore(ws, app);
         auto dir = store->OpenAppDir("d2");
         ASSERT_TRUE(dir) << dir.error().message();
         EXPECT_EQ(testutil::ReadFileOrEmpty(store->AppDirPath("d2") + "/Dockerfile"),
                   "FROM scratch\n");
       }},
      {"a record's proof",
       [](const std::string& ws, const std::string& app) {
         auto key = provenance::Key::Load(app);
         ASSERT_TRUE(key) << key.error().message();
         const std::string proof = provenance::Proofs::Of(*key, ws).Make("job", "t1", "run it");
         ASSERT_FALSE(proof.empty());
         ASSERT_TRUE(core::WriteFileAtomic(ws + "/.quendal/proof", proof, 0644));
       },
       [](const std::string& ws, const std::string& app) {
         auto key = provenance::Key::Load(app);
         ASSERT_TRUE(key) << key.error().message();
         EXPECT_TRUE(provenance::Proofs::Of(*key, ws).Holds(
             "job", "t1", "run it", testutil::ReadFileOrEmpty(ws + "/.quendal/proof")));
       }},
  };
}

const Kept* StoreNamed(std::string_view name) {
  static const std::vector<Kept> stores = Stores();
  for (const auto& s : stores) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

class Whereabouts : public ::testing::Test {
 protected:
  Whereabouts() : ws_(top_.Mkdir("ws")), app_(top_.Sub("app")) {
    EXPECT_TRUE(core::MkdirAll(ws_ + "/.quendal"));
  }

  // Runs the helper below as the first process of a user and mount
  // namespace of its own with `action`; skips where the kernel refuses
  // them.
  void ThroughABindMount(const std::string& action) {
    auto unshare = process::LookPath("unshare");
    if (!unshare) GTEST_SKIP() << "no unshare program to make a user and mount namespace";
    const std::vector<std::string> ns = {*unshare, "--user", "--map-root-user", "--mount"};
    core::ScopedContext limit(core::WithTimeout(core::Context::Background(), 10min));
    process::Spec probe;
    probe.path = *unshare;
    probe.argv = ns;
    probe.argv.push_back("/bin/true");
    auto can = process::RunCapture(limit.get(), probe);
    if (!can || can->exit_code != 0) {
      GTEST_SKIP() << "the kernel refuses a user and mount namespace, where the test would "
                      "bind-mount the folder: "
                   << (can ? can->stderr_data : can.error().message());
    }
    const std::string at = top_.Mkdir("mounted-" + std::to_string(++mounts_));
    process::Spec s;
    s.path = *unshare;
    s.argv = ns;
    s.argv.insert(s.argv.end(),
                  {core::ExecutablePath(), "--gtest_filter=WhereaboutsHelper.ThroughABindMount"});
    s.env = core::EnvironWith({"QD_BIND_FROM=" + ws_, "QD_BIND_AT=" + at, "QD_BIND_APP=" + app_,
                               "QD_BIND_ACTION=" + action});
    auto run = process::RunCapture(limit.get(), s);
    ASSERT_TRUE(run) << run.error().message();
    EXPECT_EQ(run->exit_code, 0) << run->stdout_data << run->stderr_data;
    EXPECT_TRUE(core::Contains(run->stdout_data, "[  PASSED  ] 1 test"))
        << run->stdout_data << run->stderr_data;
  }

  testutil::TempDir top_;
  std::string ws_;
  std::string app_;
  int mounts_ = 0;
};

// Run by the tests below in a user and mount namespace of its own: binds
// the workspace (QD_BIND_FROM) onto another folder (QD_BIND_AT) and does
// QD_BIND_ACTION there, as a second start or a second window that reaches
// the folder through another mount.
TEST(WhereaboutsHelper, ThroughABindMount) {
  const char* from = std::getenv("QD_BIND_FROM");
  const char* at = std::getenv("QD_BIND_AT");
  const char* app = std::getenv("QD_BIND_APP");
  const char* action = std::getenv("QD_BIND_ACTION");
  if (!from || !at || !app || !action) GTEST_SKIP() << "started by the bind-mount tests";
  ASSERT_EQ(::mount(from, at, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  if (std::string_view(action) == "the lock is held") {
    auto lock = RecordsIn(app)->TryLock(at);
    ASSERT_TRUE(lock) << lock.error().message();
    EXPECT_FALSE(*lock) << "a second window took the variables' lock through another mount";
    return;
  }
  const Kept* kept = StoreNamed(action);
  ASSERT_NE(kept, nullptr) << action;
  kept->expect_found(at, app);
}

// Each store, each way the folder is reached next: the record is found
// and nothing of it is lost.
TEST_F(Whereabouts, EveryStoreFindsItsRecordsWhereverTheFolderIsFoundNext) {
  struct Move {
    std::string name;
    std::string to;     // below the test's folder: renamed or moved there
    bool link = false;  // reached through a link of that name instead
  };
  const std::vector<Move> moves = {
      {"renamed", "ws-renamed"},
      {"moved into another folder", "elsewhere/deeper/project"},
      {"reached through a link", "via-link", true},
  };
  for (const auto& kept : Stores()) {
    for (const auto& m : moves) {
      SCOPED_TRACE(kept.name + ", " + m.name);
      testutil::TempDir top;
      std::string ws = top.Mkdir("ws");
      const std::string app = top.Sub("app");
      ASSERT_TRUE(core::MkdirAll(ws + "/.quendal"));
      kept.write(ws, app);
      ASSERT_TRUE(core::MkdirAll(core::DirName(top.Sub(m.to))));
      if (m.link) {
        ASSERT_EQ(::symlink(ws.c_str(), top.Sub(m.to).c_str()), 0) << std::strerror(errno);
      } else {
        ASSERT_EQ(::rename(ws.c_str(), top.Sub(m.to).c_str()), 0) << std::strerror(errno);
      }
      kept.expect_found(top.Sub(m.to), app);
    }
  }
}

TEST_F(Whereabouts, EveryStoreFindsItsRecordsThroughABindMount) {
  for (const auto& kept : Stores()) {
    SCOPED_TRACE(kept.name);
    ASSERT_TRUE(core::RemoveTree(ws_));
    ASSERT_TRUE(core::RemoveTree(app_));
    ASSERT_TRUE(core::MkdirAll(ws_ + "/.quendal"));
    kept.write(ws_, app_);
    ThroughABindMount(kept.name);
    if (IsSkipped()) return;
  }
}

// Two windows on one folder through two paths (a link, a bind mount) wait
// for one lock of its variables.
TEST_F(Whereabouts, TwoWindowsThroughTwoPathsShareTheVariablesLock) {
  auto records = RecordsIn(app_);
  auto held = records->Lock(ws_);
  ASSERT_TRUE(held && *held) << (held ? "" : held.error().message());
  const std::string link = top_.Sub("via-link");
  ASSERT_EQ(::symlink(ws_.c_str(), link.c_str()), 0);
  auto other = RecordsIn(app_)->TryLock(link);
  ASSERT_TRUE(other) << other.error().message();
  EXPECT_FALSE(*other) << "a second window took the lock through a link";
  ThroughABindMount("the lock is held");
  if (IsSkipped()) return;
  // Free once the first lets go.
  *held = core::Fd();
  auto free = records->TryLock(link);
  ASSERT_TRUE(free) << free.error().message();
  EXPECT_TRUE(*free);
}

// An earlier version named the records by the workspace's path: the first
// start after the upgrade carries them to the folder's name, and from
// then on they follow the folder. A path cannot show that the folder there
// now is the one the user confirmed the variables for: what the program
// wrote is carried, and each value waits for the user's word once.
TEST_F(Whereabouts, RecordsAnEarlierVersionNamedByPathAreCarriedAndFollowTheFolder) {
  struct Case {
    std::string name;
    std::string folder;                                         // in the application's folder
    std::function<std::string(const std::string& ws)> earlier;  // the old name
    std::string suffix;
  } cases[] = {
      {"what the program wrote to the variable files", "localenv",
       [](const std::string& ws) { return core::SHA256Hex(ws).substr(0, 32); }, ".json"},
      {"a save of the variables killed half-way", "localenv",
       [](const std::string& ws) { return core::SHA256Hex(ws).substr(0, 32); }, ".journal.json"},
      {"a deployment's record in the application's folder", "deployments",
       [](const std::string& ws) { return provenance::PathRecordsName(ws); }, ""},
      {"a deployment's build folder", "deployments",
       [](const std::string& ws) { return provenance::PathRecordsName(ws); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Kept* kept = StoreNamed(c.name);
    ASSERT_NE(kept, nullptr);
    testutil::TempDir top;
    const std::string ws = top.Mkdir("ws");
    const std::string app = top.Sub("app");
    ASSERT_TRUE(core::MkdirAll(ws + "/.quendal"));
    kept->write(ws, app);
    // Put where the earlier version kept it.
    const std::string dir = core::JoinPath(app, c.folder);
    const std::string now = core::JoinPath(dir, provenance::RecordsName(ws) + c.suffix);
    const std::string old = core::JoinPath(dir, c.earlier(ws) + c.suffix);
    ASSERT_TRUE(core::PathExists(now)) << now;
    ASSERT_EQ(::rename(now.c_str(), old.c_str()), 0) << std::strerror(errno);

    if (c.name == "what the program wrote to the variable files") {
      auto waiting = [&](const std::string& at) {
        auto pairs = Opened(at, app)->EffectivePairs(core::Context::Background());
        ASSERT_TRUE(pairs) << pairs.error().message();
        EXPECT_TRUE(pairs->empty());
        EXPECT_TRUE(core::Contains(testutil::ReadFileOrEmpty(now), R"("carried": true)"))
            << testutil::ReadFileOrEmpty(now);
      };
      waiting(ws);
      const std::string renamed = top.Sub("renamed");
      ASSERT_EQ(::rename(ws.c_str(), renamed.c_str()), 0);
      waiting(renamed);
      continue;
    }
    kept->expect_found(ws, app);
    const std::string renamed = top.Sub("renamed");
    ASSERT_EQ(::rename(ws.c_str(), renamed.c_str()), 0);
    kept->expect_found(renamed, app);
  }
}

// A variable the user adds by hand while a save of the panel runs is kept:
// the save builds from the files as it reads them under its lock, and a
// file written in the moment before its rename is read again. The same
// holds wherever in the save the hand edit lands, and for a template.
TEST_F(Whereabouts, AVariableAddedByHandDuringASaveIsKept) {
  auto ctx = core::Context::Background();
  for (std::string_view at : {"journal", "env.json"}) {
    SCOPED_TRACE(at);
    testutil::TempDir top;
    const std::string ws = top.Mkdir("ws");
    const std::string app = top.Sub("app");
    ASSERT_TRUE(Opened(ws, app)->Save(ctx, {{"FOO", "one", false, true}}));
    bool edited = false;
    auto store = Opened(ws, app, [&](std::string_view step) {
      // Once, right after the save's reading: the user's editor writes.
      if (step != at || edited) return;
      edited = true;
      EXPECT_TRUE(core::WriteFileAtomic(
          ws + "/.quendal/env.json",
          R"([{"key":"FOO","value":"one","secret":false,"enabled":true},)"
          R"({"key":"HAND","value":"typed","secret":false,"enabled":true}])"));
    });
    auto kept = store->Save(ctx, {{"FOO", "two", false, true, "FOO"}}, {"FOO"});
    ASSERT_TRUE(kept) << kept.error().message();
    auto listed = store->List(ctx);
    ASSERT_TRUE(listed);
    std::map<std::string, std::string> values;
    for (const auto& v : *listed) values[v.key] = v.value;
    ASSERT_TRUE(edited);
    // Never lost, wherever it landed.
    EXPECT_EQ(values["HAND"], "typed");
    if (at == "journal") {
      // Written before the save's files: built into them, and said so.
      EXPECT_EQ(values["FOO"], "two");
      EXPECT_EQ(*kept, std::vector<std::string>{"HAND"});
    }
  }
}

// A save an earlier version named by the folder's path was cut short; the
// folder was renamed since. Its record is found by what it says the
// program wrote (no journal is replayed from it), and the variables wait
// for the user's word as an earlier version's, never as ones that came with
// the folder.
TEST_F(Whereabouts, AnEarlierVersionsRecordIsFoundAfterARename) {
  auto ctx = core::Context::Background();
  testutil::TempDir top;
  const std::string ws = top.Mkdir("ws");
  const std::string app = top.Sub("app");
  ASSERT_TRUE(
      Opened(ws, app)->Save(ctx, {{"FOO", "mine", false, true}, {"API_TOKEN", "s3", true, true}}));
  const std::string dir = core::JoinPath(app, "localenv");
  const std::string old_name = core::SHA256Hex(ws).substr(0, 32);
  // As the earlier version left it: the record under the path's name, and
  // a journal of a save killed after it wrote both files.
  ASSERT_EQ(::rename(core::JoinPath(dir, provenance::RecordsName(ws) + ".json").c_str(),
                     core::JoinPath(dir, old_name + ".json").c_str()),
            0);
  const std::string plain = testutil::ReadFileOrEmpty(ws + "/.quendal/env.json");
  jsonutil::Json journal = {
      {"workspace", ws},
      {"before", {{"env.json", core::HexEncode("[]\n")}, {"env.local.json", nullptr}}},
      {"wrote", {{"env.json", core::SHA256Hex(plain)}}},
      {"record", {{"files", jsonutil::Json::object()}, {"unconfirmed", jsonutil::Json::array()}}}};
  ASSERT_TRUE(core::WriteFileAtomic(core::JoinPath(dir, old_name + ".journal.json"),
                                    jsonutil::MarshalFile(journal), 0600));
  const std::string renamed = top.Sub("renamed");
  ASSERT_EQ(::rename(ws.c_str(), renamed.c_str()), 0);

  auto store = Opened(renamed, app);
  auto asking = store->Waiting(ctx);
  ASSERT_TRUE(asking) << asking.error().message();
  ASSERT_EQ(asking->vars.size(), 2u);
  const std::string said = core::Join(asking->reasons, " ");
  EXPECT_TRUE(core::Contains(said, "An earlier version of this program wrote")) << said;
  EXPECT_FALSE(core::Contains(said, "came with the folder")) << said;
  // Nothing was put back from the journal, and it stays where it was.
  EXPECT_EQ(testutil::ReadFileOrEmpty(renamed + "/.quendal/env.json"), plain);
  EXPECT_TRUE(core::PathExists(core::JoinPath(dir, old_name + ".journal.json")));
  // Answered once, they apply.
  ASSERT_TRUE(store->Confirm(ctx, asking->key));
  auto applied = store->Effective(ctx);
  ASSERT_TRUE(applied);
  EXPECT_EQ(applied->at("FOO"), "mine");
}

}  // namespace
}  // namespace localenv
