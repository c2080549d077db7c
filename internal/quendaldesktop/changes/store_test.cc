#include <unistd.h>

#include "internal/quendaldesktop/changes/proposals.h"
#include "internal/quendaldesktop/changes/store_fixture_test.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"

namespace changes {
namespace {

using Json = jsonutil::Json;

TEST_F(StoreTest, RecordingDecidesTypeFromDiskAndSkipsWhatItMustNot) {
  tmp_.Write("same.txt", "same\n");
  tmp_.Write("Makefile", "all:\n");
  tmp_.Write("exists.txt", "old\n");
  tmp_.Write("dir/inner.txt", "x");
  tmp_.Write("certs/server.txt", "-----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n");
  testutil::TempDir outside;
  ASSERT_EQ(::symlink(outside.Write("o.txt", "o").c_str(), Ws("link-out.txt").c_str()), 0);

  struct Case {
    std::string name;
    Proposal proposal;
    std::string want_type;  // empty: skipped
    std::string want_before;
  };
  const std::vector<Case> cases = {
      {"same content is a modification", {"same.txt", "same\n", "modified"}, "modified", "same\n"},
      {"new file is created", {"new/file.txt", "a\nb", "created"}, "created", ""},
      {"created for an existing file is modified",
       {"exists.txt", "new\n", "created"},
       "modified",
       "old\n"},
      {"any other type writes", {"exists.txt", "new\n", "renamed"}, "modified", "old\n"},
      {"delete Makefile", {"Makefile", "", "deleted"}, "deleted", "all:\n"},
      {"blank Makefile looks like a folder", {"Makefile", "  \n", "modified"}, "", ""},
      {"blank notes.txt is a file", {"notes.txt", "", "created"}, "created", ""},
      {"trailing slash is a folder", {"dir/", "x", "created"}, "", ""},
      {"blank path", {"  ", "x", "created"}, "", ""},
      {"delete of a missing file", {"missing.txt", "", "deleted"}, "", ""},
      {"delete of a folder", {"dir", "", "deleted"}, "", ""},
      {"outside the workspace", {"../escape.txt", "x", "created"}, "", ""},
      {"absolute outside", {"/etc/passwd.txt", "x", "modified"}, "", ""},
      {"link to outside", {"link-out.txt", "x", "modified"}, "", ""},
      {"environment file", {".env", "A=1", "created"}, "", ""},
      {"nested environment file", {"app/.env.local", "A=1", "created"}, "", ""},
      {"private key", {"keys/server.pem", "k", "created"}, "", ""},
      {"private key under another name", {"certs/server.txt", "x\n", "modified"}, "", ""},
      {"its deletion", {"certs/server.txt", "", "deleted"}, "", ""},
      {"git folder", {".git/hooks/pre-commit.sh", "rm -rf /", "created"}, "", ""},
      {"nested git folder", {"vendor/lib/.GIT/config.txt", "x", "created"}, "", ""},
      {"app folder", {".quendal/sessions/s/changes.json", "[]", "modified"}, "", ""},
      {"app folder through dot segment", {"./.quendal/notes.md", "x", "created"}, "", ""},
      {"workspace root", {".", "x", "modified"}, "", ""},
  };
  int n = 0;
  for (const auto& c : cases) {
    std::string id = "t" + std::to_string(n++);
    auto got = store_.RecordEdits(ctx_, id, {c.proposal});
    ASSERT_TRUE(got) << c.name << ": " << got.error().message();
    if (c.want_type.empty()) {
      EXPECT_TRUE(got->empty()) << c.name;
      EXPECT_FALSE(core::PathExists(ChangesPath(id))) << c.name;
      continue;
    }
    ASSERT_EQ(got->files.size(), 1u) << c.name;
    const auto& f = got->files[0];
    EXPECT_EQ(f.path, c.proposal.path) << c.name;
    EXPECT_EQ(f.change_type, c.want_type) << c.name;
    EXPECT_EQ(f.before, c.want_before) << c.name;
    EXPECT_EQ(f.after, c.want_type == "deleted" ? "" : c.proposal.content) << c.name;
    EXPECT_EQ(f.diff, UnifiedDiff(f.before, f.after)) << c.name;
    EXPECT_EQ(Raw(id).size(), 1u) << c.name;
  }
  EXPECT_FALSE(Exists("new")) << "recording never touches the workspace";
  EXPECT_FALSE(Exists(".quendal/notes.md"));
}

TEST_F(StoreTest, FileFormat) {
  tmp_.Write("same.txt", "same\n");
  PendingChangeSet set =
      Record("s1", {{"same.txt", "same\n", "modified"}, {"new.txt", "x\ny", "created"}});
  std::string text = ChangesFile("s1");
  EXPECT_TRUE(text.starts_with("[\n  {\n    \"id\": ")) << text;
  EXPECT_TRUE(text.ends_with("]\n"));
  Json j = ChangesJson("s1");
  ASSERT_TRUE(j.is_array());
  ASSERT_EQ(j.size(), 1u);
  std::vector<std::string> keys;
  for (auto it = j[0].begin(); it != j[0].end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "sessionId", "createdAt", "status", "files"}));
  EXPECT_TRUE(core::IsUUIDv4(j[0]["id"].get<std::string>()));
  EXPECT_EQ(j[0]["sessionId"], "s1");
  EXPECT_EQ(j[0]["status"], "pending");
  EXPECT_TRUE(core::ParseRFC3339(j[0]["createdAt"].get<std::string>()));
  // Unchanged content: no diff key. New file: no before key, all "+ " lines.
  EXPECT_EQ(j[0]["files"][0], Json::parse(R"({"path":"same.txt","changeType":"modified",
                                              "before":"same\n","after":"same\n"})"));
  EXPECT_EQ(j[0]["files"][1], Json::parse(R"({"path":"new.txt","changeType":"created",
                                              "after":"x\ny","diff":"+ x\n+ y\n"})"));
  struct stat st;
  ASSERT_EQ(::stat(ChangesPath("s1").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  EXPECT_EQ(set.id, j[0]["id"]);
}

TEST_F(StoreTest, MergingIntoThePendingSet) {
  tmp_.Write("a.txt", "a0");
  PendingChangeSet first = Record("s", {{"a.txt", "a1", ""}, {"b.txt", "b1", ""}});
  ASSERT_FALSE(first.id.empty());

  // A re-proposed path moves to the end with the new content; its before is
  // read again.
  tmp_.Write("a.txt", "a-edited");
  PendingChangeSet second = Record("s", {{"a.txt", "a2", ""}});
  EXPECT_EQ(second.id, first.id);
  EXPECT_EQ(second.created_at, first.created_at);
  EXPECT_EQ(Paths(second), (std::vector<std::string>{"b.txt", "a.txt"}));
  EXPECT_EQ(second.files[1].after, "a2");
  EXPECT_EQ(second.files[1].before, "a-edited");

  // A path twice in one batch into an existing set: one entry, last wins.
  PendingChangeSet third = Record("s", {{"c.txt", "c1", ""}, {"c.txt", "c2", ""}});
  EXPECT_EQ(Paths(third), (std::vector<std::string>{"b.txt", "a.txt", "c.txt"}));
  EXPECT_EQ(third.files[2].after, "c2");

  // A batch that takes every file of the only pending set makes a new set.
  PendingChangeSet fourth =
      Record("s", {{"a.txt", "a3", ""}, {"b.txt", "b3", ""}, {"c.txt", "c3", ""}});
  EXPECT_NE(fourth.id, first.id);
  auto raw = Raw("s");
  ASSERT_EQ(raw.size(), 1u);
  EXPECT_EQ(raw[0].id, fourth.id);

  // The same twice into a new set keeps both entries.
  PendingChangeSet fresh = Record("other", {{"d.txt", "d1", ""}, {"d.txt", "d2", ""}});
  EXPECT_EQ(Paths(fresh), (std::vector<std::string>{"d.txt", "d.txt"}));
}

TEST_F(StoreTest, NothingToRecordWritesNothing) {
  EXPECT_TRUE(Record("s", {}).empty());
  EXPECT_TRUE(Record("s", {{"dir/", "", ""}, {"../x.txt", "x", ""}}).empty());
  auto parsed = store_.RecordFromProposals(ctx_, "s", "no proposals here");
  ASSERT_TRUE(parsed);
  EXPECT_TRUE(parsed->empty());
  EXPECT_FALSE(core::PathExists(core::DirName(ChangesPath("s"))));

  auto list = store_.List(ctx_, "s");
  ASSERT_TRUE(list);
  EXPECT_TRUE(list->empty());
  auto by_path = store_.PendingByPath(ctx_, "s");
  ASSERT_TRUE(by_path);
  EXPECT_TRUE(by_path->empty());
  EXPECT_FALSE(core::PathExists(ChangesPath("s")));
}

TEST_F(StoreTest, RecordFromProposals) {
  tmp_.Write("docs/notes.md", "old\n");
  auto set = store_.RecordFromProposals(ctx_, "loop",
                                        "Plan done.\n=== FILE: docs/notes.md (modified) ===\n"
                                        "```markdown\nRelease notes\n```\n"
                                        "=== FILE: src/new.go (modified) ===\n```go\npackage "
                                        "src\n```\n=== FILE: .env (created) ===\n```\nK=v\n```");
  ASSERT_TRUE(set) << set.error().message();
  EXPECT_EQ(Paths(*set), (std::vector<std::string>{"docs/notes.md", "src/new.go"}));
  EXPECT_EQ(set->files[0].change_type, "modified");
  EXPECT_EQ(set->files[1].change_type, "created");
  EXPECT_EQ(set->files[1].after, "package src");
  Recorder& recorder = store_;
  auto again = recorder.RecordFromProposals(ctx_, "a/b", "");
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid session id: \"a/b\"");
}

TEST_F(StoreTest, InvalidThreadIDsTouchNothing) {
  // Ids become file names (the thread's folder, its journal in the
  // application folder): one too long for a file name is refused as
  // plainly as a path.
  for (std::string id :
       std::vector<std::string>{"", ".", "..", "a/b", "a..b", "../x", std::string("a\0b", 3),
                                std::string(300, 'x'), std::string(129, 'x')}) {
    std::string want = "invalid session id: " + core::GoQuote(id);
    auto check = [&](const core::Error& e, const char* op) {
      EXPECT_EQ(e.message(), want) << op << " " << core::GoQuote(id);
    };
    check(store_.RecordEdits(ctx_, id, {{"a.txt", "x", ""}}).error(), "RecordEdits");
    check(store_.RecordFromProposals(ctx_, id, "").error(), "RecordFromProposals");
    check(store_.List(ctx_, id).error(), "List");
    check(store_.Get(ctx_, id, "x").error(), "Get");
    check(store_.PendingByPath(ctx_, id).error(), "PendingByPath");
    check(store_.Keep(ctx_, id, "x").error(), "Keep");
    check(store_.Undo(ctx_, id, "x").error(), "Undo");
    check(store_.KeepAll(ctx_, id).error(), "KeepAll");
    check(store_.UndoAll(ctx_, id).error(), "UndoAll");
    check(store_.DiscardAll(ctx_, id).error(), "DiscardAll");
    check(store_.KeepPath(ctx_, id, "").error(), "KeepPath");
    check(store_.DiscardPath(ctx_, id, "a").error(), "DiscardPath");
    check(store_.UndoPath(ctx_, id, "a").error(), "UndoPath");
    check(store_.RestoreInterrupted(ctx_, id, "x", nullptr).error(), "RestoreInterrupted");
  }
  EXPECT_FALSE(core::PathExists(tmp_.Sub(".quendal")));
}

TEST_F(StoreTest, TextThatIsNotUTF8IsRefusedWithNothingRecorded) {
  std::string binary = "GIF89a\xff\xfe\x00\x01";
  tmp_.Write("img.gif", binary);
  tmp_.Write("ok.txt", "ok");
  Record("s", {{"ok.txt", "ok2", ""}});
  std::string before = ChangesFile("s");

  struct Case {
    Proposal proposal;
    std::string error;
  };
  for (const auto& c : std::vector<Case>{
           {{"img.gif", "text now", "modified"},
            "cannot record img.gif: the file on disk is not valid UTF-8 text, so an undo could "
            "not restore its bytes"},
           {{"img.gif", "", "deleted"},
            "cannot record img.gif: the file on disk is not valid UTF-8 text, so an undo could "
            "not restore its bytes"},
           {{"copy.gif", binary, "created"},
            "cannot record copy.gif: the proposed content is not valid UTF-8 text"},
       }) {
    auto got = store_.RecordEdits(ctx_, "s", {{"other.txt", "fine", ""}, c.proposal});
    ASSERT_FALSE(got) << c.proposal.path;
    EXPECT_EQ(got.error().message(), c.error);
    EXPECT_EQ(ChangesFile("s"), before) << "the whole batch is refused";
  }
  EXPECT_EQ(Read("img.gif"), binary);
}

TEST_F(StoreTest, ListMergesPendingSetsAndWritesBack) {
  auto file = [](std::string path, std::string after) {
    PendingFileChange f;
    f.path = std::move(path);
    f.change_type = "created";
    f.after = std::move(after);
    return f;
  };
  auto set = [](std::string id, std::string status, std::vector<PendingFileChange> files) {
    PendingChangeSet s;
    s.id = std::move(id);
    s.session_id = "s";
    s.created_at = "2024-01-0" + std::string(s.id == "P1" ? "1" : "2") + "T00:00:00Z";
    s.status = std::move(status);
    s.files = std::move(files);
    return s;
  };
  WriteSets("s", {set("P1", "pending", {file("x", "x1"), file("y", "y1")}),
                  set("K", "kept", {file("k", "k1")}),
                  set("P2", "pending", {file("y", "y2"), file("z", "z2")})});

  // Get and PendingByPath read the raw list.
  auto p2 = store_.Get(ctx_, "s", "P2");
  ASSERT_TRUE(p2);
  EXPECT_EQ(Paths(*p2), (std::vector<std::string>{"y", "z"}));
  auto by_path = store_.PendingByPath(ctx_, "s");
  ASSERT_TRUE(by_path);
  EXPECT_EQ(by_path->size(), 3u);
  EXPECT_EQ(by_path->at("y").after, "y2");
  EXPECT_EQ(store_.Get(ctx_, "s", "nope").error().message(), "change set not found: nope");

  auto list = store_.List(ctx_, "s");
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "K");
  const auto& merged = (*list)[1];
  EXPECT_EQ(merged.id, "P1");
  EXPECT_EQ(merged.created_at, "2024-01-01T00:00:00Z");
  EXPECT_EQ(merged.status, "pending");
  EXPECT_EQ(Paths(merged), (std::vector<std::string>{"x", "y", "z"}));
  EXPECT_EQ(merged.files[1].after, "y2");
  auto raw = Raw("s");
  ASSERT_EQ(raw.size(), 2u);
  EXPECT_EQ(raw[1].id, "P1");

