/*
 * Drives the runner and its helper functions against a temporary workspace and compares exact
 * messages, so a changed wording in the skill code shows up here. The fixture tests share runner_,
 * tmp_, browser_ and store_: they write files with tmp_, run a skill by name, then compare the
 * result and the pending changes. A configurable fake skill is registered beside the real ones to
 * make a chosen hook fail or return chosen output. The argument, number and glob tests need no
 * workspace and call the readers directly with tables of cases.
 */
#include <stdexcept>

#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

using Json = jsonutil::Json;

// A skill whose behaviour each test sets.
struct FakeSkill : Base {
  std::string name = "fake";
  // An empty value equals no phase name, so all four hooks succeed by default.
  std::string fail_phase;  // the hook that fails
  bool throw_in_run = false;
  std::vector<changes::Proposal> proposals;
  std::vector<std::string> notes;
  std::string output;
  // A pointer, because the runner takes ownership of the skill while the test still has to read
  // the count afterwards.
  int* after_end_calls = nullptr;

  // The type is written skills::Meta because the member function of the same name hides it inside
  // the class.
  skills::Meta Meta() const override { return {name, "A test skill.", ""}; }
  core::Status BeforeStart(Env&) override { return FailIf("beforeStart"); }
  core::Status Init(Env&) override { return FailIf("init"); }
  // Fills the environment before it reports failure, so a failing run leaves proposals, notes and
  // output behind and the tests can check that the runner drops them.
  core::Status Run(Env& env) override {
    if (throw_in_run) throw std::runtime_error("boom");
    env.proposals = proposals;
    env.notes = notes;
    env.output = output;
    return FailIf("run");
  }
  core::Status AfterEnd(Env&) override {
    // Counted before the failure check, so a failing AfterEnd still counts as one call.
    if (after_end_calls) ++*after_end_calls;
    return FailIf("afterEnd");
  }
  // The phase names are the same strings that the runner reports in Result::phase, and the message
  // "<phase> failed" is what the cases below expect.
  core::Status FailIf(std::string_view phase) const {
    if (fail_phase == phase) return core::Failf("{} failed", phase);
    return {};
  }
};

TEST_F(SkillsTest, CatalogueFollowsTheFixedOrder) {
  // Every built skill is registered, in the fixed order, and nothing else.
  std::vector<std::string> want;
  // The wanted list takes its order from the catalogue and skips names that are not registered.
  // Comparing against it therefore catches a wrong order or an extra name, while a missing name is
  // caught by the full comparison further down.
  for (std::string_view n : catalogueOrder()) {
    if (std::find(runner_.Names().begin(), runner_.Names().end(), n) != runner_.Names().end()) {
      want.emplace_back(n);
    }
  }
  EXPECT_EQ(runner_.Names(), want);
  ASSERT_EQ(catalogueOrder().size(), 39u);
  // Every row is built.
  EXPECT_EQ(runner_.Names(),
            std::vector<std::string>(catalogueOrder().begin(), catalogueOrder().end()));

  // The text is pinned at its start, at its end and at one place in the middle, where a skill
  // without arguments shows "args: {}" and the next entry follows directly.
  std::string cat = runner_.Catalog();
  EXPECT_TRUE(cat.starts_with(
      "- trim_trailing_whitespace: Remove trailing spaces/tabs from every line (any text "
      "file).\n  args: {\"path\": \"src/\", \"include\": \"**/*\"}\n- ensure_final_newline: "))
      << cat;
  EXPECT_TRUE(cat.ends_with(
      "- rename_extension: Rename files by extension (e.g. .js → .ts) by proposing new files + "
      "deleting old ones. Pending until Keep.\n  args: {\"from\": \".js\", \"to\": \".ts\", "
      "\"path\": \"app/routes/api_v3/controllers\"}"))
      << cat;
  EXPECT_TRUE(core::Contains(
      cat,
      "- git_status_grouped: Git status entries grouped by top-level folder (read-only).\n"
      "  args: {}\n- bulk_search_replace: "))
      << cat;
  // A runner with no skills returns a fixed text, not an empty string.
  EXPECT_EQ(Runner().Catalog(), "(no skills registered)");

  // Each call makes its own instances.
  Runner other = NewRunner();
  EXPECT_EQ(other.Names(), runner_.Names());
}

