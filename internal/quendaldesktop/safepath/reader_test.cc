#include "internal/quendaldesktop/safepath/reader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "internal/shared/core/gitfolders.h"
#include "internal/shared/testutil/testutil.h"

namespace safepath {
namespace {

void Link(const std::string& target, const std::string& at) {
  ASSERT_EQ(::symlink(target.c_str(), at.c_str()), 0) << at;
}

// A folder that git takes for a repository by what it holds.
void GitShaped(const testutil::TempDir& dir, const std::string& rel) {
  dir.Write(rel + "/HEAD", "ref: refs/heads/main\n");
  dir.Write(rel + "/config", "[core]\n");
  dir.Mkdir(rel + "/objects");
  dir.Mkdir(rel + "/refs");
}

// Every way a link, a pipe or the program's folder can lead a read out of
// the application's folder, next to what it may read.
TEST(FolderReader, ReadsOnlyTheFoldersOwnRegularFiles) {
  testutil::TempDir ws;
  ws.Write("secret.txt", "OUTSIDE");
  ws.Write(".quendal/env.local.json", "{\"vars\":[{\"value\":\"pw\"}]}");
  ws.Write("app/package.json", "{\"name\":\"app\"}");
  ws.Write("app/.env", "TOKEN=real-env");
  ws.Write("app/sub/a.txt", "in sub");
  ws.Write("app/.quendal/x.json", "own");
  GitShaped(ws, "app/.git");
  GitShaped(ws, "app/vendor-repo");  // a git folder under another name
  Link("package.json", ws.Sub("app/inside"));
  Link("sub", ws.Sub("app/dirlink"));
  Link("../secret.txt", ws.Sub("app/out"));
  Link("../../secret.txt", ws.Sub("app/sub/up"));
  Link(ws.Sub("secret.txt"), ws.Sub("app/abs"));
  Link("/etc/hostname", ws.Sub("app/host"));
  Link("../.quendal/env.local.json", ws.Sub("app/ownout"));
  Link(".quendal/x.json", ws.Sub("app/own"));
  Link(".env", ws.Sub("app/envlink"));
  Link(".git/config", ws.Sub("app/gitconfig"));
  Link("vendor-repo/config", ws.Sub("app/repoconfig"));
  Link("loop", ws.Sub("app/loop"));
  ASSERT_EQ(::mkfifo(ws.Sub("app/fifo").c_str(), 0644), 0);
  ASSERT_EQ(::mkfifo(ws.Sub("app/sub/pipe").c_str(), 0644), 0);
  Link("sub/pipe", ws.Sub("app/pipelink"));

  auto reader = FolderReader::Open(ws.path(), "app");
  ASSERT_TRUE(reader) << reader.error().message();
  struct Case {
    std::string rel;
    std::string text;  // what is read; empty: left out
    std::string why;   // a part of the sentence that names what was left out
  } cases[] = {
      {"package.json", "{\"name\":\"app\"}", ""},
      {".env", "TOKEN=real-env", ""},  // the folder's own file, not through a link
      {"inside", "{\"name\":\"app\"}", ""},
      {"dirlink/a.txt", "in sub", ""},
      {"out", "", "out is a link that leads outside"},
      {"sub/up", "", "sub/up is a link that leads outside"},
      {"abs", "", "abs is a link that leads outside"},
      {"host", "", "host is a link that leads outside"},
      {"ownout", "", "ownout is a link that leads outside"},
      {"own", "", "own leads into the program's own folder (.quendal)"},
      {".quendal/x.json", "", ".quendal/x.json lies in the program's own folder"},
      {"envlink", "", "envlink is a link to a secret file"},
      {"gitconfig", "", "gitconfig leads into a git folder"},
      {".git/config", "", ".git/config lies in a git folder"},
      {"repoconfig", "", "repoconfig leads into a git folder"},
      {"vendor-repo/config", "", "vendor-repo/config lies in a git folder"},
      {"fifo", "", "fifo is a pipe, not a regular file"},
      {"pipelink", "", "pipelink is a pipe, not a regular file"},
  };
  for (const auto& c : cases) {
    auto text = reader->ReadFile(c.rel);
    if (c.why.empty()) {
      ASSERT_TRUE(text) << c.rel << ": " << text.error().message();
      EXPECT_EQ(*text, c.text) << c.rel;
      EXPECT_TRUE(reader->IsFile(c.rel)) << c.rel;
    } else {
      ASSERT_FALSE(text) << c.rel << " was read: " << *text;
      EXPECT_TRUE(text.error().Is(kErrLeftOut)) << c.rel << ": " << text.error().message();
      EXPECT_NE(text.error().message().find(c.why), std::string::npos)
          << c.rel << ": " << text.error().message();
      EXPECT_FALSE(reader->IsFile(c.rel)) << c.rel;
      // A link is judged the same way when it is handed on as a link.
      if (c.rel != ".quendal/x.json" && c.rel != ".git/config" && c.rel != "fifo" &&
          c.rel != "vendor-repo/config" && c.rel != "pipelink") {
        auto st = reader->CheckLink(c.rel);
        ASSERT_FALSE(st) << c.rel;
        EXPECT_TRUE(st.error().Is(kErrLeftOut)) << c.rel;
      }
    }
  }
  auto missing = reader->ReadFile("none.json");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(core::kNotExist)) << missing.error().message();
  auto loop = reader->ReadFile("loop");
  ASSERT_FALSE(loop);
  EXPECT_TRUE(reader->CheckLink("inside"));
  EXPECT_TRUE(reader->CheckLink("dirlink"));
  // A bounded read stops at its limit.
  EXPECT_EQ(*reader->ReadFile("package.json", 5), "{\"nam");
  // Folders by the same rule.
  EXPECT_TRUE(reader->OpenDir("dirlink"));
  EXPECT_TRUE(reader->OpenDir("sub"));
  ASSERT_FALSE(reader->OpenDir(".git"));
  EXPECT_TRUE(reader->OpenDir(".git").error().Is(kErrLeftOut));
  EXPECT_TRUE(reader->OpenDir("vendor-repo").error().Is(kErrLeftOut));
}

// The walks' own openers: no link followed, the program's folder and a git
// folder refused by what they are, a pipe named without blocking.
TEST(FolderReader, WalkOpenersJudgeEachLevel) {
  testutil::TempDir ws;
  ws.Write("app/f.txt", "f");
  ws.Mkdir("app/.quendal");
  GitShaped(ws, "app/repo");
  ws.Mkdir("app/plain");
  Link("plain", ws.Sub("app/dl"));
  Link("f.txt", ws.Sub("app/fl"));
  ASSERT_EQ(::mkfifo(ws.Sub("app/fifo").c_str(), 0644), 0);
  auto reader = FolderReader::Open(ws.path(), "app");
  ASSERT_TRUE(reader);
  const int top = reader->fd();
  EXPECT_TRUE(reader->OpenDirAt(top, "", "plain"));
  EXPECT_TRUE(reader->OpenDirAt(top, "", ".quendal").error().Is(kErrLeftOut));
  EXPECT_TRUE(reader->OpenDirAt(top, "", "repo").error().Is(kErrLeftOut));
  EXPECT_FALSE(reader->OpenDirAt(top, "", "dl"));
  struct stat st;
  EXPECT_TRUE(reader->OpenFileAt(top, "", "f.txt", &st));
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_FALSE(reader->OpenFileAt(top, "", "fl"));
  auto fifo = reader->OpenFileAt(top, "", "fifo");
  ASSERT_FALSE(fifo);
  EXPECT_TRUE(fifo.error().Is(kErrLeftOut));
  EXPECT_EQ(fifo.error().message(), "fifo is a pipe, not a regular file");
}

// The application's folder itself: refused when it is, or leads into, the
// program's folder or a git folder, or leads out of the workspace.
TEST(FolderReader, RefusesAnApplicationFolderThatIsNotTheApplications) {
  testutil::TempDir ws;
  ws.Write(".quendal/Dockerfile", "FROM scratch\n");
  ws.Write("app/Dockerfile", "FROM scratch\n");
  GitShaped(ws, ".git");
  GitShaped(ws, "bare");
  Link(".quendal", ws.Sub("web"));
  Link(".quendal/..", ws.Sub("up"));
  Link(".git/refs", ws.Sub("refs"));
  Link("bare", ws.Sub("repo"));
  Link("app", ws.Sub("applink"));
  Link("/tmp", ws.Sub("out"));
  struct Case {
    std::string rel;
    bool ok;
  } cases[] = {
      {"app", true},    {".", true},         {"", true},      {"applink", true},
      {"up", true},     {".quendal", false}, {"web", false},  {".git", false},
      {"refs", false},  {"bare", false},     {"repo", false}, {".git/refs", false},
      {"web/x", false},
  };
  for (const auto& c : cases) {
    auto r = FolderReader::Open(ws.path(), c.rel);
    EXPECT_EQ(r.has_value(), c.ok) << c.rel << ": " << (r ? "" : r.error().message());
    if (!r && c.rel != "web/x") EXPECT_TRUE(r.error().Is(kErrLeftOut)) << c.rel;
  }
  auto out = FolderReader::Open(ws.path(), "out");
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().Is(kErrEscapes)) << out.error().message();
  auto via = FolderReader::Open(ws.path(), "applink");
  ASSERT_TRUE(via);
  EXPECT_EQ(*via->ReadFile("Dockerfile"), "FROM scratch\n");
}

}  // namespace
}  // namespace safepath