  // Recording lands in the merged set; a list with one pending set is left
  // as it is.
  std::string text = ChangesFile("s");
  ASSERT_TRUE(store_.List(ctx_, "s"));
  EXPECT_EQ(ChangesFile("s"), text);
}

TEST_F(StoreTest, BrokenChangeFileIsAnErrorAndStaysUntouched) {
  for (std::string content : {"{", "{\"id\":\"x\"}", "[1]", "[{\"files\":{}}]"}) {
    ASSERT_TRUE(core::MkdirAll(core::DirName(ChangesPath("s"))));
    ASSERT_TRUE(core::WriteFileAtomic(ChangesPath("s"), content));
    EXPECT_FALSE(store_.List(ctx_, "s")) << content;
    EXPECT_FALSE(store_.RecordEdits(ctx_, "s", {{"a.txt", "x", ""}})) << content;
    EXPECT_FALSE(store_.DiscardAll(ctx_, "s")) << content;
    EXPECT_EQ(ChangesFile("s"), content);
  }
  // Empty and null read as an empty list.
  for (std::string content : {"", "null"}) {
    ASSERT_TRUE(core::WriteFileAtomic(ChangesPath("s"), content));
    auto list = store_.List(ctx_, "s");
    ASSERT_TRUE(list) << content;
    EXPECT_TRUE(list->empty());
  }
}

}  // namespace
}  // namespace changes