TEST_F(SkillsTest, ExecuteFindsSkillsByTrimmedNameOnly) {
  // Blanks around the requested name are trimmed before the lookup.
  EXPECT_EQ(Ok(" calc ", {{"expression", "1 + 1"}}), "1 + 1 = 2");

  // The lookup is case-sensitive: "Calc" does not find "calc". The error lists the registered
  // names in runner order, and the result stays blank because no skill was started.
  auto [r, st] = Run("Calc", {{"expression", "1"}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "unknown skill \"Calc\"; available: " + core::Join(runner_.Names(), ", "));
  EXPECT_EQ(r.skill, "");
  EXPECT_EQ(r.message, "");

  // The name is a known one, so the error can come from the null environment alone. The phase
  // stays empty because no hook ran.
  auto [r2, st2] = runner_.Execute(nullptr, "calc");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "skill env is required");
  EXPECT_EQ(r2.phase, "");
}

TEST_F(SkillsTest, RegisteringAKnownNameReplacesTheInstanceInPlace) {
  auto fake = std::make_unique<FakeSkill>();
  // The blanks show that registration trims the name too: the fake takes over the entry of "calc"
  // and does not become a new one.
  fake->name = " calc ";
  fake->output = "replaced";
  runner_.Register(std::move(fake));
  auto blank = std::make_unique<FakeSkill>();
  // A name of blanks alone is not registered, and the count below stays at 39.
  blank->name = "  ";
  runner_.Register(std::move(blank));
  ASSERT_EQ(runner_.Names().size(), 39u);
  // The index counts from 0, so the replaced skill keeps its place as the sixteenth entry and does
  // not move to the end.
  EXPECT_EQ(runner_.Names()[15], "calc");
  EXPECT_EQ(Ok("calc", {}), "replaced");
}

