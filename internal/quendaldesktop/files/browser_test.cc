#include "internal/quendaldesktop/files/browser.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <thread>

#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/gitstore/git_fixture_test.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace files {
namespace {

const core::ContextPtr ctx = core::Context::Background();

// A write's outcome as a status (where it went set aside).
core::Status Done(const core::Result<std::string>& r) {
  if (!r) return std::unexpected(r.error());
  return {};
}

std::string Kinds(const std::vector<TreeItem>& items) {
  std::string s;
  for (const auto& i : items) s += i.path + (i.kind == "directory" ? "/" : "") + " ";
  return s;
}

TEST(Browser, NormalizePath) {
  Browser b("/work/ws");
  struct Case {
    std::string in, want, err;
  } cases[] = {
      {"", "", ""},
      {"  ", "", ""},
      {".", "", ""},
      {"/", "", ""},
      {"src/../src/a.txt", "src/a.txt", ""},
      {" ./a/ ", "a", ""},
      {"/work/ws/b", "b", ""},
      {"../x", "", "path escapes the workspace: \"../x\""},
  };
  for (const auto& c : cases) {
    auto r = b.NormalizePath(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << c.in;
      EXPECT_EQ(*r, c.want) << c.in;
    } else {
      ASSERT_FALSE(r) << c.in;
      EXPECT_EQ(r.error().message(), c.err);
    }
  }
}

TEST(Browser, ListHidesIgnoredNamesAndSortsFoldersFirst) {
  testutil::TempDir ws;
  ws.Write("src/b.txt", "b");
  ws.Write("src/A.txt", "a");
  ws.Mkdir("src/z");
  ws.Write("src/build", "a file named build");
  ws.Mkdir("src/node_modules/x");
  ws.Mkdir("src/.quendal");
  ws.Write(".quendal/config.json", "{}");
  ws.Mkdir("secrets");
  ws.Write("secrets/notes.txt", "n");
  ws.Write("secrets/id_rsa", "k");
  ws.Mkdir("target");
  ASSERT_EQ(symlink("src", ws.Sub("link-to-src").c_str()), 0);
  Browser b(ws.path());

  auto root = b.List("");
  ASSERT_TRUE(root) << root.error().message();
  EXPECT_EQ(Kinds(*root), "secrets/ src/ link-to-src ");
  EXPECT_TRUE((*root)[0].is_blocked);
  EXPECT_EQ((*root)[0].reason, "blocked: secret-looking file name");
  EXPECT_EQ((*root)[2].kind, "file");  // a link to a folder lists as a file
  EXPECT_EQ(Kinds(*b.List(".")), Kinds(*root));

  auto src = b.List("src");
  ASSERT_TRUE(src);
  EXPECT_EQ(Kinds(*src), "src/z/ src/A.txt src/b.txt ");
  for (const auto& i : *src) {
    EXPECT_EQ(i.size, 0);
    EXPECT_TRUE(i.modified_at.empty());
  }
  // Paths of entries are clean whatever spelling the folder was asked with.
  EXPECT_EQ(Kinds(*b.List("./src/")), "src/z/ src/A.txt src/b.txt ");

  auto sec = b.List("secrets");
  ASSERT_TRUE(sec);
  ASSERT_EQ(sec->size(), 2u);
  EXPECT_EQ((*sec)[0].path, "secrets/id_rsa");
  EXPECT_TRUE((*sec)[0].is_blocked);
  EXPECT_FALSE((*sec)[1].is_blocked);

  ws.Mkdir("empty");
  auto empty = b.List("empty");
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
  EXPECT_FALSE(b.List("missing"));
  EXPECT_FALSE(b.List("src/b.txt"));
  EXPECT_FALSE(b.List("../"));
}

TEST(Browser, InfoAndReadKinds) {
  testutil::TempDir ws;
  ws.Write("a.go", "package a\n");
  ws.Write(".env", "K=V\n");
  ws.Write("empty.txt", "");
  ws.Write("bin.dat", std::string("ab\0cd", 5));
  ws.Write("config/Prod.PEM", "key");
  ws.Write("my_secrets.txt", "s");
  ws.Write(".quendal/Config.JSON", "{}");
  ws.Write("certs/server.txt", "\n-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n");
  ws.Write("certs/ca.txt", "-----BEGIN CERTIFICATE-----\nMIIB\n");
  ws.Mkdir("dir");
  Browser b(ws.path());

  auto info = b.Info("a.go");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->path, "a.go");
  EXPECT_EQ(info->kind, "file");
  EXPECT_EQ(info->size, 10);
  EXPECT_EQ(info->modified_at.size(), 20u);
  EXPECT_EQ(info->modified_at.back(), 'Z');
  auto rinfo = b.Info(".");
  ASSERT_TRUE(rinfo);
  EXPECT_EQ(rinfo->path, ".");
  EXPECT_EQ(rinfo->kind, "directory");
  EXPECT_FALSE(b.Info("missing.txt"));

