#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <set>
#include <thread>

#include "internal/models/fakecatalog/fakecatalog.h"
#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/models/sha256.h"
#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/testutil/testutil.h"

namespace quendaldesktop::models {
namespace {

std::string HexSha(std::string_view data) {
  Sha256 h;
  h.Update(data);
  return h.HexDigest();
}

std::optional<DownloadState> StateOf(const Manager& m, const std::string& id) {
  for (auto& s : m.Downloads()) {
    if (s.id == id) return s;
  }
  return std::nullopt;
}

// Waits (generously) until the download has left "downloading".
DownloadState WaitDone(const Manager& m, const std::string& id) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto s = StateOf(m, id);
    if (s && s->status != "downloading") return *s;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "download " << id << " did not end";
  return {};
}

// Waits until the download has received at least `n` bytes.
void WaitBytes(const Manager& m, const std::string& id, int64_t n) {
  auto until = std::chrono::steady_clock::now() + std::chrono::minutes(2);
  while (std::chrono::steady_clock::now() < until) {
    auto s = StateOf(m, id);
    if (s && s->bytes_downloaded >= n) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ADD_FAILURE() << "download " << id << " did not reach " << n << " bytes";
}

class DownloadTest : public ::testing::Test {
 protected:
  Model Entry(const std::string& id, const std::string& path, const std::string& sha = "",
              int64_t size = 0) {
    Model m;
    m.id = id;
    m.name = "Name " + id;
    m.url = srv.url() + path;
    m.asset = id + ".gguf";
    m.sha256 = sha;
    m.size_bytes = size;
    m.source = "quendal";
    return m;
  }
  std::string Models() const { return dir.Sub("models"); }
  std::string RegistryPath() const { return dir.Sub("installed-models.json"); }

  fakecatalog::Server srv;
  testutil::TempDir dir;
  Manager mgr{Models(), RegistryPath()};
};

TEST_F(DownloadTest, VerifiesAndRecords) {
  const std::string body(200 * 1024, 'm');  // several chunks
  srv.Set("/ok.gguf", {.body = body});
  srv.Set("/missing.gguf", {.status = 404, .body = "nope"});
  srv.Redirect("/moved.gguf", srv.url() + "/ok.gguf");

  struct Case {
    std::string id, path, sha;
    std::string want_status, want_error;
  } cases[] = {
      {"right", "/ok.gguf", HexSha(body), "installed", ""},
      {"upper", "/ok.gguf", core::ToUpperASCII(HexSha(body)), "installed", ""},
      {"nosum", "/ok.gguf", "", "installed", ""},
      {"moved", "/moved.gguf", HexSha(body), "installed", ""},
      {"wrong", "/ok.gguf", HexSha("other"), "failed", "sha256 mismatch — download discarded"},
      {"gone", "/missing.gguf", "", "failed", "download failed: HTTP 404"},
  };
  // A file that only looks like a partial file of ours is left alone: the
  // download takes another name.
  dir.Write("models/right.gguf.partial", "someone else's bytes");
  for (const auto& c : cases) {
    auto started = mgr.StartDownload(Entry(c.id, c.path, c.sha));
    ASSERT_TRUE(started) << c.id << ": " << started.error().message();
    EXPECT_EQ(started->status, "downloading");
    EXPECT_EQ(started->bytes_downloaded, 0);
    DownloadState s = WaitDone(mgr, c.id);
    EXPECT_EQ(s.status, c.want_status) << c.id;
    EXPECT_EQ(s.error, c.want_error) << c.id;
    std::string target = Models() + "/" + c.id + ".gguf";
    if (c.id != "right") EXPECT_FALSE(core::PathExists(target + ".partial")) << c.id;
    EXPECT_FALSE(core::PathExists(target + ".1.partial")) << c.id;
    if (c.want_status == "installed") {
      EXPECT_EQ(testutil::ReadFileOrEmpty(target), body) << c.id;
      EXPECT_EQ(s.bytes_downloaded, static_cast<int64_t>(body.size()));
      EXPECT_EQ(s.bytes_total, static_cast<int64_t>(body.size()));  // from Content-Length
    } else {
      EXPECT_FALSE(core::PathExists(target)) << c.id;
    }
  }

  auto list = mgr.ListInstalled(core::Context::Background());
  ASSERT_TRUE(list);
  std::vector<std::string> ids;
  for (const auto& m : *list) ids.push_back(m.id);
  EXPECT_EQ(ids, (std::vector<std::string>{"right", "upper", "nosum", "moved"}));
  const auto& first = (*list)[0];
  EXPECT_EQ(first.name, "Name right");
  EXPECT_EQ(first.path, Models() + "/right.gguf");
  EXPECT_EQ(first.runtime, "llama.cpp");
  EXPECT_EQ(first.format, "gguf");
  EXPECT_EQ(first.source, "quendal");
  EXPECT_EQ(first.sha256, HexSha(body));
  EXPECT_EQ(first.size_bytes, static_cast<int64_t>(body.size()));
  EXPECT_TRUE(first.copied);
  EXPECT_TRUE(first.available);

  // Downloading other bytes again replaces the entry; the new file gets a
  // free name and the file the entry had is deleted with it.
  srv.Set("/ok.gguf", {.body = "v2"});
  ASSERT_TRUE(mgr.StartDownload(Entry("right", "/ok.gguf")));
  EXPECT_EQ(WaitDone(mgr, "right").status, "installed");
  list = mgr.ListInstalled(core::Context::Background());
  ASSERT_EQ(list->size(), 4u);
  EXPECT_EQ((*list)[0].path, Models() + "/right-1.gguf");
  EXPECT_EQ(testutil::ReadFileOrEmpty((*list)[0].path), "v2");
  EXPECT_FALSE(core::PathExists(Models() + "/right.gguf"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(Models() + "/right.gguf.partial"), "someone else's bytes");
}

// A download whose bytes a file of the user's already holds uses that file
// without taking it over: a later download of other bytes puts its own file
// beside it and leaves the user's where it was, and removing the entry
// deletes only the downloaded file.
TEST_F(DownloadTest, ReusedFileOfTheUserStaysTheUsers) {
  const std::string same = dir.Write("models/same.gguf", "catalog bytes v1");
  srv.Set("/same.gguf", {.body = "catalog bytes v1"});
  Model m = Entry("cat-same", "/same.gguf");
  m.asset = "same.gguf";
  ASSERT_TRUE(mgr.StartDownload(m));
  ASSERT_EQ(WaitDone(mgr, "cat-same").status, "installed");
  auto list = mgr.ListInstalled(core::Context::Background());
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].path, same);
  EXPECT_FALSE((*list)[0].copied);

  srv.Set("/same.gguf", {.body = "catalog bytes v2"});
  ASSERT_TRUE(mgr.StartDownload(m));
  ASSERT_EQ(WaitDone(mgr, "cat-same").status, "installed");
  list = mgr.ListInstalled(core::Context::Background());
  ASSERT_TRUE(list && list->size() == 1u);
  EXPECT_EQ((*list)[0].path, Models() + "/same-1.gguf");
  EXPECT_TRUE((*list)[0].copied);
  EXPECT_EQ(testutil::ReadFileOrEmpty(same), "catalog bytes v1");

  ASSERT_TRUE(mgr.Remove("cat-same"));
  EXPECT_FALSE(core::PathExists(Models() + "/same-1.gguf"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(same), "catalog bytes v1");
}

// Run as a separate process (a server downloading models) by
// StartRemovesOnlyPartialFilesOfKilledDownloads: starts two downloads that
// the server holds, reports their partial files and waits to be killed.
TEST(ModelsHelper, DownloadsAndWaits) {
  const char* base = std::getenv("QD_MODELS_HELPER_DIR");
  if (!base) GTEST_SKIP() << "started by StartRemovesOnlyPartialFilesOfKilledDownloads";
  const std::string dir = base;
  const std::string url = std::getenv("QD_MODELS_HELPER_URL");
  Manager m(dir + "/models", dir + "/installed-models.json");
  for (const char* id : {"killed", "swapped"}) {
    Model e;
    e.id = id;
    e.name = id;
    e.url = url + "/" + id + ".gguf";
    e.asset = std::string(id) + ".gguf";
    if (!m.StartDownload(e)) return;
    WaitBytes(m, id, 1024);
  }
  std::ofstream(dir + "/report.tmp") << "started";
  std::rename((dir + "/report.tmp").c_str(), (dir + "/report").c_str());
  for (;;) ::pause();
}

// A start removes the partial files of downloads a killed server left, and
// nothing else: not the user's files that end in ".partial", not a file
// that took a recorded name since, not a folder or a link, not the file of
// a download that still runs.
TEST_F(DownloadTest, StartRemovesOnlyPartialFilesOfKilledDownloads) {
  for (const char* path : {"/killed.gguf", "/swapped.gguf", "/live.gguf"}) {
    srv.Set(path, {.body = std::string(64 * 1024, 'k'), .hold_after = 2048});
  }
  char exe[4096];
  ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  ASSERT_GT(n, 0);
  exe[n] = 0;
  process::Spec s;
  s.path = exe;
  s.argv = {exe, "--gtest_filter=ModelsHelper.DownloadsAndWaits"};
  s.env = core::EnvironWith(
      {"QD_MODELS_HELPER_DIR=" + dir.path(), "QD_MODELS_HELPER_URL=" + srv.url()});
  s.stdout_fd = s.stderr_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  auto server = process::Spawn(s);
  ::close(s.stdout_fd);
  ASSERT_TRUE(server) << server.error().message();
  ASSERT_TRUE(testutil::Eventually([&] { return core::PathExists(dir.Sub("report")); }));
  server->SignalGroup(SIGKILL);
  server->Wait();
  ASSERT_TRUE(core::PathExists(Models() + "/killed.gguf.partial"));

  // The user's own files, and one that took the name of a killed download's
  // partial file.
  const std::string swapped = Models() + "/swapped.gguf.partial";
  ASSERT_EQ(::unlink(swapped.c_str()), 0);
  dir.Write("models/swapped.gguf.partial", "the user's");
  dir.Write("models/notes.partial", "notes");
  dir.Write("models/other-tool-model.gguf.partial", "another program's download");
  dir.Mkdir("models/folder.partial");
  ASSERT_EQ(::symlink(dir.Write("elsewhere.partial", "not ours").c_str(),
                      (Models() + "/link.partial").c_str()),
            0);
  // A download of this server still runs.
  ASSERT_TRUE(mgr.StartDownload(Entry("live", "/live.gguf")));
  WaitBytes(mgr, "live", 1024);

  testutil::StderrCapture err;
  auto started = NewManager(Models(), RegistryPath());
  EXPECT_EQ(testutil::Sh("LC_ALL=C ls -A " + Models()),
            "folder.partial\nlink.partial\nlive.gguf.partial\nnotes.partial\n"
            "other-tool-model.gguf.partial\nswapped.gguf.partial\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(swapped), "the user's");
  EXPECT_TRUE(core::PathExists(dir.Sub("elsewhere.partial")));
  EXPECT_NE(err.Text().find("models: removed the unfinished download killed.gguf.partial"),
            std::string::npos)
      << err.Text();
  EXPECT_EQ(err.Text().find("swapped"), std::string::npos) << err.Text();

  // The running download still ends well; a later start finds nothing.
  srv.ReleaseHeld();
  EXPECT_EQ(WaitDone(mgr, "live").status, "installed");
  EXPECT_TRUE(started->CleanStalePartials().empty());
  EXPECT_EQ(testutil::ReadFileOrEmpty(Models() + "/notes.partial"), "notes");
}

TEST_F(DownloadTest, RefusesWhatItCannotName) {
  struct Case {
    std::string url, asset, want_error;
  } cases[] = {
      {"  ", "a.gguf", "this catalog item has no downloadable asset"},
      {srv.url() + "/x", "..", "could not determine a download filename"},
      {srv.url() + "/x", "dir/.", "could not determine a download filename"},
      {srv.url() + "/..", "", "could not determine a download filename"},
      {srv.url() + "/a%0Ab", "", ""},  // escapes are kept as text
      {srv.url() + "/bad\x01name", "", "could not determine a download filename"},
  };
  for (const auto& c : cases) {
    Model m;
    m.id = c.asset + c.url;
    m.url = c.url;
    m.asset = c.asset;
    auto r = mgr.StartDownload(m);
    if (c.want_error.empty()) {
      EXPECT_TRUE(r) << c.url;
    } else {
      ASSERT_FALSE(r) << c.url;
      EXPECT_EQ(r.error().message(), c.want_error);
    }
  }
  mgr.Shutdown();
}

TEST_F(DownloadTest, ProgressCancelAndRestart) {
  const std::string body(100 * 1024, 'c');
  // No catalog size and no Content-Length: the total is unknown until the
  // end.
  srv.Set("/slow.gguf", {.body = body, .content_length = false, .hold_after = 40 * 1024});

  auto started = mgr.StartDownload(Entry("slow", "/slow.gguf"));
  ASSERT_TRUE(started);
  ASSERT_TRUE(srv.WaitHeld());
  WaitBytes(mgr, "slow", 40 * 1024);
  auto mid = StateOf(mgr, "slow");
  EXPECT_EQ(mid->status, "downloading");
  EXPECT_EQ(mid->bytes_total, 0);
  EXPECT_TRUE(core::PathExists(Models() + "/slow.gguf.partial"));

  auto second = mgr.StartDownload(Entry("slow", "/slow.gguf"));
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().message(), "a download for this model is already running");

  ASSERT_TRUE(mgr.Cancel("slow"));
  DownloadState s = WaitDone(mgr, "slow");
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_EQ(s.error, "");
  EXPECT_FALSE(core::PathExists(Models() + "/slow.gguf.partial"));
  EXPECT_FALSE(core::PathExists(Models() + "/slow.gguf"));
  EXPECT_TRUE(mgr.ListInstalled(core::Context::Background())->empty());

  auto unknown = mgr.Cancel("never");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "no active download for that model");

  // After a cancel a new download starts from byte 0 and can finish.
  srv.ReleaseHeld();
  ASSERT_TRUE(mgr.StartDownload(Entry("slow", "/slow.gguf")));
  s = WaitDone(mgr, "slow");
  EXPECT_EQ(s.status, "installed");
  EXPECT_EQ(s.bytes_total, static_cast<int64_t>(body.size()));
  EXPECT_EQ(testutil::ReadFileOrEmpty(Models() + "/slow.gguf"), body);
  // Cancelling a finished download succeeds and changes nothing.
  EXPECT_TRUE(mgr.Cancel("slow"));
  EXPECT_EQ(StateOf(mgr, "slow")->status, "installed");
}

// Two catalog entries whose files have one name download at once: each
// gets a partial file of its own, and the second finished takes a free name.
TEST_F(DownloadTest, OneFileNameTwiceAtOnce) {
  const std::string a(40 * 1024, 'a'), b(40 * 1024, 'b');
  srv.Set("/a", {.body = a, .hold_after = 1024});
  srv.Set("/b", {.body = b, .hold_after = 1024});
  Model ma = Entry("first", "/a"), mb = Entry("second", "/b");
  ma.asset = mb.asset = "same.gguf";
  ASSERT_TRUE(mgr.StartDownload(ma));
  ASSERT_TRUE(mgr.StartDownload(mb));
  WaitBytes(mgr, "first", 1024);
  WaitBytes(mgr, "second", 1024);
  EXPECT_TRUE(core::PathExists(Models() + "/same.gguf.partial"));
  EXPECT_TRUE(core::PathExists(Models() + "/same.gguf.1.partial"));
  srv.ReleaseHeld();
  EXPECT_EQ(WaitDone(mgr, "first").status, "installed");
  EXPECT_EQ(WaitDone(mgr, "second").status, "installed");

  auto list = mgr.ListInstalled(core::Context::Background());
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  std::set<std::string> paths;
  for (const auto& m : *list) {
    paths.insert(m.path);
    EXPECT_EQ(testutil::ReadFileOrEmpty(m.path), m.id == "first" ? a : b) << m.id;
  }
  EXPECT_EQ(paths, (std::set<std::string>{Models() + "/same.gguf", Models() + "/same-1.gguf"}));
  EXPECT_FALSE(core::PathExists(Models() + "/same.gguf.partial"));
  EXPECT_FALSE(core::PathExists(Models() + "/same.gguf.1.partial"));
}

TEST_F(DownloadTest, CatalogSizeWinsAndShutdownCancels) {
  srv.Set("/held.gguf", {.body = std::string(64 * 1024, 'h'), .hold_after = 1024});
  ASSERT_TRUE(mgr.StartDownload(Entry("held", "/held.gguf", "", 999)));
  ASSERT_TRUE(srv.WaitHeld());
  WaitBytes(mgr, "held", 1024);
  EXPECT_EQ(StateOf(mgr, "held")->bytes_total, 999);

  mgr.Shutdown();  // joins the task
  DownloadState s = *StateOf(mgr, "held");
  EXPECT_EQ(s.status, "cancelled");
  EXPECT_FALSE(core::PathExists(Models() + "/held.gguf.partial"));
  auto later = mgr.StartDownload(Entry("other", "/held.gguf"));
  EXPECT_FALSE(later);
}

}  // namespace
}  // namespace quendaldesktop::models