TEST_F(SkillsTest, ExecuteBuildsTheMessageAndRecordsAfterRun) {
  tmp_.Write("same.txt", "same\n");
  // same.txt and mod.txt exist on disk so that a proposal can equal the current content or differ
  // from it.
  tmp_.Write("mod.txt", "old\n");
  const std::string summary3 =
      "Skill \"fake\" finished: 3 file(s) proposed (pending in Changes — user must Keep to apply).";
  struct Case {
    std::string name;
    FakeSkill skill;
    // Passed on to the fixture's Run. False gives an environment without a change store.
    bool edit;
    Result want;
    bool ok;
    // Whether the store holds pending changes after the run.
    bool recorded;
  };
  // Leaves after_end_calls null; the loop below attaches a counter to its own copy of the skill.
  auto fake = [](std::string fail, std::vector<changes::Proposal> props,
                 std::vector<std::string> notes, std::string output) {
    FakeSkill f;
    f.fail_phase = std::move(fail);
    f.proposals = std::move(props);
    f.notes = std::move(notes);
    f.output = std::move(output);
    return f;
  };
  // Neither file exists in the workspace, so both count as changes: 2 files and 2 replacements.
  const std::vector<changes::Proposal> two = {{"a.txt", "a\n", ""}, {"b.txt", "b\n", ""}};
  // Three entries, two of which change the file.
  const std::vector<changes::Proposal> three = {
      {"same.txt", "same\n", ""}, {"mod.txt", "new\n", ""}, {"new.txt", "n\n", ""}};
  // x.txt and new.txt are absent and mod.txt holds "old", so all three entries differ. Files and
  // replacements are both 3, and the message then carries no replacement total, unlike the case
  // with 3 files and 2 replacements.
  const std::vector<changes::Proposal> three_all = {
      {"x.txt", "x\n", ""}, {"mod.txt", "new\n", ""}, {"new.txt", "n\n", ""}};
  // A failing case expects the phase that failed, zero counts and the error text as message, even
  // if proposals or output were already set. In the successful cases files_changed counts the
  // proposals and replacements counts those that were recorded and change a file: for the list
  // with same.txt that gives 3 and 2. Without a store the proposals are still counted, with 0
  // replacements.
  std::vector<Case> cases = {
      {"init failure",
       fake("init", two, {"n"}, "out"),
       true,
       {"fake", "init", 0, 0, "init failed"},
       false,
       false},
      {"before start failure",
       fake("beforeStart", two, {}, ""),
       true,
       {"fake", "beforeStart", 0, 0, "beforeStart failed"},
       false,
       false},
      {"run failure drops proposals",
       fake("run", two, {}, ""),
       true,
       {"fake", "run", 0, 0, "run failed"},
       false,
       false},
      {"after end failure",
       fake("afterEnd", {}, {}, "out"),
       true,
       {"fake", "afterEnd", 0, 0, "afterEnd failed"},
       false,
       false},
      {"proposals without a store are counted",
       fake("", two, {"note one"}, ""),
       false,
       {"fake", "afterEnd", 2, 0,
        "Skill \"fake\" finished: 2 file(s) proposed (pending in Changes — user must Keep to "
        "apply).\nnote one"},
       true,
       false},
      {"output and a note",
       fake("", two, {"note one"}, "  out  "),
       true,
       {"fake", "afterEnd", 2, 2, "out\nnote one"},
       true,
       true},
      {"output and recorded files",
       fake("", three, {}, "out"),
       true,
       {"fake", "afterEnd", 3, 2, "out\n" + summary3 + " 2 replacement(s) total."},
       true,
       true},
      {"every entry differs",
       fake("", three_all, {}, ""),
       true,
       {"fake", "afterEnd", 3, 3, summary3},
       true,
       true},
      {"output alone",
       fake("", {}, {}, "out\n"),
       true,
       {"fake", "afterEnd", 0, 0, "out"},
       true,
       false},
      {"nothing proposed",
       fake("", {}, {"proposed changes in 0 file(s)"}, ""),
       true,
       {"fake", "afterEnd", 0, 0,
        "Skill \"fake\" finished: 0 file(s) proposed (pending in Changes — user must Keep to "
        "apply).\nproposed changes in 0 file(s)\nNo files matched or no changes were needed."},
       true,
       false},
      {"store failure ends in run",
       fake("", {{"bad.txt", "\xff\xfe", ""}}, {}, ""),
       true,
       {"fake", "run", 0, 0, "cannot record bad.txt: the proposed content is not valid UTF-8 text"},
       false,
       false},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Pending changes of the previous case would otherwise make Pending() non-empty for a case
    // that records nothing.
    ASSERT_TRUE(store_->DiscardAll(core::Context::Background(), kThread));
    int after_end = 0;
    // A copy is registered, because c.skill is read again below to work out whether AfterEnd
    // should have run.
    auto skill = std::make_unique<FakeSkill>(c.skill);
    // The counter lives for a single pass. The next pass registers a new skill under the same name
    // before anything runs, so the old pointer is not used again.
    skill->after_end_calls = &after_end;
    runner_.Register(std::move(skill));
    auto [r, st] = Run("fake", {}, c.edit);
    EXPECT_EQ(bool(st), c.ok);
    if (!st) {
      EXPECT_EQ(st.error().message(), c.want.message);
    }
    EXPECT_EQ(r.skill, c.want.skill);
    EXPECT_EQ(r.phase, c.want.phase);
    EXPECT_EQ(r.files_changed, c.want.files_changed);
    EXPECT_EQ(r.replacements, c.want.replacements);
    EXPECT_EQ(r.message, c.want.message);
    // AfterEnd runs once when all before it succeeded, even if it then fails itself. Recording
    // comes between Run and AfterEnd: content that is not UTF-8 ends in phase "run" with zero
    // AfterEnd calls.
    bool after_end_expected = c.ok || c.skill.fail_phase == "afterEnd";
    EXPECT_EQ(after_end, after_end_expected ? 1 : 0);
    EXPECT_EQ(!Pending().empty(), c.recorded);
  }
}

// An exception from a hook does not escape Execute. It becomes a failed status of the running
// phase, with "panic: " before the exception's text.
TEST_F(SkillsTest, AHookThatThrowsFailsItsPhase) {
  auto skill = std::make_unique<FakeSkill>();
  skill->throw_in_run = true;
  runner_.Register(std::move(skill));
  auto [r, st] = Run("fake", {});
  ASSERT_FALSE(st);
  EXPECT_EQ(r.phase, "run");
  EXPECT_EQ(r.message, "panic: boom");
}