  struct Case {
    std::string path, kind, reason, language, content;
  } cases[] = {
      {"a.go", "text", "", "go", "package a\n"},
      {".env", "text", "", "dotenv", "K=V\n"},
      {"empty.txt", "text", "", "", ""},
      {"bin.dat", "binary", "Binary file preview not supported", "", ""},
      {"config/Prod.PEM", "blocked", "blocked: key/credential file", "", ""},
      {"my_secrets.txt", "blocked", "blocked: secret-looking file name", "", ""},
      {".quendal/Config.JSON", "blocked", "blocked: local secret store", "", ""},
      // A private key is never shown, whatever its name.
      {"certs/server.txt", "blocked", "blocked: private key", "", ""},
      {"certs/ca.txt", "text", "", "", "-----BEGIN CERTIFICATE-----\nMIIB\n"},
      {"dir", "blocked", "path is a directory", "", ""},
      {"missing.txt", "missing", "file not found", "", ""},
  };
  for (const auto& c : cases) {
    auto p = b.Read(c.path);
    ASSERT_TRUE(p) << c.path << ": " << p.error().message();
    EXPECT_EQ(p->path, c.path);
    EXPECT_EQ(p->kind, c.kind) << c.path;
    EXPECT_EQ(p->reason, c.reason) << c.path;
    EXPECT_EQ(p->language, c.language) << c.path;
    EXPECT_EQ(p->content, c.content) << c.path;
    EXPECT_FALSE(p->truncated) << c.path;
  }
  auto bin = b.Read("bin.dat");
  EXPECT_EQ(bin->size, 5);
  EXPECT_FALSE(bin->modified_at.empty());
  EXPECT_EQ(jsonutil::Marshal(ToJson(*b.Read("empty.txt"))).find("content"), std::string::npos);
  EXPECT_FALSE(b.Read("../x"));
}

TEST(Browser, ReadCutsAtOneMebibyte) {
  testutil::TempDir ws;
  ws.Write("exact.txt", std::string(kPreviewBytes, 'a'));
  ws.Write("over.txt", std::string(kPreviewBytes, 'a') + "b");
  ws.Write("late-nul.txt", std::string(kPreviewBytes + 10, 'a') + std::string(1, '\0'));
  Browser b(ws.path());
  auto exact = b.Read("exact.txt");
  ASSERT_TRUE(exact);
  EXPECT_EQ(exact->content.size(), kPreviewBytes);
  EXPECT_FALSE(exact->truncated);
  EXPECT_EQ(jsonutil::Marshal(ToJson(*exact)).find("truncated"), std::string::npos);

  auto over = b.Read("over.txt");
  ASSERT_TRUE(over);
  EXPECT_EQ(over->content, std::string(kPreviewBytes, 'a') + "\n… (truncated at 1 MB)");
  EXPECT_TRUE(over->truncated);
  EXPECT_EQ(over->reason, "preview truncated at 1 MB");

  // Only the first mebibyte (and one byte) decides whether a file is binary.
  auto late = b.Read("late-nul.txt");
  ASSERT_TRUE(late);
  EXPECT_EQ(late->kind, "text");
  EXPECT_TRUE(late->truncated);
}

