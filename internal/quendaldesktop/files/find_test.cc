/*
 * Runs FindFiles on small temporary trees and compares the ranked hits, flattened to one string by
 * Show, with the expected text. Most cases run once per engine against the same expectation, so a
 * difference between rg and the own walk shows up as a failure. The rg pass is skipped where
 * HaveRG finds no binary. Further tests call the scoring directly, check rules of the own walk,
 * and put a fake rg on PATH to exercise the fallback.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/engine_test_util.h"
#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/files/search_internal.h"
#include "internal/shared/testutil/testutil.h"

namespace files {
namespace {

core::ContextPtr Bg() { return core::Context::Background(); }

std::string Show(const std::optional<std::vector<FileMatch>>& r) {
  if (!r) return "<none>";
  std::string s;
  for (const auto& m : *r) s += m.path + (m.path.ends_with(m.name) ? "" : "!name") + " ";
  return s;
}

TEST(ScoreFileMatch, Table) {
  // The scoring does not change case itself, so query and path are both given in lower case.
  struct Case {
    std::string query, path;
    int want;
  } cases[] = {
      {"report.txt", "report.txt", 100},          {"report.txt", "a/report.txt.bak", 80},
      {"report.txt", "old_report.txt", 60},       {"docs/report.txt", "app/docs/report.txt", 50},
      {"app/docs", "app/docs/report.txt", 40},    {"zzz", "app/docs/report.txt", 0},
      {"docs/report.txt", "docs/report.txt", 40},  // a path that is the query has no "/" before it
  };
  for (const auto& c : cases) {
    std::string name = core::BaseName(c.path);
    EXPECT_EQ(scoreFileMatch(c.query, name, c.path), c.want) << c.query << " ~ " << c.path;
  }
}

void WriteFixture(const testutil::TempDir& ws) {
  ws.Write("report.txt", "");
  ws.Write("report.txt.bak", "");
  ws.Write("old_report.txt", "");
  ws.Write("app/docs/report.txt", "");
  ws.Write("B/x.txt", "");
  ws.Write("a/x.txt", "");
  // This file and the one in .git match queries used below, yet no expected result lists them.
  ws.Write("keys/report.pem", "");
  ws.Write(".git/report.txt", "");
  ws.Write("src/Main.go", "");
  ws.Write(".hidden/main.css", "");
  ws.Write("docs/\u00c4rger.txt", "");  // lower case keeps its length in bytes
  // Were the link followed, the query "main" would also list link-src/Main.go.
  EXPECT_EQ(symlink("src", ws.Sub("link-src").c_str()), 0);
}

TEST(FindFiles, BothEnginesRankTheSame) {
  testutil::TempDir ws;
  WriteFixture(ws);
  Browser b(ws.path());
  // Ties show the byte order: "B/x.txt" comes before "a/x.txt" because "B" is 66 and "a" is 97.
  // With "report" and limit 2, three names score 80 and the first two by path remain.
  struct Case {
    std::string query, start;
    int limit;
    std::string want;
  } cases[] = {
      {"report.txt", "", 0, "app/docs/report.txt report.txt report.txt.bak old_report.txt "},
      {"REPORT.TXT", "", 0, "app/docs/report.txt report.txt report.txt.bak old_report.txt "},
      {"docs/report.txt", "", 0, "app/docs/report.txt "},
      {"app/docs", "", 0, "app/docs/report.txt "},
      {"x.txt", "", 0, "B/x.txt a/x.txt "},
      {"report", "", 2, "app/docs/report.txt report.txt "},
      {"main", "", 0, ".hidden/main.css src/Main.go "},
      {"main", "src", 0, "src/Main.go "},
      {"main", "src/Main.go", 0, "src/Main.go "},
      {"main", "link-src", 0, ""},
      {"main", "missing", 0, ""},
      {"pem", "", 0, ""},
      {"\u00e4rger", "", 0, "docs/\u00c4rger.txt "},
      {"GER.TXT", "", 0, "docs/\u00c4rger.txt "},
  };
  for (Engine e : {Engine::kOwnWalk, Engine::kRG}) {
    if (e == Engine::kRG && !HaveRG()) continue;
    // Made anew on each pass, so PATH is restored before the next engine is chosen.
    PinEngine pin(e);
    for (const auto& c : cases) {
      auto r = b.FindFiles(Bg(), c.query, c.limit, c.start);
      ASSERT_TRUE(r) << EngineName(e) << " " << c.query;
      EXPECT_EQ(Show(*r), c.want) << EngineName(e) << " " << c.query << " in " << c.start;
    }
    // Spaces are trimmed to an empty query, which must give no value rather than an empty list.
    auto blank = b.FindFiles(Bg(), "   ", 10, "");
    ASSERT_TRUE(blank);
    EXPECT_FALSE(blank->has_value()) << EngineName(e);
    // A start outside the root is an error, unlike a missing start, which just finds nothing.
    auto esc = b.FindFiles(Bg(), "x", 10, "../x");
    ASSERT_FALSE(esc);
    EXPECT_EQ(esc.error().message(), "path escapes the workspace: \"../x\"");
  }
}

TEST(FindFiles, PathsWhoseLowerCaseChangesLength) {
  testutil::TempDir ws;
  // U+0130 lower-cases to a one-byte "i": byte offsets of the listing and of
  // its lower case differ.
  ws.Write("\u0130z.txt", "");
  // Both names start with "iz" once lowered and score 80, so the path decides: "s" is byte 0x73
  // and U+0130 begins with 0xC4.
  ws.Write("sub/izmir.txt", "");
  ws.Write("other.txt", "");
  Browser b(ws.path());
  for (Engine e : {Engine::kOwnWalk, Engine::kRG}) {
    if (e == Engine::kRG && !HaveRG()) continue;
    PinEngine pin(e);
    auto r = b.FindFiles(Bg(), "iz", 0, "");
    ASSERT_TRUE(r && *r) << EngineName(e);
    EXPECT_EQ(Show(*r), "sub/izmir.txt \u0130z.txt ") << EngineName(e);
  }
}

TEST(FindFiles, LimitsOfResults) {
  testutil::TempDir ws;
  // 210 files exceed the cap of 200, and the zero-padded numbers make byte order equal number
  // order, so f/000.log must come first.
  for (int i = 0; i < 210; ++i) ws.Write(fmt::format("f/{:03}.log", i), "");
  Browser b(ws.path());
  for (Engine e : {Engine::kOwnWalk, Engine::kRG}) {
    if (e == Engine::kRG && !HaveRG()) continue;
    PinEngine pin(e);
    struct Case {
      int limit;
      size_t want;
    } cases[] = {{0, 50}, {-1, 50}, {7, 7}, {500, 200}};
    // 0 and -1 take the default of 50, 7 is used as given, and 500 is cut to 200.
    for (const auto& c : cases) {
      auto r = b.FindFiles(Bg(), ".log", c.limit, "");
      ASSERT_TRUE(r && *r);
      EXPECT_EQ((*r)->size(), c.want) << EngineName(e) << " " << c.limit;
      EXPECT_EQ((**r)[0].path, "f/000.log");
    }
  }
}

TEST(FindFiles, OwnWalkRules) {
  testutil::TempDir base;
  std::string root = base.Mkdir("build");  // the root may bear an ignored name
  base.Write("build/lib/node_modules/pkg/index.js", "");
  base.Write("build/lib/index.js", "");
  for (int i = 0; i < 5; ++i) base.Write(fmt::format("build/many/{}.js", i), "");
  PinEngine pin(Engine::kOwnWalk);
  Browser b(root);
  EXPECT_EQ(Show(*b.FindFiles(Bg(), "index", 0, "")), "lib/index.js ");
  // The ignored name is also checked on the start itself, so asking for the folder outright
  // doesn't open it up.
  EXPECT_EQ(Show(*b.FindFiles(Bg(), "index", 0, "lib/node_modules")), "");
  Limits l;
  l.find_max_files = 3;
  Browser limited(root, l);
  // lib/index.js, many/0.js, many/1.js are looked at; the rest never is.
  EXPECT_EQ(Show(*limited.FindFiles(Bg(), ".js", 0, "")), "lib/index.js many/0.js many/1.js ");
}

TEST(FindFiles, RGFailuresFallBackToTheOwnWalk) {
  testutil::TempDir ws;
  ws.Write("node_modules/dep.js", "");
  ws.Write("dep.txt", "");
  Browser b(ws.path());
  // The "exit 2" body prints a path that would match, so its absence from the result shows that
  // output of a failed run is dropped. The last body prints one line of 70000 digits.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"exit 1", "exit 1"},
      {"exit 2", "printf 'node_modules/dep.js\\n'; exit 2"},
      {"over-long line", "printf '%070000d\\n' 0"},
  };
  for (const auto& c : cases) {
    FakeRG fake(c.body);
    auto r = b.FindFiles(Bg(), "dep", 0, "");
    ASSERT_TRUE(r);
    EXPECT_EQ(Show(*r), "dep.txt ") << c.name;  // the own walk skips node_modules
  }
  // A listing that succeeds is used: "./" is stripped, the blank line is ignored, and
  // node_modules/dep.js stays because the own walk's folder rule is not applied to it.
  FakeRG listing("printf './dep.txt\\n\\nsecret.key\\nnode_modules/dep.js\\n'");
  EXPECT_EQ(Show(*b.FindFiles(Bg(), "dep", 0, "")), "dep.txt node_modules/dep.js ");
}

TEST(FindFiles, Json) {
  EXPECT_EQ(jsonutil::Marshal(ToJson(FileMatch{"a/b.go", "b.go"})),
            R"({"path":"a/b.go","name":"b.go"})");
}

}  // namespace
}  // namespace files