TEST(ArgsTest, ArgumentReaders) {
  // One value for each JSON type, plus texts and numbers close to what counts as true. The product
  // for "huge" is 1.5e20, and "u" is the largest unsigned 64-bit number.
  Args a = {{"s", "  text \n"},
            {"t", true},
            {"f", false},
            {"n", 25},
            {"half", 2.5},
            {"big", 1048576.0},
            {"huge", 1.5e7 * 1e13},
            {"tiny", 0.00001},
            {"null", Json()},
            {"list", Json::array({1, "a"})},
            {"yes", "Yes"},
            {"on", " ON "},
            {"one", "1"},
            {"num1", 1},
            {"y", "y"},
            {"neg", -3},
            {"u", 18446744073709551615ull}};
  struct Case {
    std::string key;
    std::string str;
    bool boolean;
  };
  // Texts are trimmed, and null reads like a missing key. Whole numbers such as 1048576.0 print
  // without an exponent, while 1.5e20 and the largest unsigned value print as floating point, the
  // latter rounded. The texts "Yes", "ON" and "1" count as true in any case shown, but the number
  // 1 and the text "y" do not.
  const std::vector<Case> cases = {
      {"s", "text", false},         {"t", "true", true},
      {"f", "false", false},        {"n", "25", false},
      {"half", "2.5", false},       {"big", "1048576", false},
      {"huge", "1.5e+20", false},   {"tiny", "1e-05", false},
      {"null", "", false},          {"missing", "", false},
      {"list", "[1,\"a\"]", false}, {"yes", "Yes", true},
      {"on", "ON", true},           {"one", "1", true},
      {"num1", "1", false},         {"y", "y", false},
      {"neg", "-3", false},         {"u", "1.8446744073709552e+19", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(argString(a, c.key), c.str);
    EXPECT_EQ(argBool(a, c.key), c.boolean);
  }
}

TEST(ArgsTest, IntegerReaders) {
  struct Case {
    std::string in;
    bool ok;
    // Meaningful only if ok is true; the failing rows hold 0 as a filler.
    int64_t loose;  // parseInt
    bool whole_ok;  // parseWholeNumber
  };
  // The loose reader takes the leading digits and stops at the first other character, so "1.5e+07"
  // gives 1 and "12abc" gives 12; the strict one refuses both. A leading blank, a lone sign or a
  // value one past the 64-bit range is an error for both, not a clamped number.
  const std::vector<Case> cases = {
      {"12", true, 12, true},
      {"12abc", true, 12, false},
      {"1.5e+07", true, 1, false},
      {"2.5", true, 2, false},
      {"-3", true, -3, true},
      {"+7", true, 7, true},
      {"abc", false, 0, false},
      {"", false, 0, false},
      {"-", false, 0, false},
      {" 5", false, 0, false},
      {"9223372036854775807", true, INT64_MAX, true},
      {"-9223372036854775808", true, INT64_MIN, true},
      {"9223372036854775808", false, 0, false},
      {"99999999999999999999", false, 0, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = parseInt(c.in);
    // An assertion that stops the test, since the value is read next.
    ASSERT_EQ(bool(v), c.ok);
    if (v) {
      EXPECT_EQ(*v, c.loose);
    }
    // parseInt64 has to accept and refuse the same texts as parseInt.
    EXPECT_EQ(parseInt64(c.in).has_value(), c.ok);
    EXPECT_EQ(parseWholeNumber(c.in).has_value(), c.whole_ok);
  }
}

TEST(ArgsTest, FormatGPrintsTheShortestDecimal) {
  // The digits are the fewest that read back as the same double, hence 0.30000000000000004 for 0.1
  // + 0.2. Plain notation reaches up to 123456 and down to 0.0001 here, while 1e6 and 0.00001
  // switch to an exponent of at least two digits. Positive infinity carries its sign.
  const std::vector<std::pair<double, std::string>> cases = {
      {60, "60"},
      {0.1 + 0.2, "0.30000000000000004"},
      {1.0 / 3, "0.3333333333333333"},
      {1e6, "1e+06"},
      {123456, "123456"},
      {1234567, "1.234567e+06"},
      {0.0001, "0.0001"},
      {0.00001, "1e-05"},
      {-5, "-5"},
      {0, "0"},
      {1e100, "1e+100"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(formatG(v), want) << want;
}

TEST(GlobTest, IncludeLists) {
  struct Case {
    std::string include;
    std::string path;
    bool want;
  };
  // A pattern without a slash is matched against the base name, so "*.md" finds docs/x.md; with a
  // slash it must fit the whole path, and "*" does not cross a folder. Commas separate patterns
  // except inside braces. A blank list matches everything, but " , ," is a list without a usable
  // pattern and matches nothing. An unclosed brace is taken literally, and an unclosed bracket
  // matches nothing.
  const std::vector<Case> cases = {
      {"**/*.{go,json,yml,yaml}", "a/b/c.go", true},
      {"**/*.{go,json,yml,yaml}", "x.json", true},
      {"**/*.{go,json,yml,yaml}", "a/b.txt", false},
      {"**/*", "a/b/c.txt", true},
      {"**/*", "top", true},
      {"*.md", "docs/x.md", true},
      {"*.md", "docs/x.mdx", false},
      {"docs/*.md", "docs/x.md", true},
      {"docs/*.md", "docs/a/x.md", false},
      {"src/**", "src/x", true},
      {"src/**", "src/a/b/c.go", true},
      // Only below the folder: a bare name prefix is not enough.
      {"src/**", "srcfoo/x", false},
      {"src/**", "src", false},
      {"src/**/*.go", "src/a/b.go", true},
      {"src/**/*.go", "lib/a/b.go", false},
      {"a.{js,}", "a.", true},
      {"a{", "a{", true},
      {"[", "[", false},
      {"*.go, *.md", "x.md", true},
      {" , ,", "x.md", false},
      {"", "anything", true},
      {"  ", "anything", true},
      {"{a,b}/*.go, c.txt", "b/x.go", true},
      {"{a,b}/*.go, c.txt", "c.txt", true},
      {"{a,b}/*.go, c.txt", "d/x.go", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(pathMatchesInclude(c.path, c.include), c.want) << c.include << " ~ " << c.path;
  }
}

TEST_F(SkillsTest, ResolveScopePath) {
  // The one file of this name, so the bare "util.go" resolves to it.
  tmp_.Write("pkg/util.go", "package pkg\n");
  tmp_.Write("src/a.go", "a");
  tmp_.Write("src/b.go", "b");
  // Must not show up in the list of files in src that the error message gives.
  tmp_.Write("src/.env", "SECRET=1");
  // Ten files, two more than the sibling list shows.
  for (int i = 0; i < 10; ++i) tmp_.Write("many/f" + std::to_string(i) + ".txt", "x");
  // Two files share a base name, so "dup.txt" is ambiguous and both are offered as candidates.
  tmp_.Write("one/dup.txt", "1");
  tmp_.Write("two/dup.txt", "2");
  tmp_.Mkdir("empty");
  struct Case {
    std::string raw;
    std::string path;
    bool is_file;
    // Empty means the path resolves; "*" means it must fail with any message.
    std::string err;
  };
  // A path that does not exist is looked up by its base name. One hit is taken, several are listed
  // as suggestions, and with none the message lists the files of the named folder. If that folder
  // has nothing to list, as with "empty", the message points to the search tools instead.
  const std::vector<Case> cases = {
      {"", "", false, ""},
      {" . ", "", false, ""},
      {"src/", "src", false, ""},
      {"./src/a.go", "src/a.go", true, ""},
      {"util.go", "pkg/util.go", true, ""},
      {"src/zzz.go", "", false,
       "path \"src/zzz.go\" not found. Files in src:\n- src/a.go\n- src/b.go"},
      {"dup.txt", "", false,
       "path \"dup.txt\" not found. Did you mean one of these?\n- one/dup.txt\n- two/dup.txt"},
      {"nothing.zz", "", false,
       "path \"nothing.zz\" not found and no file named \"nothing.zz\" exists. Use list_files on "
       "\"\" or search_workspace to locate the real path"},
      {"empty/nothing.zz", "", false,
       "path \"empty/nothing.zz\" not found and no file named \"nothing.zz\" exists. Use "
       "list_files on \"empty\" or search_workspace to locate the real path"},
      {"../outside", "", false, "*"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    auto r = resolveScopePath(core::Context::Background(), *browser_, c.raw);
    if (c.err.empty()) {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(r->path, c.path);
      EXPECT_EQ(r->is_file, c.is_file);
    } else {
      ASSERT_FALSE(r);
      if (c.err != "*") {
        EXPECT_EQ(r.error().message(), c.err);
      }
    }
  }
  // The sibling list stops at eight files.
  auto r = resolveScopePath(core::Context::Background(), *browser_, "many/zzz.go");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("path \"many/zzz.go\" not found. Files in many:\n"));
  // One header line and eight files make nine lines.
  EXPECT_EQ(core::Split(r.error().message(), "\n").size(), 9u);
}

TEST_F(SkillsTest, ScopesCollectInWalkOrderUpToMax) {
  tmp_.Write("w/a/1.txt", "x");
  tmp_.Write("w/a/2.txt", "x");
  tmp_.Write("w/b/3.txt", "x");
  tmp_.Write("w/b/4.txt", "x");
  tmp_.Write("w/top.txt", "x");
  // Neither this file nor the node_modules folder may appear in a collected scope.
  tmp_.Write("w/.env", "A=1");
  tmp_.Write("w/node_modules/x.txt", "x");
  struct Case {
    fileScope scope;
    std::vector<std::string> want;
  };
  // Files come folder by folder, and the cut at max keeps the first ones: with 3, w/b/4.txt and
  // w/top.txt are left out. A max of 0 does not mean none, as all five come back. A scope that is
  // a single file ignores the include list, so "*.md" still gives w/top.txt, and an environment
  // file gives an empty list without an error.
  const std::vector<Case> cases = {
      {{"w", false, "", 3}, {"w/a/1.txt", "w/a/2.txt", "w/b/3.txt"}},
      {{"w", false, "", 0}, {"w/a/1.txt", "w/a/2.txt", "w/b/3.txt", "w/b/4.txt", "w/top.txt"}},
      {{"w", false, "w/b/*", 500}, {"w/b/3.txt", "w/b/4.txt"}},
      {{"w/.env", true, "", 500}, {}},
      {{"w/top.txt", true, "*.md", 500}, {"w/top.txt"}},
  };
  for (const auto& c : cases) {
    auto got = c.scope.collect(*browser_);
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, c.want) << c.scope.path << " " << c.scope.include;
  }
  // A folder that does not exist is an error, not an empty list.
  fileScope missing{"nope", false, "", 5};
  EXPECT_FALSE(missing.collect(*browser_));
}

TEST_F(SkillsTest, ScopedTransformsSkipWhatCannotBeReadWhole) {
  // Three bytes over 2 MiB. The trailing blanks would be trimmed if the file were processed, so
  // its absence from the pending changes shows that it was skipped.
  tmp_.Write("t/big.txt", std::string(2 * 1024 * 1024, 'a') + "  \n");
  // The length is passed because the text contains a zero byte, at which a plain literal would
  // end.
  tmp_.Write("t/bin.txt", std::string("a \0b", 4));
  tmp_.Write("t/small.txt", "a  \n");
  // A "max" that is not a number does not fail the skill.
  std::string msg = Ok("trim_trailing_whitespace", {{"path", "t"}, {"max", "abc"}});
  EXPECT_EQ(Pending(), (std::map<std::string, std::pair<std::string, std::string>>{
                           {"t/small.txt", {"modified", "a\n"}}}));
  EXPECT_TRUE(msg.ends_with("\nproposed changes in 1 file(s)")) << msg;
}

TEST_F(SkillsTest, EditSkillsRequireAStoreAndAThread) {
  struct Case {
    bool files;
    bool changes;
    std::string session;
    std::string err;
  };
  // Each case takes one requirement out of an otherwise complete environment. A session id of
  // blanks counts as missing.
  const std::vector<Case> cases = {
      {false, true, "t", "no workspace open"},
      {true, false, "t", "change store unavailable"},
      {true, true, "  ", "session id required for proposals"},
  };
  for (const auto& c : cases) {
    Env env = MakeEnv({}, true);
    if (!c.files) env.files.reset();
    if (!c.changes) env.changes.reset();
    env.session_id = c.session;
    auto [r, st] = runner_.Execute(&env, "strip_bom");
    ASSERT_FALSE(st);
    // The check belongs to BeforeStart, so the skill stops before its arguments are parsed or a
    // file is read.
    EXPECT_EQ(r.phase, "beforeStart");
    EXPECT_EQ(r.message, c.err);
  }
}

}  // namespace
}  // namespace skills