TEST(Browser, WriteMkdirRenameDeleteRules) {
  testutil::TempDir ws;
  ws.Write("a/x.txt", "x");
  ws.Write("file.txt", "f");
  Browser b(ws.path());
  struct Case {
    std::string name;
    std::function<core::Status()> op;
    std::string err;  // empty: success
  } cases[] = {
      {"write new", [&] { return Done(b.Write("new.txt", "n")); }, ""},
      {"write over", [&] { return Done(b.Write("file.txt", "g")); }, ""},
      {"write folder", [&] { return Done(b.Write("a", "x")); }, "path is a directory"},
      {"write no parent", [&] { return Done(b.Write("new/dir/file.txt", "x")); },
       "parent directory does not exist"},
      {"write parent is file", [&] { return Done(b.Write("file.txt/x", "x")); },
       "parent path is not a directory"},
      {"write blocked", [&] { return Done(b.Write("server.key", "x")); },
       "blocked: key/credential file"},
      {"write .git refused", [&] { return Done(b.Write(".git/config", "x")); },
       "refusing " + ws.Sub(".git/config") +
           ": it lies in a git folder, which the program never writes"},
      {"mkdir", [&] { return b.Mkdir("made"); }, ""},
      {"mkdir exists file", [&] { return b.Mkdir("file.txt"); }, "path already exists"},
      {"mkdir exists folder", [&] { return b.Mkdir("a"); }, "path already exists"},
      {"mkdir no parent", [&] { return b.Mkdir("q/r"); }, "parent directory does not exist"},
      {"mkdir parent is file", [&] { return b.Mkdir("file.txt/r"); },
       "parent path is not a directory"},
      {"mkdir blocked", [&] { return b.Mkdir("secrets"); }, "blocked: secret-looking file name"},
      {"rename root", [&] { return b.Rename(".", "x"); }, "cannot rename workspace root"},
      {"rename onto root", [&] { return b.Rename("a", "."); }, "cannot rename workspace root"},
      {"rename missing", [&] { return b.Rename("nope", "x"); }, "path does not exist"},
      {"rename no parent", [&] { return b.Rename("file.txt", "q/r"); },
       "parent directory does not exist"},
      {"rename target exists", [&] { return b.Rename("file.txt", "new.txt"); },
       "target path already exists"},
      {"rename into itself", [&] { return b.Rename("a", "a/b"); },
       "cannot move a folder into itself"},
      {"rename blocked source", [&] { return b.Rename("id_rsa", "x"); }, "blocked: private key"},
      {"rename blocked target", [&] { return b.Rename("file.txt", "x.pem"); },
       "blocked: key/credential file"},
      {"rename sibling prefix", [&] { return b.Rename("a", "ab"); }, ""},
      {"rename move", [&] { return b.Rename("new.txt", "ab/moved.txt"); }, ""},
      {"delete root", [&] { return b.Delete("."); }, "cannot delete workspace root"},
      {"delete empty", [&] { return b.Delete(""); }, "path is required"},
      {"delete missing", [&] { return b.Delete("nope"); }, "path does not exist"},
      {"delete blocked", [&] { return b.Delete("x.pfx"); }, "blocked: key/credential file"},
      {"delete tree", [&] { return b.Delete("ab"); }, ""},
      {"escape", [&] { return Done(b.Write("../out.txt", "x")); },
       "path escapes the workspace: \"../out.txt\""},
  };
  for (const auto& c : cases) {
    auto st = c.op();
    if (c.err.empty()) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().message();
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_EQ(st.error().message(), c.err) << c.name;
    }
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("file.txt")), "g");
  EXPECT_TRUE(core::IsDir(ws.Sub("made")));
  EXPECT_FALSE(core::PathExists(ws.Sub("ab")));
  EXPECT_FALSE(core::PathExists(ws.Sub("a")));
  EXPECT_FALSE(core::PathExists(ws.path() + "/../out.txt"));
}

