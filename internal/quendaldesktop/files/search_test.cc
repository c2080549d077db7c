/*
 * Runs search, replace, line capping and the JSON forms against small trees written to temporary
 * folders. The usual path is to write files, put a Browser on the folder, choose the engine with
 * PinEngine or FakeRG, call the browser and compare the reply, often as text from Show. The engine
 * choice lies outside the browser, so the pin or fake must be alive while calls run, and one
 * browser can serve both engines in turn. Several tests lean on a difference between the engines:
 * the own walk reports each hit in a line, rg one hit per line.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <tuple>

#include "internal/quendaldesktop/files/browser.h"
#include "internal/quendaldesktop/files/engine_test_util.h"
#include "internal/quendaldesktop/files/json.h"
#include "internal/quendaldesktop/files/search_internal.h"
#include "internal/quendaldesktop/safepath/beneath.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/testutil/testutil.h"

namespace files {
namespace {

core::ContextPtr Bg() { return core::Context::Background(); }

// The hit text is left out on request: in regex mode rg reports the query
// there, the own walk the matched text.
std::string Show(const SearchResponse& r, bool match_text = true) {
  // Each hit becomes path:line:column:text|preview and a newline, so one string comparison covers
  // order, position and content. The truncated flag, the reason and the scan count are not part of
  // it and need checks of their own.
  std::string s;
  for (const auto& m : r.results) {
    s += m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column) + ":" +
         (match_text ? m.match_text : "") + "|" + m.preview + "\n";
  }
  return s;
}

// Puts the hits in path, line, column order, so that two replies can be compared whatever order
// the engines found them in. The reply is taken by value, so the caller's own keeps its order.
SearchResponse Sorted(SearchResponse r) {
  std::sort(r.results.begin(), r.results.end(), [](const SearchMatch& a, const SearchMatch& b) {
    return std::tie(a.path, a.line, a.column) < std::tie(b.path, b.line, b.column);
  });
  return r;
}

// The other fields keep their defaults: a literal search that ignores case, starts at the
// workspace root and stops at 200 results.
SearchRequest Query(std::string q) {
  SearchRequest r;
  r.query = std::move(q);
  return r;
}

// A tree where both engines must agree: at most one hit per line, no file
// above the size limit.
void WriteFixture(const testutil::TempDir& ws) {
  // With case ignored this file gives two hits. The capital H in its last line is the one match in
  // the tree for the case-sensitive "Hello".
  ws.Write("src/main.go",
           "package main\n\nfunc main() {\n\tprintln(\"hello\")\n}\n// Hello again\n");
  // An underscore is a word character and a hyphen is not, so under whole_word the first line is
  // no hit and the second is.
  ws.Write("src/util/strings.go", "// hello_world is not a whole word\nvar x = \"hello-there\"\n");
  ws.Write("src/node_modules/dep/index.js", "hello from a nested dependency\n");
  ws.Write("docs/readme.md", "# HELLO\n\néhello accented\nnothing here\n");
  ws.Write("docs/crlf.txt", "hello windows\r\nsecond line\r\n");
  ws.Write("node_modules/pkg/index.js", "hello from node_modules\n");
  ws.Write("dist/out.js", "hello from dist\n");
  ws.Write("dist/node_modules/x.js", "hello below dist\n");
  ws.Write("dist/sub/deeper.js", "hello deeper in dist\n");
  ws.Write(".hidden/conf.txt", "hello hidden\n");
  ws.Write(".git/config", "hello from git\n");
  // Splitting at colons would cut this path in two, and the text has colons as well. The hit
  // follows the seven characters of "colon: ", so it starts at column 8.
  ws.Write("weird:name.txt", "colon: hello: in the text\n");
  ws.Write("config/Prod.pem", "hello key\n");
  ws.Write("tools/build", "hello from a file named build\n");
  // The length is given because a string built from the bare literal would end at the NUL: 5 + 1 +
  // 6 + 1 makes 13 bytes.
  ws.Write("bin.dat", std::string("hello\0binary\n", 13));
  ws.Write("logs/app.log", "hello log\n");
  ws.Write("ignored.txt", "hello ignored\n");
  // The last line is itself a hit, as the file is searched like other text. The two patterns take
  // out logs/app.log and ignored.txt when use_ignore_files is set.
  ws.Write(".gitignore", "*.log\n/ignored.txt\n# hello comment\n");
  // 300 characters and a space come before the hit, so it starts at column 302, beyond the 240
  // characters that a preview keeps.
  ws.Write("long.txt", std::string(300, 'x') + " hello\n");
  EXPECT_EQ(symlink("src", ws.Sub("link-to-src").c_str()), 0);
}

// Equality of the two replies is the real check; min_hits is a lower bound that keeps two empty
// replies from passing as agreement. For "regex anchored" the five lines are in docs/crlf.txt,
// .hidden/conf.txt, tools/build, logs/app.log and ignored.txt.
TEST(Search, BothEnginesGiveTheSameResults) {
  if (!HaveRG()) GTEST_SKIP() << "rg is not installed";
  testutil::TempDir ws;
  WriteFixture(ws);
  Browser b(ws.path());
  struct Case {
    std::string name;
    SearchRequest req;
    int min_hits;
  };
  auto q = [](std::string query, auto&& edit) {
    SearchRequest r = Query(std::move(query));
    edit(r);
    return r;
  };
  // A start that is missing or is a symlink gives an empty reply, not an error. A search from the
  // root skips dist, yet one that starts in dist does search it.
  std::vector<Case> cases = {
      {"literal ci", Query("hello"), 12},
      {"literal cs", q("Hello", [](SearchRequest& r) { r.case_sensitive = true; }), 1},
      {"whole word", q("hello", [](SearchRequest& r) { r.whole_word = true; }), 10},
      {"regex", q("hel+o\\b", [](SearchRequest& r) { r.use_regex = true; }), 10},
      {"regex anchored", q("^hello", [](SearchRequest& r) { r.use_regex = true; }), 5},
      {"include", q("hello", [](SearchRequest& r) { r.include = "*.{go,md}"; }), 3},
      {"exclude", q("hello", [](SearchRequest& r) { r.exclude = "docs/**, *.txt"; }), 5},
      {"start folder", q("hello", [](SearchRequest& r) { r.path = "src"; }), 3},
      {"start named dist", q("hello", [](SearchRequest& r) { r.path = "dist"; }), 2},
      {"start file", q("hello", [](SearchRequest& r) { r.path = "src/main.go"; }), 2},
      {"start missing", q("hello", [](SearchRequest& r) { r.path = "nope"; }), 0},
      {"start link", q("hello", [](SearchRequest& r) { r.path = "link-to-src"; }), 0},
      {"ignore files", q("hello", [](SearchRequest& r) { r.use_ignore_files = true; }), 10},
      {"no hits", Query("zzzz-not-there"), 0},
  };
  for (const auto& c : cases) {
    SearchResponse own, rg;
    {
      PinEngine pin(Engine::kOwnWalk);
      auto r = b.Search(Bg(), c.req);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      own = Sorted(*r);
    }
    {
      PinEngine pin(Engine::kRG);
      auto r = b.Search(Bg(), c.req);
      ASSERT_TRUE(r) << c.name << ": " << r.error().message();
      rg = Sorted(*r);
    }
    EXPECT_EQ(Show(own, !c.req.use_regex), Show(rg, !c.req.use_regex)) << c.name;
    EXPECT_GE(own.results.size(), static_cast<size_t>(c.min_hits)) << c.name << "\n" << Show(own);
    // The tree holds far fewer hits than the default cap of 200, so neither engine has a reason to
    // cut its reply.
    EXPECT_FALSE(own.truncated) << c.name;
    EXPECT_FALSE(rg.truncated) << c.name;
    // The comparison above would also hold if both engines passed over the .gitignore; these
    // checks show that its patterns took effect.
    if (c.req.use_ignore_files) {
      EXPECT_EQ(Show(own).find("ignored.txt"), std::string::npos);
      EXPECT_EQ(Show(own).find("app.log"), std::string::npos);
    }
  }
}

TEST(Search, WalkSkipsWhatItMust) {
  testutil::TempDir ws;
  WriteFixture(ws);
  Browser b(ws.path());
  PinEngine pin(Engine::kOwnWalk);
  auto r = b.Search(Bg(), Query("hello"));
  ASSERT_TRUE(r);
  std::string shown = Show(*r);
  // The slash in ".git/" matters: without it the entry would also match .gitignore, whose hit is
  // expected below.
  for (std::string skipped :
       {"node_modules", ".git/", "Prod.pem", "bin.dat", "link-to-src", "dist/"}) {
    EXPECT_EQ(shown.find(skipped), std::string::npos) << skipped << "\n" << shown;
  }
  // The last entry runs up to the newline, which shows that the carriage return of a CRLF line is
  // gone from the preview.
  for (std::string found :
       {".hidden/conf.txt:1:1:hello", "weird:name.txt:1:8:hello", "tools/build:1:1:hello",
        "docs/readme.md:3:2:hello", "docs/crlf.txt:1:1:hello|hello windows\n"}) {
    EXPECT_NE(shown.find(found), std::string::npos) << found << "\n" << shown;
  }
  // Walk order: byte order of names, files and folders mixed.
  ASSERT_GE(r->results.size(), 2u);
  EXPECT_EQ(r->results[0].path, ".gitignore");
  EXPECT_EQ(r->results[1].path, ".hidden/conf.txt");
  // The NUL file counts as scanned although it gives no hits.
  EXPECT_GT(r->files_scanned, 10);
  // A 300-character line previews as 240 characters and an ellipsis.
  auto lng = std::find_if(r->results.begin(), r->results.end(),
                          [](const SearchMatch& m) { return m.path == "long.txt"; });
  ASSERT_NE(lng, r->results.end());
  EXPECT_EQ(lng->preview, std::string(240, 'x') + "…");
  EXPECT_EQ(lng->column, 302);
}

TEST(Search, ScopeLimits) {
  testutil::TempDir ws;
  // Zero and negative limits mean the default of 200 and larger ones are held to 1000, so 5000
  // becomes 1000 while 5 stays. The one-character query passes because searchScope does not apply
  // the minimum length that Search asks for.
  struct Case {
    int max_results, cap;
  } cases[] = {{0, 200}, {-3, 200}, {5, 5}, {1000, 1000}, {5000, 1000}};
  for (const auto& c : cases) {
    SearchRequest r = Query("x");
    r.max_results = c.max_results;
    auto s = searchScope(ws.path(), r);
    ASSERT_TRUE(s);
    EXPECT_EQ(s->cap, c.cap) << c.max_results;
  }
  SearchRequest esc = Query("x");
  esc.path = "../up";
  auto s = searchScope(ws.path(), esc);
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "path escapes the workspace: \"../up\"");
}

TEST(Search, ValidationComesFirst) {
  testutil::TempDir ws;
  Browser b(ws.path());
  // A bad request has to fail with the same message under either engine. "(a" has two characters,
  // so it gets past the length check and fails on its unclosed group.
  for (Engine e : {Engine::kOwnWalk, Engine::kRG}) {
    if (e == Engine::kRG && !HaveRG()) continue;
    PinEngine pin(e);
    struct Case {
      SearchRequest req;
      std::string err;
    } cases[] = {
        {Query(""), "query is required"},
        {Query("a"), "Enter at least 2 characters to search."},
        {[] {
           SearchRequest r = Query("(a");
           r.use_regex = true;
           return r;
         }(),
         "invalid regex: "},
        {[] {
           SearchRequest r = Query("ab");
           r.path = "../x";
           return r;
         }(),
         "path escapes the workspace: \"../x\""},
    };
    for (const auto& c : cases) {
      auto r = b.Search(Bg(), c.req);
      ASSERT_FALSE(r) << EngineName(e) << " " << c.req.query;
      // Comparing the start is enough, since the table holds just the fixed beginning of the regex
      // message and not the detail after it.
      EXPECT_TRUE(r.error().message().starts_with(c.err)) << r.error().message();
    }
  }
}

TEST(Search, OwnWalkCapsAndLimits) {
  testutil::TempDir ws;
  ws.Write("a.txt", "hit one\nhit two\n");
  ws.Write("b.txt", "hit three\n");
  ws.Write("c.txt", "nothing\n");
  ws.Write("d.txt", "hit four\n");
  // The text after the y's is 4 bytes long, so this file has 1048577 bytes, one more than 1 MiB,
  // and edge.txt has exactly 1 MiB.
  ws.Write("big.txt", std::string(1048577 - 4, 'y') + "hit\n");
  ws.Write("edge.txt", std::string(1048576 - 4, 'y') + "hit\n");
  PinEngine pin(Engine::kOwnWalk);
  {
    Browser b(ws.path());
    SearchRequest r = Query("hit");
    r.max_results = 2;
    auto res = b.Search(Bg(), r);
    ASSERT_TRUE(res);
    // The two lines of a.txt use up both results, so the hit in b.txt is not reported.
    EXPECT_EQ(Show(*res), "a.txt:1:1:hit|hit one\na.txt:2:1:hit|hit two\n");
    EXPECT_TRUE(res->truncated);
    EXPECT_EQ(res->reason, "result limit reached");
    EXPECT_NE(jsonutil::Marshal(ToJson(*res))
                  .find(R"("truncated":true,"reason":"result limit reached"})"),
              std::string::npos);
  }
  {
    // A file above 1 MiB is neither read nor counted; one of exactly 1 MiB is.
    Browser b(ws.path());
    auto res = b.Search(Bg(), Query("hit"));
    ASSERT_TRUE(res);
    // The five are a, b, c, d and edge; c.txt counts without having a hit. a.txt gives two hits
    // and b, d and edge one each, which puts edge.txt last, at index 4.
    EXPECT_EQ(res->files_scanned, 5);
    EXPECT_EQ(res->results.size(), 5u);
    EXPECT_EQ(res->results[4].path, "edge.txt");
    EXPECT_FALSE(res->truncated);
  }
  {
    Limits l;
    // The walk meets a, b, big, c, d, and big.txt is not counted for its size. So d.txt is the
    // fourth counted file: it trips the limit, stays in the count and is not searched.
    l.walk_max_files = 3;
    Browser b(ws.path(), l);
    auto res = b.Search(Bg(), Query("hit"));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->truncated);
    EXPECT_EQ(res->reason, "file scan limit reached");
    EXPECT_EQ(res->files_scanned, 4);
    EXPECT_EQ(Show(*res).find("d.txt"), std::string::npos);
  }
  {
    Limits l;
    // A negative timeout puts the deadline in the past, so the walk is late from the start however
    // fast the machine is.
    l.walk_timeout = std::chrono::milliseconds(-1);
    Browser b(ws.path(), l);
    auto res = b.Search(Bg(), Query("hit"));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->truncated);
    EXPECT_EQ(res->reason, "search timed out");
    // The same walk timeout bounds a replacement, which words the reason in its own way. Running
    // out of time is again a reply with a reason and not an error.
    auto rep = b.PreviewReplaceAll(Bg(), ReplaceRequest{Query("hit"), "x", false});
    ASSERT_TRUE(rep);
    EXPECT_EQ(rep->counts.reason, "replace timed out");
  }
  {
    // A cancelled context stops the walk like its deadline.
    Browser b(ws.path());
    auto [ctx, cancel] = core::WithCancel(Bg());
    cancel();
    // The call itself still succeeds; the caller learns of the cancelling from the truncated flag.
    auto res = b.Search(ctx, Query("hit"));
    ASSERT_TRUE(res);
    EXPECT_TRUE(res->truncated);
  }
}

TEST(Search, OwnWalkWithManyFilesKeepsWalkOrder) {
  testutil::TempDir ws;
  for (int i = 0; i < 300; ++i) {
    // Numbers are padded with zeros so that byte order of the paths equals walk order; without
    // padding d10 would sort before d2 and the is_sorted check would mean something else.
    ws.Write(fmt::format("d{:02}/f{:03}.txt", i % 17, i), fmt::format("x\nneedle {}\n", i));
  }
  PinEngine pin(Engine::kOwnWalk);
  Limits l;
  // With several workers files can be finished out of order, so the results have to be put back in
  // walk order before they are returned.
  l.workers = 4;
  Browser b(ws.path(), l);
  SearchRequest r = Query("needle");
  r.max_results = 1000;
  auto res = b.Search(Bg(), r);
  ASSERT_TRUE(res);
  ASSERT_EQ(res->results.size(), 300u);
  EXPECT_EQ(res->files_scanned, 300);
  EXPECT_TRUE(
      std::is_sorted(res->results.begin(), res->results.end(),
                     [](const SearchMatch& a, const SearchMatch& c) { return a.path < c.path; }));
  // A smaller cap must give the beginning of the full reply, not whichever seven hits came first.
  // Folder d00 holds the multiples of 17, so these are f000, f017, f034 and so on up to f102.
  r.max_results = 7;
  auto capped = b.Search(Bg(), r);
  ASSERT_TRUE(capped);
  ASSERT_EQ(capped->results.size(), 7u);
  for (size_t i = 0; i < 7; ++i) EXPECT_EQ(capped->results[i].path, res->results[i].path);
}

// Calls share nothing but the immutable browser: any number may run at once.
TEST(Search, ConcurrentCallsAgree) {
  testutil::TempDir ws;
  for (int i = 0; i < 200; ++i) {
    // Case is ignored, so both lines match and the 200 files hold 400 hits.
    ws.Write(fmt::format("d{}/f{:03}.txt", i % 7, i), fmt::format("needle {}\nNeedle again\n", i));
  }
  PinEngine pin(Engine::kOwnWalk);
  Limits l;
  l.workers = 3;
  Browser b(ws.path(), l);
  SearchRequest r = Query("needle");
  r.max_results = 300;  // stops inside the walk
  auto base = b.Search(Bg(), r);
  ASSERT_TRUE(base);
  ASSERT_EQ(base->results.size(), 300u);
  std::vector<std::string> got(6);
  {
    // The threads are joined when this block ends, before got is read below. Each thread writes
    // just its own slot, so no lock is needed.
    std::vector<std::jthread> threads;
    for (size_t t = 0; t < got.size(); ++t) {
      threads.emplace_back([&, t] {
        for (int k = 0; k < 5; ++k) {
          auto res = b.Search(Bg(), r);
          auto rep = b.PreviewReplaceAll(Bg(), ReplaceRequest{r, "pin", true});
          // 400 is expected although the request has a cap of 300: max_results limits the hits of
          // a search, not the replacements.
          if (!res || !rep || rep->counts.replacements != 400) return;
          got[t] = Show(*res);
        }
      });
    }
  }
  for (const auto& g : got) EXPECT_EQ(g, Show(*base));
}

TEST(Search, RGEngineSpecifics) {
  if (!HaveRG()) GTEST_SKIP() << "rg is not installed";
  testutil::TempDir ws;
  ws.Write("twice.txt", "foo and foo\n");
  // Both the file name and the query "-x" begin with a dash, so they work only if rg is not led to
  // read them as options.
  ws.Write("-dash.txt", "-x marks\n");
  ws.Write("multi.txt", "foo\nfoo\nfoo\n");
  Browser b(ws.path());
  PinEngine pin(Engine::kRG);
  auto twice = b.Search(Bg(), [] {
    SearchRequest r = Query("foo");
    r.path = "twice.txt";
    return r;
  }());
  ASSERT_TRUE(twice);
  EXPECT_EQ(Show(*twice), "twice.txt:1:1:foo|foo and foo\n");  // one hit per line
  EXPECT_EQ(twice->files_scanned, 1);

  auto dash = b.Search(Bg(), Query("-x"));
  ASSERT_TRUE(dash);
  EXPECT_EQ(Show(*dash), "-dash.txt:1:1:-x|-x marks\n");

  auto none = b.Search(Bg(), Query("not-in-any-file"));
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->results.empty());
  // The folder holds three files, yet the count is 0: under rg a file without a hit adds nothing
  // to it, unlike in the own walk.
  EXPECT_EQ(none->files_scanned, 0);
  EXPECT_EQ(jsonutil::Marshal(ToJson(*none)), R"({"results":[],"filesScanned":0})");

  SearchRequest capped = Query("foo");
  capped.max_results = 2;
  auto c = b.Search(Bg(), capped);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->results.size(), 2u);
  EXPECT_TRUE(c->truncated);
  EXPECT_EQ(c->reason, "result limit reached");

  SearchRequest re = Query("f.o");
  re.use_regex = true;
  re.path = "twice.txt";
  auto rr = b.Search(Bg(), re);
  ASSERT_TRUE(rr);
  ASSERT_EQ(rr->results.size(), 1u);
  EXPECT_EQ(rr->results[0].match_text, "f.o");  // the query in regex mode
}

// twice.txt has two hits in one line, which tells the engines apart: two results come from the own
// walk, as rg would give one.
TEST(Search, RGFailuresFallBackToTheOwnWalk) {
  testutil::TempDir ws;
  ws.Write("twice.txt", "foo and foo\n");
  // In the third script \000 is the NUL after the path and the 1 behind it is the line number;
  // %070000d then pads the text to 70000 digits. The script exits with 0, so the length of the
  // line alone makes the answer unusable.
  struct Case {
    std::string name, body;
  } cases[] = {
      {"exit 2", "exit 2"},
      {"killed", "kill -9 $$"},
      {"over-long line", "printf 'twice.txt\\0001:1:%070000d\\n' 0; exit 0"},
      {"garbage lines only are an answer", ""},
  };
  Browser b(ws.path());
  for (const auto& c : cases) {
    // The fake is replaced in each round while the browser stays, which works because rg is looked
    // up at every call.
    FakeRG fake(c.body);
    auto r = b.Search(Bg(), Query("foo"));
    ASSERT_TRUE(r) << c.name;
    if (c.body.empty()) {
      EXPECT_TRUE(r->results.empty()) << c.name;  // exit 0 with no output: rg's answer stands
    } else {
      EXPECT_EQ(r->results.size(), 2u) << c.name << ": the own walk reports both hits";
    }
  }
}

// rg's answer is taken as its lines come: once the results reach the cap
// the reply holds the first of them in rg's order with truncated set, and
// rg is stopped with its whole group, however much more it would print or
// however long it would run. Output that ends below the cap is the whole
// answer, not truncated.
TEST(Search, RGAnswerStopsAtTheCap) {
  testutil::TempDir ws;
  ws.Write("unrelated.txt", "nothing here\n");  // the own walk would answer nothing
  // A duration that depends on the process id marks the sleeps of this run, so the cleanup below
  // does not hit those of another test process.
  const std::string secs = std::to_string(950000 + ::getpid() % 10000);
  // A job in rg's group that holds its output, then rg's lines (path, NUL,
  // line:column:text). PATH holds only the fake rg.
  const std::string sleep = "/bin/sleep " + secs;
  // The background job inherits the script's output and keeps the pipe open after the script has
  // ended, so end of file cannot be what ends the search. The lines come in the order e, b, d,
  // which a reply sorted by path would not match.
  const std::string lines =
      sleep + " &\n" + testutil::RecordLastJob("${0%/*}/job") + "\n" +
      "printf 'e.txt\\0003:4:a hit e\\nb.txt\\0001:1:hit b\\nd.txt\\0007:1:hit d\\n'\n";
  struct Case {
    std::string name, tail;
    std::string want;
    bool truncated;
  } cases[] = {
      // More to come and rg still running.
      {"stops at the cap",
       "printf 'a.txt\\0001:1:hit a\\nc.txt\\0001:1:hit c\\n'\nexec " + sleep + "\n",
       "e.txt:3:4|a hit e\nb.txt:1:1|hit b\n", true},
      // rg ends below the cap, its job still holding the output.
      {"everything fit", "exit 0\n", "e.txt:3:4|a hit e\nb.txt:1:1|hit b\nd.txt:7:1|hit d\n",
       false},
  };
  Limits l;
  l.rg_search_timeout = std::chrono::minutes(10);  // only a hang reaches it
  Browser b(ws.path(), l);
  for (const auto& c : cases) {
    FakeRG fake(lines + c.tail);
    SearchRequest r = Query("hit");
    // The script prints three hits before its tail: a cap of 2 is reached within them, a cap of 4
    // is still open when rg ends.
    r.max_results = c.truncated ? 2 : 4;
    std::optional<core::Result<SearchResponse>> got;
    std::atomic<bool> done{false};
    // The search has its own thread so that a hang shows up as a failed check. While it runs just
    // done is read here; got is read after the join.
    std::jthread run([&] {
      got = b.Search(Bg(), r);
      done = true;
    });
    const bool finished = testutil::Eventually([&] { return done.load(); });
    EXPECT_TRUE(finished) << c.name << ": the search waited for rg to end";
    // The group is checked in the capped case, where the search itself has to stop an rg that is
    // still running.
    if (finished && c.truncated) {
      const testutil::KnownProcess job = testutil::KnownIn(fake.Sub("job"));
      ASSERT_GT(job.start, 0u) << c.name;
      EXPECT_TRUE(testutil::Eventually([&] { return !testutil::ProcessAlive(job); }))
          << c.name << ": rg's group outlived the search";
    }
    // This has to come before the join: if the search is stuck on a sleeping process, ending that
    // process lets the thread finish instead of holding the test until the rg timeout.
    for (pid_t p : testutil::ProcessesRunning({"/bin/sleep", secs})) ::kill(p, SIGKILL);
    run.join();
    ASSERT_TRUE(*got) << c.name;
    const SearchResponse& res = **got;
    std::string shown;
    for (const auto& m : res.results) {
      shown += m.path + ":" + std::to_string(m.line) + ":" + std::to_string(m.column) + "|" +
               m.preview + "\n";
    }
    EXPECT_EQ(shown, c.want) << c.name;
    EXPECT_EQ(res.truncated, c.truncated) << c.name;
    EXPECT_EQ(res.reason, c.truncated ? "result limit reached" : "") << c.name;
    // Each hit lies in a file of its own, so the number of files equals the number of results.
    EXPECT_EQ(res.files_scanned, static_cast<int>(res.results.size())) << c.name;
  }
}

TEST(Search, RGArgumentsKeepValuesValues) {
  testutil::TempDir ws;
  ws.Write("src/a.txt", "x");
  // The script writes its arguments, one per line, to a file in its own folder. Its exit status 1
  // is how rg says that nothing matched, so the reply is empty.
  FakeRG fake("for a in \"$@\"; do printf '%s\\n' \"$a\"; done > \"${0%/*}/args\"; exit 1");
  Browser b(ws.path());
  // "--files" is an rg option too, and "-rf" below looks like one. Each must arrive joined to its
  // flag, as --regexp=--files and --glob=!-rf.
  SearchRequest r = Query("--files");
  r.path = "src";
  r.include = "*.{go,ts}";
  r.exclude = "-rf";
  r.whole_word = true;
  auto res = b.Search(Bg(), r);
  ASSERT_TRUE(res);
  EXPECT_TRUE(res->results.empty());
  auto args = core::Split(testutil::ReadFileOrEmpty(fake.Sub("args")), "\n");
  auto has = [&](const std::string& a) {
    return std::find(args.begin(), args.end(), a) != args.end();
  };
  // Whole arguments are compared, not parts. The braces of the include are spread into one glob
  // for each ending, and --max-count is the default cap of 200.
  for (std::string a :
       {"--no-config", "--null", "--with-filename", "--regexp=--files", "--fixed-strings",
        "--ignore-case", "--word-regexp", "--no-ignore", "--glob=*.go", "--glob=*.ts",
        "--glob=!node_modules/", "--glob=!-rf", "--max-count=200"}) {
    EXPECT_TRUE(has(a)) << a;
  }
  ASSERT_GE(args.size(), 3u);
  // The last line ends in a newline, so the split leaves an empty entry at the end; "--" and the
  // start path are the two before it.
  EXPECT_EQ(args[args.size() - 3], "--");
  EXPECT_EQ(args[args.size() - 2], "src");
}

TEST(Replace, PreviewEqualsResult) {
  testutil::TempDir ws;
  ws.Write("a.txt", "Foo foo FOO\r\nno match\r\nfoobar\r\n");
  ws.Write("b/c.md", "last line foo");  // no final newline
  ws.Write("b/skip.md", "nothing");
  ws.Write("node_modules/x.js", "foo");
  ws.Write("keys.pem", "foo");
  PinEngine pin(Engine::kOwnWalk);
  Browser b(ws.path());
  // With preserve_case on, each match passes its case to the replacement: Foo gives Bar, foo gives
  // bar, FOO gives BAR. whole_word is off, so foobar counts too, which makes four in a.txt.
  ReplaceRequest req{Query("foo"), "bar", true};
  auto preview = b.PreviewReplaceAll(Bg(), req);
  ASSERT_TRUE(preview);
  // b/skip.md has no match and so no entry; node_modules and keys.pem are left out of a
  // replacement as they are of a search.
  ASSERT_EQ(preview->files.size(), 2u);
  EXPECT_EQ(preview->files[0].path, "a.txt");
  EXPECT_EQ(preview->files[0].content, "Bar bar BAR\r\nno match\r\nbarbar\r\n");
  EXPECT_EQ(preview->files[0].replacements, 4);
  EXPECT_EQ(preview->files[1].content, "last line bar");
  EXPECT_EQ(preview->counts.files_changed, 2);
  EXPECT_EQ(preview->counts.replacements, 5);
  // Nothing was written yet.
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("a.txt")), "Foo foo FOO\r\nno match\r\nfoobar\r\n");

  auto done = b.ReplaceAll(Bg(), req);
  ASSERT_TRUE(done);
  EXPECT_EQ(done->files_changed, 2);
  EXPECT_EQ(done->replacements, 5);
  for (const auto& f : preview->files) {
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub(f.path)), f.content) << f.path;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("node_modules/x.js")), "foo");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("keys.pem")), "foo");
  // The JSON has no splitLinks key when no replaced file had another name.
  EXPECT_EQ(jsonutil::Marshal(ToJson(*done)), R"({"filesChanged":2,"replacements":5})");

  ReplaceRequest whole{Query("foo"), "X", false};
  whole.whole_word = true;
  // The earlier files no longer contain foo where a replacement looks, so this new file is the one
  // entry. foobar stays, since foo is not a whole word in it.
  ws.Write("w.txt", "foobar foo\n");
  auto w = b.PreviewReplaceAll(Bg(), whole);
  ASSERT_TRUE(w);
  ASSERT_EQ(w->files.size(), 1u);
  EXPECT_EQ(w->files[0].content, "foobar X\n");
  auto bad = b.ReplaceAll(Bg(), ReplaceRequest{Query("x"), "y", false});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "Enter at least 2 characters to search.");
}

// Another program's save between the read of a file and the rename of its
// new text is never written over: the replacement stops at that file, names
// it, and leaves it and the files after it as they are.
TEST(Replace, WritesOnlyOverTheVersionItRead) {
  struct Case {
    std::string title;
    std::string writing;  // the file being written when the other program saves
    std::string saved;    // the file it saves
  } cases[] = {
      {"a later file, saved before the replacement reaches it", "a.txt", "b.txt"},
      {"the file itself, while its new text is written", "b.txt", "b.txt"},
  };
  PinEngine pin(Engine::kOwnWalk);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.title);
    testutil::TempDir ws;
    for (const std::string name : {"a", "b", "c"}) ws.Write(name + ".txt", "foo " + name + "\n");
    Browser b(ws.path());
    int saves = 0;
    safepath::testing::SetWrittenHook([&](const std::string& shown) {
      // The path is tested first, so saves goes up just for the file of interest, and the || lets
      // the first such call through and turns later ones away.
      if (shown != ws.Sub(c.writing) || saves++) return;
      // The new text goes to another file that is renamed over the target, as editors save. It
      // contains foo again, so a replacement that went on with the new version would change it.
      ws.Write("swap", "the editor's foo\n");
      ASSERT_EQ(::rename(ws.Sub("swap").c_str(), ws.Sub(c.saved).c_str()), 0);
    });
    auto done = b.ReplaceAll(Bg(), ReplaceRequest{Query("foo"), "bar", false});
    // The hook refers to locals of this round, so it is taken off before the first check that can
    // leave the test.
    safepath::testing::SetWrittenHook(nullptr);
    ASSERT_EQ(saves, 1);
    ASSERT_FALSE(done);
    EXPECT_EQ(done.error().message(),
              c.saved +
                  " was changed by something else since the replacement read it, so it was left "
                  "as it is, and so were the files after it");
    // A stop does not undo earlier work: a.txt keeps its new text although the call as a whole
    // returns an error.
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("a.txt")), "bar a\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("b.txt")), "the editor's foo\n");
    EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("c.txt")), "foo c\n");
  }
}

TEST(SearchJson, RequestsReadGoStyle) {
  // Keys match without regard to case, so "Query" fills query, and the unknown "extra" is ignored.
  auto j = jsonutil::Parse(
      R"({"Query":"q","path":"src","caseSensitive":true,"maxResults":7,"replacement":"r","preserveCase":true,"extra":1})");
  ASSERT_TRUE(j);
  ReplaceRequest r;
  ASSERT_TRUE(FromJson(*j, r));
  EXPECT_EQ(r.query, "q");
  EXPECT_EQ(r.path, "src");
  EXPECT_TRUE(r.case_sensitive);
  EXPECT_EQ(r.max_results, 7);
  EXPECT_EQ(r.replacement, "r");
  EXPECT_TRUE(r.preserve_case);
  // Seen as a SearchRequest, the value is written without replacement and preserveCase. Fields at
  // their default, such as the regex switch, are left out.
  EXPECT_EQ(jsonutil::Marshal(ToJson(static_cast<const SearchRequest&>(r))),
            R"({"query":"q","path":"src","caseSensitive":true,"maxResults":7})");
  EXPECT_EQ(jsonutil::Marshal(ToJson(ReplaceFilePreview{"a", "b", 2})),
            R"({"path":"a","content":"b","replacements":2})");
}

// The limit counts characters, not bytes: 240 times é is 480 bytes and stays whole. In the last
// case the carriage return goes first, then the 241 characters are cut to 240 and the ellipsis is
// added.
TEST(CapLine, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"abc", "abc"},
      {"abc\r\r", "abc"},
      {std::string(240, 'a'), std::string(240, 'a')},
      {std::string(241, 'a'), std::string(240, 'a') + "…"},
      {core::Join(std::vector<std::string>(240, "é"), ""),
       core::Join(std::vector<std::string>(240, "é"), "")},
      {core::Join(std::vector<std::string>(241, "é"), "") + "\r",
       core::Join(std::vector<std::string>(240, "é"), "") + "…"},
  };
  for (const auto& c : cases) EXPECT_EQ(capLine(c.in), c.want) << c.in.size();
}

}  // namespace
}  // namespace files

namespace files {
namespace {

// The editor's save and Replace All write a file whole and rename it in
// place: a file with other names (hard links) gets split from them, and
// each writer says which file had them.
TEST(Search, WritesSayWhenTheySplitAHardLink) {
  testutil::TempDir ws;
  ws.Write("shared.txt", "hit\n");
  ws.Write("alone.txt", "hit\n");
  ASSERT_EQ(::link(ws.Sub("shared.txt").c_str(), ws.Sub("other-name.txt").c_str()), 0);
  Browser b(ws.path());
  SearchRequest q = Query("hit");
  // other-name.txt holds the same hit but is not included, so its unchanged text below shows that
  // the write went to a new file.
  q.include = "shared.txt,alone.txt";
  auto replaced = b.ReplaceAll(Bg(), ReplaceRequest{q, "miss", false});
  ASSERT_TRUE(replaced) << replaced.error().message();
  EXPECT_EQ(replaced->split_links, std::vector<std::string>{"shared.txt"});
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("other-name.txt")), "hit\n");
  EXPECT_TRUE(
      core::Contains(jsonutil::Marshal(ToJson(*replaced)), R"("splitLinks":["shared.txt"])"));

  // The replacement has already split shared.txt from its other name, so a save finds 0 others
  // there, while alone.txt has just gained one.
  ASSERT_EQ(::link(ws.Sub("alone.txt").c_str(), ws.Sub("alone-too.txt").c_str()), 0);
  for (auto [path, want] : {std::pair{"alone.txt", 1}, {"shared.txt", 0}}) {
    // Starting at -1 shows that Write sets the count even when it is 0.
    int others = -1;
    ASSERT_TRUE(b.Write(path, "saved\n", &others));
    EXPECT_EQ(others, want) << path;
  }
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("alone-too.txt")), "miss\n");

  // Both names of one file hold the match: the first write splits them,
  // which is no change of the other's text, so it is replaced too.
  ws.Write("pair-a.txt", "both\n");
  ASSERT_EQ(::link(ws.Sub("pair-a.txt").c_str(), ws.Sub("pair-b.txt").c_str()), 0);
  SearchRequest pair = Query("both");
  pair.include = "pair-*.txt";
  auto both = b.ReplaceAll(Bg(), ReplaceRequest{pair, "each", false});
  ASSERT_TRUE(both) << both.error().message();
  EXPECT_EQ(both->files_changed, 2);
  // The first write leaves the second file with a single name, so by the time that one is written
  // there is no link left to report.
  EXPECT_EQ(both->split_links.size(), 1u);
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("pair-a.txt")), "each\n");
  EXPECT_EQ(testutil::ReadFileOrEmpty(ws.Sub("pair-b.txt")), "each\n");
}

}  // namespace
}  // namespace files