TEST(Browser, WriteIsAtomicAndKeepsTheMode) {
  testutil::TempDir ws;
  std::string script = ws.Write("run.sh", "#!/bin/sh\necho old\n", 0750);
  Browser b(ws.path());
  ASSERT_TRUE(b.Write("run.sh", "#!/bin/sh\necho new\n"));
  struct stat st;
  ASSERT_EQ(::stat(script.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(script), "#!/bin/sh\necho new\n");
  ASSERT_TRUE(b.Write("fresh.txt", "x"));
  ASSERT_EQ(::stat(ws.Sub("fresh.txt").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  // No temporary file is left beside the written ones.
  auto items = b.List("");
  ASSERT_TRUE(items);
  EXPECT_EQ(items->size(), 2u);
}

// No write of the explorer lands in a git folder of any repository, however
// the path reaches it: through a committed link to it, through a link to a
// file in it, or naming the folder of a repository that a .git file points
// to, which has no .git in its name at all. What stays inside and out of
// git folders is written through a link as before, and the write says
// where it went.
TEST(Browser, NoWriteLandsInAGitFolder) {
  gitstore::IsolatedGit git;
  testutil::TempDir ws;
  testutil::Sh("git init -q -b main && git init -q --bare store", ws.path());
  ws.Write("sub/.git", "gitdir: ../store\n");
  ws.Write("README.md", "readme\n");
  ws.Write("notes/a.txt", "a\n");
  ASSERT_EQ(::symlink(".git", ws.Sub("tools").c_str()), 0);
  ASSERT_EQ(::symlink(".git/config", ws.Sub("cfg").c_str()), 0);
  ASSERT_EQ(::symlink("store", ws.Sub("vendor").c_str()), 0);
  ASSERT_EQ(::symlink("notes", ws.Sub("docs").c_str()), 0);
  const std::string config = testutil::ReadFileOrEmpty(ws.Sub(".git/config"));
  const std::string store = testutil::ReadFileOrEmpty(ws.Sub("store/config"));
  Browser b(ws.path());
  auto err = [](const auto& r) { return r ? std::string() : r.error().message(); };
  struct Case {
    std::string name;
    std::function<std::string()> op;
  } cases[] = {
      {"write through a folder link", [&] { return err(b.Write("tools/config", "x")); }},
      {"write a hook", [&] { return err(b.Write("tools/hooks/pre-commit", "x")); }},
      {"write through a file link", [&] { return err(b.Write("cfg", "x")); }},
      {"write the folder a .git file names", [&] { return err(b.Write("store/config", "x")); }},
      {"write it through a link", [&] { return err(b.Write("vendor/config", "x")); }},
      {"write the .git file", [&] { return err(b.Write("sub/.git", "gitdir: /x")); }},
      {"mkdir", [&] { return err(b.Mkdir("tools/hooks/made")); }},
      {"rename into", [&] { return err(b.Rename("README.md", "tools/hooks/pre-commit")); }},
      {"rename out of", [&] { return err(b.Rename("tools/config", "config.txt")); }},
      {"rename the repository", [&] { return err(b.Rename("store", "moved")); }},
      {"delete in it", [&] { return err(b.Delete("vendor/config")); }},
      {"delete the repository", [&] { return err(b.Delete("store")); }},
      {"replace in it",
       [&] {
         return err(b.ReplaceAll(ctx, ReplaceRequest{{.query = "bare"}, "x"}));
       }},
  };
  for (const auto& c : cases) {
    std::string e = c.op();
    EXPECT_NE(e.find("git folder"), std::string::npos) << c.name << ": " << e;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub(".git/config")), config);
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("store/config")), store);
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("sub/.git")), "gitdir: ../store\n");
  EXPECT_FALSE(core::PathExists(ws.Sub(".git/hooks/pre-commit")));
  EXPECT_FALSE(core::PathExists(ws.Sub(".git/hooks/made")));
  EXPECT_TRUE(core::IsDir(ws.Sub("store")));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("README.md")), "readme\n");

  auto through = b.Write("docs/a.txt", "written\n");
  ASSERT_TRUE(through) << through.error().message();
  EXPECT_EQ(*through, "notes/a.txt");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("notes/a.txt")), "written\n");
  auto plain = b.Write("README.md", "plain\n");
  ASSERT_TRUE(plain);
  EXPECT_EQ(*plain, "");
}

// A link inside the workspace never lets an operation read or change
// anything outside it.
TEST(Browser, SymlinkEscapesAreRefused) {
  testutil::TempDir base;
  std::string ws = base.Mkdir("ws");
  base.Write("outside/secret.txt", "top secret");
  base.Write("outside/victim.txt", "keep me");
  ASSERT_EQ(symlink(base.Sub("outside").c_str(), (ws + "/out").c_str()), 0);
  ASSERT_EQ(symlink(base.Sub("outside/victim.txt").c_str(), (ws + "/victim-link").c_str()), 0);
  ASSERT_EQ(symlink(base.Sub("outside/nothing-yet.txt").c_str(), (ws + "/dangling").c_str()), 0);
  base.Write("ws/inner/real.txt", "inside");
  ASSERT_EQ(symlink("inner/real.txt", (ws + "/inner-link").c_str()), 0);
  Browser b(ws);

  const std::string escape = "path escapes the workspace: ";
  struct Case {
    std::string name;
    std::function<std::string()> op;  // the error message, "" on success
    bool refused;
  };
  auto err = [](const auto& r) { return r ? std::string() : r.error().message(); };
  std::vector<Case> cases = {
      {"read through folder link", [&] { return err(b.Read("out/secret.txt")); }, true},
      {"read file link", [&] { return err(b.Read("victim-link")); }, true},
      {"info through link", [&] { return err(b.Info("out/secret.txt")); }, true},
      {"list through link", [&] { return err(b.List("out")); }, true},
      {"write through folder link", [&] { return err(b.Write("out/new.txt", "x")); }, true},
      {"write file link", [&] { return err(b.Write("victim-link", "pwned")); }, true},
      {"write dangling link", [&] { return err(b.Write("dangling", "pwned")); }, true},
      {"mkdir through link", [&] { return err(b.Mkdir("out/made")); }, true},
      {"rename out of link", [&] { return err(b.Rename("out/secret.txt", "stolen.txt")); }, true},
      {"rename into link", [&] { return err(b.Rename("inner/real.txt", "out/moved.txt")); }, true},
      {"delete through link", [&] { return err(b.Delete("out/victim.txt")); }, true},
      // Acting on a link itself, or through a link that stays inside, is fine.
      {"read inner link", [&] { return err(b.Read("inner-link")); }, false},
      {"write inner link", [&] { return err(b.Write("inner-link", "changed")); }, false},
      {"rename the link itself", [&] { return err(b.Rename("dangling", "dangling2")); }, false},
      {"delete the link itself", [&] { return err(b.Delete("out")); }, false},
  };
  for (const auto& c : cases) {
    std::string e = c.op();
    if (c.refused) {
      EXPECT_FALSE(e.empty()) << c.name;
    } else {
      EXPECT_EQ(e, "") << c.name;
    }
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(base.Sub("outside/victim.txt")), "keep me");
  EXPECT_EQ(testutil::ReadFileOrEmpty(base.Sub("outside/secret.txt")), "top secret");
  EXPECT_FALSE(core::PathExists(base.Sub("outside/nothing-yet.txt")));
  EXPECT_FALSE(core::PathExists(base.Sub("outside/new.txt")));
  EXPECT_FALSE(core::PathExists(base.Sub("outside/made")));
  EXPECT_FALSE(core::PathExists(ws + "/stolen.txt"));
  // Writing through an inner link changes the file it names and keeps the link.
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/inner/real.txt"), "changed");
  struct stat st;
  ASSERT_EQ(::lstat((ws + "/inner-link").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // Deleting the folder link removed the link, not the folder it named.
  EXPECT_TRUE(core::IsDir(base.Sub("outside")));
  EXPECT_FALSE(core::PathExists(ws + "/out"));
}

// A link inside the workspace is judged by the file it really is: every
// operation refuses what it would refuse for that file's own name.
// The listing's reply written straight from the folder's entries is the
// reply of List's items, for every folder and spelling, and fails as List
// does.
TEST(Browser, ListReplyOfIsTheReplyOfTheItems) {
  testutil::TempDir ws;
  ws.Write("src/b.txt", "b");
  ws.Write("src/A.txt", "a");
  ws.Mkdir("src/z");
  ws.Mkdir("src/node_modules/x");
  ws.Write("secrets/id_rsa", "k");
  ws.Write("odd/q\"uote <b>&.txt", "x");
  ws.Write("odd/bad\xff\xfe.txt", "x");
  ws.Write("odd/server.pem", "x");
  ws.Mkdir("odd/dir\u2028");
  ws.Write("a-file.txt", "x");
  ASSERT_EQ(symlink("src", ws.Sub("link-to-src").c_str()), 0);
  ASSERT_EQ(symlink("/", ws.Sub("out").c_str()), 0);
  for (int i = 0; i < 300; ++i) ws.Write("many/f" + std::to_string(i * 7919 % 300), "");
  Browser b(ws.path());
  for (std::string dir : {"", ".", "./src/", "src", "secrets", "odd", "many", "link-to-src",
                          "missing", "../x", "a-file.txt", "out"}) {
    SCOPED_TRACE(dir);
    auto items = b.List(dir);
    auto reply = ListReplyOf(b, dir, "echo/" + dir);
    ASSERT_EQ(static_cast<bool>(items), static_cast<bool>(reply));
    if (!items) {
      EXPECT_EQ(reply.error().message(), items.error().message());
      continue;
    }
    EXPECT_EQ(*reply, ListReply(*items, "echo/" + dir));
  }
}

// The kept reply of a folder is the reply of its items as they are now,
// after each way an entry or the folder itself can change, whether the
// folder had settled before the look or had just changed; a settled folder
// that did not change gets the same reply again.
TEST(Browser, KeptListReplyFollowsTheFolder) {
  for (bool settled : {false, true}) {
    testutil::TempDir ws;
    ws.Write("src/a.txt", "a");
    Browser b(ws.path());
    auto fresh = [&] { return ListReply(b.List("src").value(), "src"); };
    auto rename = [&](const std::string& from, const std::string& to) {
      ASSERT_EQ(::rename(ws.Sub(from).c_str(), ws.Sub(to).c_str()), 0);
    };
    const std::vector<std::pair<std::string, std::function<void()>>> steps = {
        {"as it is", [] {}},
        {"a file made", [&] { ws.Write("src/b.txt", "b"); }},
        {"a file removed", [&] { ASSERT_EQ(::unlink(ws.Sub("src/a.txt").c_str()), 0); }},
        {"a file renamed", [&] { rename("src/b.txt", "src/c.txt"); }},
        {"a file turned into a folder",
         [&] {
           ASSERT_EQ(::unlink(ws.Sub("src/c.txt").c_str()), 0);
           ws.Mkdir("src/c.txt");
         }},
        {"another folder put in its place",
         [&] {
           rename("src", "old");
           ws.Write("src/d.txt", "d");
         }},
        {"a link to a folder in its place",
         [&] {
           ws.Write("other/e.txt", "e");
           rename("src", "old2");
           ASSERT_EQ(::symlink("other", ws.Sub("src").c_str()), 0);
         }},
    };
    for (const auto& [name, change] : steps) {
      SCOPED_TRACE(testing::Message() << name << (settled ? ", settled" : ""));
      change();
      if (settled) std::this_thread::sleep_for(kListingSettleTime + std::chrono::milliseconds(50));
      auto first = KeptListReply(b, "src", "src");
      ASSERT_TRUE(first) << first.error().message();
      EXPECT_EQ(**first, fresh());
      auto again = KeptListReply(b, "src", "src");
      ASSERT_TRUE(again);
      EXPECT_EQ(**again, fresh());
      if (settled) EXPECT_EQ(*again, *first);  // the kept one
    }
  }
}

// On a file system whose times cannot tell two changes of a folder apart
// (whole seconds, or two on FAT: here every change of the test falls in one
// granule of the stand-in's times), a listing read within the granule of the
// folder's last change is not kept: what another program adds in the same
// granule shows at the next look. Once a look begins past that granule, the
// folder's stamp tells, and its reply is kept again.
TEST(Browser, KeptListReplyDoesNotTrustATimeTheFileSystemCannotTellApart) {
  testutil::TempDir ws;
  ws.Write("src/a.txt", "a");
  testutil::CoarseStampTimes coarse;
  Browser b(ws.path());
  auto fresh = [&] { return ListReply(b.List("src").value(), "src"); };
  auto first = KeptListReply(b, "src", "src");
  ASSERT_TRUE(first) << first.error().message();
  for (const std::string name : {"b.txt", "c.txt"}) {
    ws.Write("src/" + name, "x");
    auto now = KeptListReply(b, "src", "src");
    ASSERT_TRUE(now);
    EXPECT_EQ(**now, fresh()) << name << " added in the same granule";
  }
  coarse.SetNow(coarse.origin() +
                std::chrono::nanoseconds(testutil::CoarseStampTimes::kGranule).count() +
                1'000'000'000);
  auto settled = KeptListReply(b, "src", "src");
  auto again = KeptListReply(b, "src", "src");
  ASSERT_TRUE(settled && again);
  EXPECT_EQ(**again, fresh());
  EXPECT_EQ(*again, *settled);  // the kept one
}

// Within that granule the kernel's watch of the folder tells what its
// stamp cannot: the reply is kept while no entry is made, removed or
// renamed and the folder stays, so a folder changed a moment ago (or one a
// build keeps writing into) costs a listing only when it changed again.
TEST(Browser, KeptListReplyWithinTheGranuleHoldsWhileTheWatchSeesNoChange) {
  testutil::TempDir ws;
  ws.Write("src/a.txt", "a");
  testutil::CoarseStampTimes coarse;
  Browser b(ws.path());
  auto fresh = [&] { return ListReply(b.List("src").value(), "src"); };
  auto list = [&] {
    auto got = KeptListReply(b, "src", "src");
    EXPECT_TRUE(got) << got.error().message();
    return got ? *got : nullptr;
  };
  auto last = list();
  ASSERT_TRUE(last);
  struct Step {
    std::string name;
    std::function<void()> change;
    bool shows;  // the folder's entries changed
  };
  const std::vector<Step> steps = {
      {"nothing", [] {}, false},
      {"a file written in place", [&] { ws.Write("src/a.txt", "longer text"); }, false},
      {"a file made", [&] { ws.Write("src/b.txt", "b"); }, true},
      {"a file in a subfolder made", [&] { ws.Write("src/sub/c.txt", "c"); }, true},
      {"something made in the subfolder", [&] { ws.Write("src/sub/d.txt", "d"); }, false},
      {"a file removed", [&] { ASSERT_EQ(::unlink(ws.Sub("src/b.txt").c_str()), 0); }, true},
      {"another folder put in its place",
       [&] {
         ASSERT_EQ(::rename(ws.Sub("src").c_str(), ws.Sub("old").c_str()), 0);
         ws.Write("src/e.txt", "e");
       },
       true},
      {"a folder with the same entries put in its place",
       [&] {
         ASSERT_EQ(::rename(ws.Sub("src").c_str(), ws.Sub("old2").c_str()), 0);
         ws.Write("src/e.txt", "e");
         ws.Mkdir("src/sub");
       },
       true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    auto now = list();
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, fresh());
    // Listed anew only when something changed.
    EXPECT_EQ(now != last, step.shows);
    auto again = list();
    EXPECT_EQ(again, now);  // kept, though the granule has not passed
    last = now;
  }
}

TEST(Browser, BlockListHoldsForTheResolvedTarget) {
  testutil::TempDir ws;
  ws.Write("id_rsa", "PRIVATE");
  ws.Write(".quendal/config.json", "{}");
  ws.Write("notes.txt", "n");
  ASSERT_EQ(symlink("id_rsa", ws.Sub("keycopy.txt").c_str()), 0);
  ASSERT_EQ(symlink(".quendal/config.json", ws.Sub("cfg.txt").c_str()), 0);
  ASSERT_EQ(symlink(".quendal", ws.Sub("state").c_str()), 0);
  ASSERT_EQ(symlink(ws.Sub("id_rsa").c_str(), ws.Sub("abskey").c_str()), 0);
  Browser b(ws.path());
  auto err = [](const auto& st) { return st ? std::string() : st.error().message(); };
  struct Case {
    std::string name;
    std::function<std::string()> op;
    std::string want;
  } cases[] = {
      {"write", [&] { return err(b.Write("keycopy.txt", "pwned")); }, "blocked: private key"},
      {"write absolute link", [&] { return err(b.Write("abskey", "pwned")); },
       "blocked: private key"},
      {"write through folder link", [&] { return err(b.Write("state/config.json", "{\"x\":1}")); },
       "blocked: local secret store"},
      {"write secret store link", [&] { return err(b.Write("cfg.txt", "{}")); },
       "blocked: local secret store"},
      {"rename", [&] { return err(b.Rename("keycopy.txt", "plain.txt")); }, "blocked: private key"},
      {"rename onto", [&] { return err(b.Rename("notes.txt", "state/config.json")); },
       "blocked: local secret store"},
      {"delete", [&] { return err(b.Delete("keycopy.txt")); }, "blocked: private key"},
      {"mkdir", [&] { return err(b.Mkdir("state/config.json")); }, "blocked: local secret store"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.op(), c.want) << c.name;
  for (std::string alias : {"keycopy.txt", "abskey", "cfg.txt", "state/config.json"}) {
    auto p = b.Read(alias);
    ASSERT_TRUE(p) << alias;
    EXPECT_EQ(p->kind, "blocked") << alias;
    EXPECT_TRUE(p->content.empty()) << alias;
    auto info = b.Info(alias);
    ASSERT_TRUE(info) << alias;
    EXPECT_TRUE(info->is_blocked) << alias;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("id_rsa")), "PRIVATE");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub(".quendal/config.json")), "{}");
  struct stat st;
  EXPECT_EQ(::lstat(ws.Sub("keycopy.txt").c_str(), &st), 0);
  // A link to an ordinary file stays usable.
  ASSERT_EQ(symlink("notes.txt", ws.Sub("n2.txt").c_str()), 0);
  EXPECT_EQ(b.Read("n2.txt")->content, "n");
  EXPECT_TRUE(b.Write("n2.txt", "m"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("notes.txt")), "m");
}

// Names below a folder, recursively, links not followed.
void Walk(const std::string& dir, const std::string& rel, std::vector<std::string>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    std::string r = rel.empty() ? n : rel + "/" + n;
    out.push_back(r);
    struct stat st;
    if (::lstat((dir + "/" + n).c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      Walk(dir + "/" + n, r, out);
  }
  ::closedir(d);
}

// A folder swapped for a link to the outside while writes go on: no write
// and no temporary file ever lands outside, and none is left behind inside.
class BrowserRace : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override { safepath::testing::SetOpenat2Disabled(GetParam()); }
  void TearDown() override { safepath::testing::SetOpenat2Disabled(false); }
};

TEST_P(BrowserRace, SwappingAFolderForALinkNeverLeadsAWriteOutside) {
  testutil::TempDir base;
  std::string ws = base.Mkdir("ws");
  std::string out = base.Mkdir("outside");
  base.Mkdir("ws/sub");
  Browser b(ws);
  std::atomic<bool> done{false};
  std::atomic<int> swaps{0};
  std::thread swapper([&] {
    std::string sub = ws + "/sub", parked = ws + "/sub.parked";
    while (!done.load()) {
      if (::rename(sub.c_str(), parked.c_str()) != 0) continue;
      (void)::symlink(out.c_str(), sub.c_str());
      std::this_thread::yield();
      (void)::unlink(sub.c_str());
      (void)::rename(parked.c_str(), sub.c_str());
      swaps.fetch_add(1);
    }
  });
  // At least 3000 writes and 300 swaps, however the threads are scheduled.
  for (int i = 0; i < 3000 || (swaps.load() < 300 && i < 1000000); ++i) {
    (void)b.Write("sub/f" + std::to_string(i % 50) + ".txt", "data");
  }
  done.store(true);
  swapper.join();
  EXPECT_GE(swaps.load(), 300);
  std::vector<std::string> outside;
  Walk(out, "", outside);
  EXPECT_TRUE(outside.empty()) << outside.size() << " entries outside, first " << outside[0];
  std::vector<std::string> inside;
  Walk(ws, "", inside);
  for (const auto& p : inside) EXPECT_EQ(p.find(".tmp-"), std::string::npos) << p;
  // With the folder back in place, writing works.
  ASSERT_TRUE(b.Write("sub/final.txt", "data"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws + "/sub/final.txt"), "data");
}

INSTANTIATE_TEST_SUITE_P(Openat2AndFallback, BrowserRace, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& i) {
                           return i.param ? "ElementByElement" : "Openat2";
                         });

TEST(Browser, DeleteNeverFollowsLinksInsideATree) {
  testutil::TempDir base;
  std::string ws = base.Mkdir("ws");
  base.Write("outside/keep.txt", "k");
  base.Write("ws/tree/a/b.txt", "b");
  ASSERT_EQ(symlink(base.Sub("outside").c_str(), (ws + "/tree/a/out").c_str()), 0);
  Browser b(ws);
  ASSERT_TRUE(b.Delete("tree"));
  EXPECT_FALSE(core::PathExists(ws + "/tree"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(base.Sub("outside/keep.txt")), "k");
}

TEST(Browser, JsonMembers) {
  TreeItem it{"a/b", "b", "file", 0, "", true, "blocked: private key", false};
  EXPECT_EQ(
      jsonutil::Marshal(ToJson(it)),
      R"({"path":"a/b","name":"b","kind":"file","isBlocked":true,"reason":"blocked: private key"})");
  Preview p{"x.md", "x.md", "text", "markdown", "<b>", 3, "2024-01-02T03:04:05Z", false, ""};
  EXPECT_EQ(
      jsonutil::Marshal(ToJson(p)),
      R"({"path":"x.md","name":"x.md","kind":"text","language":"markdown","content":"\u003cb\u003e","size":3,"modifiedAt":"2024-01-02T03:04:05Z"})");
}

}  // namespace
}  // namespace files
