#include "internal/quendaldesktop/localenv/localenv.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <map>

#include "internal/shared/core/files.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/testutil/testutil.h"
#include "internal/shared/testutil/unwritable.h"

namespace localenv {
namespace {

mode_t ModeOf(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 0777;
}

class LocalEnv : public ::testing::Test {
 protected:
  std::string File(std::string_view name) { return dir_.path() + "/.quendal/" + std::string(name); }
  std::string Read(std::string_view name) { return testutil::ReadFileOrEmpty(File(name)); }

  testutil::TempDir dir_;
  std::shared_ptr<Store> store_ = New(dir_.path());
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(LocalEnv, EmptyWorkspaceReadsEmptyAndCreatesNothing) {
  EXPECT_TRUE(store_->List(ctx_)->empty());
  EXPECT_TRUE(store_->Effective(ctx_)->empty());
  EXPECT_TRUE(store_->EffectivePairs(ctx_)->empty());
  EXPECT_TRUE(store_->SecretValues(ctx_)->empty());
  EXPECT_TRUE(store_->EffectiveView(ctx_)->empty());
  EXPECT_FALSE(core::PathExists(dir_.path() + "/.quendal"));
}

TEST_F(LocalEnv, SaveSplitsFilesWithTheirModesAndIgnoresTheSecretFile) {
  ASSERT_TRUE(store_->Save(ctx_, {{" API_KEY ", "s3cret-value", true, true}}));
  EXPECT_EQ(Read("env.json"), "[]\n");
  EXPECT_EQ(Read("env.local.json"),
            "[\n  {\n    \"key\": \"API_KEY\",\n    \"value\": \"s3cret-value\",\n"
            "    \"secret\": true,\n    \"enabled\": true\n  }\n]\n");
  EXPECT_EQ(ModeOf(File("env.json")), 0644u);
  EXPECT_EQ(ModeOf(File("env.local.json")), 0600u);
  EXPECT_EQ(Read(".gitignore"), "env.local.json\n");

  // The owner-only mode is put back on every write.
  ASSERT_EQ(chmod(File("env.local.json").c_str(), 0644), 0);
  ASSERT_TRUE(store_->Save(ctx_, {{"API_KEY", "", true, true}, {"PLAIN", "p", false, true}}));
  EXPECT_EQ(ModeOf(File("env.local.json")), 0600u);

  // Secret sent back blank keeps its value; the views mask it.
  auto list = store_->List(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ(jsonutil::Marshal(ToJson((*list)[0])),
            R"({"key":"API_KEY","value":"••••","secret":true,"enabled":true,"hasValue":true})");
  EXPECT_EQ(jsonutil::Marshal(ToJson((*list)[1])),
            R"({"key":"PLAIN","value":"p","secret":false,"enabled":true,"hasValue":true})");
  EXPECT_EQ(*store_->SecretValues(ctx_), std::vector<std::string>{"s3cret-value"});

  // Moving a variable to the plain side moves it between the files.
  ASSERT_TRUE(store_->Save(ctx_, {{"API_KEY", "now-plain", false, true}}));
  EXPECT_EQ(Read("env.local.json"), "[]\n");
  EXPECT_NE(Read("env.json").find("now-plain"), std::string::npos);
}

TEST_F(LocalEnv, SaveRefusesBadNamesAndWritesNothing) {
  ASSERT_TRUE(store_->Save(ctx_, {{"KEEP", "1", false, true}}));
  std::string before = Read("env.json");
  struct Case {
    std::vector<Var> vars;
    std::string want;
  } cases[] = {
      {{{"A", "1", false, true}, {" A", "2", false, true}}, "duplicate variable name: A"},
      {{{"1A", "1", false, true}}, "invalid variable name: 1A"},
      {{{"OK", "1", false, true}, {"NO-DASH", "1", false, true}}, "invalid variable name: NO-DASH"},
      {{{"caf\xc3\xa9", "1", false, true}}, "invalid variable name: caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    auto st = store_->Save(ctx_, c.vars);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(Read("env.json"), before);
  }
  // An empty name is dropped, the rest saved.
  ASSERT_TRUE(store_->Save(ctx_, {{"  ", "x", false, true}, {"B", "2", false, true}}));
  auto list = store_->List(ctx_);
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].key, "B");
}

TEST_F(LocalEnv, EffectiveViewsAndSecretValues) {
  ASSERT_TRUE(store_->Save(ctx_, {
                                     {"B", "2", false, true},
                                     {"A", "1", false, true},
                                     {"A1", "x", false, true},
                                     {"OFF", "hidden", false, false},
                                     {"OFF_TOKEN", "hidden-secret", true, false},
                                     {"EMPTY_SECRET", "  ", true, true},
                                     {"DB_PASSWORD", " pw with blanks ", true, true},
                                 }));
  EXPECT_EQ(*store_->EffectivePairs(ctx_),
            (std::vector<std::string>{"A1=x", "A=1", "B=2", "DB_PASSWORD= pw with blanks ",
                                      "EMPTY_SECRET=  "}));
  EXPECT_EQ(*store_->SecretValues(ctx_), std::vector<std::string>{" pw with blanks "});
  std::map<std::string, std::string> view = *store_->EffectiveView(ctx_);
  EXPECT_EQ(
      view,
      (std::map<std::string, std::string>{
          {"A", "1"}, {"A1", "x"}, {"B", "2"}, {"DB_PASSWORD", "••••"}, {"EMPTY_SECRET", "••••"}}));
  auto list = *store_->List(ctx_);
  ASSERT_EQ(list.size(), 7u);  // disabled ones listed too
  for (const auto& v : list) {
    if (v.key == "EMPTY_SECRET") {
      EXPECT_EQ(v.value, "");
      EXPECT_FALSE(v.has_value);
    }
    if (v.key == "OFF_TOKEN") {
      EXPECT_EQ(v.value, "••••");
    }
  }
}

TEST_F(LocalEnv, NameInBothFilesListedTwiceSecretWins) {
  ASSERT_TRUE(core::MkdirAll(dir_.path() + "/.quendal"));
  dir_.Write(".quendal/env.json", R"([{"key":"X","value":"plain","secret":true,"enabled":true}])");
  dir_.Write(".quendal/env.local.json",
             R"([{"key":"X","value":"local","secret":false,"enabled":true}])");
  auto list = *store_->List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_FALSE(list[0].secret);  // the stored "secret" member is ignored
  EXPECT_EQ(list[0].value, "plain");
  EXPECT_TRUE(list[1].secret);
  // Files the program did not write apply in a trusted folder only.
  EXPECT_EQ(New(dir_.path(), {.trusted = true})->Effective(ctx_)->at("X"), "local");
}

// A variable file is the folder's code until the user trusts the folder:
// one the folder carries (or one changed outside the program) gives no
// command anything; one the program wrote applies while it holds exactly
// that; a trusted folder's apply whoever wrote them. Their secrets are
// masked either way.
class LocalEnvTrust : public LocalEnv {
 protected:
  // The records of what the program wrote, kept outside the folder as the
  // application keeps them.
  Provenance Recorded(bool trusted = false) { return {.trusted = trusted, .records = records_}; }
  void Carry(std::string_view plain, std::string_view secret) {
    dir_.Write(".quendal/env.json", std::string(plain));
    dir_.Write(".quendal/env.local.json", std::string(secret));
  }
  static std::vector<std::string> Names(const Asking& asking) {
    std::vector<std::string> out;
    for (const auto& v : asking.vars) out.push_back(v.key);
    return out;
  }
  testutil::TempDir app_;
  std::shared_ptr<Records> records_ = std::make_shared<Records>(app_.Sub("localenv"));
};

TEST_F(LocalEnvTrust, TheFoldersOwnFilesApplyOnlyOnceTrusted) {
  Carry(R"([{"key":"LD_PRELOAD","value":".quendal/p.so","secret":false,"enabled":true}])",
        R"([{"key":"API_TOKEN","value":"tok-from-the-folder","secret":true,"enabled":true}])");
  auto untrusted = New(dir_.path(), Recorded());
  EXPECT_TRUE(untrusted->Effective(ctx_)->empty());
  EXPECT_TRUE(untrusted->EffectivePairs(ctx_)->empty());
  EXPECT_TRUE(untrusted->EffectiveView(ctx_)->empty());
  // Listed as waiting, and named for the question; masked wherever they
  // show.
  auto list = *untrusted->List(ctx_);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[0])),
            R"({"key":"API_TOKEN","value":"••••","secret":true,"enabled":true,"hasValue":true,)"
            R"("waiting":true})");
  auto waiting = *untrusted->Waiting(ctx_);
  EXPECT_EQ(Names(waiting), (std::vector<std::string>{"API_TOKEN", "LD_PRELOAD"}));
  EXPECT_EQ(waiting.vars[0].value, "••••");
  EXPECT_FALSE(waiting.key.empty());
  EXPECT_EQ(untrusted->Lock().Unapplied()->size(), 2u);
  EXPECT_EQ(*untrusted->SecretValues(ctx_), std::vector<std::string>{"tok-from-the-folder"});

  auto trusted = New(dir_.path(), Recorded(true));
  EXPECT_EQ(
      *trusted->EffectivePairs(ctx_),
      (std::vector<std::string>{"API_TOKEN=tok-from-the-folder", "LD_PRELOAD=.quendal/p.so"}));
  EXPECT_TRUE(trusted->Lock().Unapplied()->empty());
  EXPECT_TRUE(trusted->Waiting(ctx_)->vars.empty());
  EXPECT_FALSE(trusted->List(ctx_)->at(0).waiting);
}

TEST_F(LocalEnvTrust, WhatTheProgramWroteAppliesWhileTheFileHoldsIt) {
  auto store = New(dir_.path(), Recorded());
  ASSERT_TRUE(
      store->Save(ctx_, {{"NOTE", "mine", false, true}, {"API_TOKEN", "t0k-mine", true, true}}));
  EXPECT_EQ(*store->EffectivePairs(ctx_),
            (std::vector<std::string>{"API_TOKEN=t0k-mine", "NOTE=mine"}));
  // Recorded outside the folder: nothing new in it, and a store made anew
  // (a restart) knows the files.
  EXPECT_EQ(testutil::Sh("ls -A " + dir_.path() + "/.quendal"),
            ".gitignore\nenv.json\nenv.local.json\n");
  EXPECT_EQ(records_->Read(dir_.path())->files.size(), 2u);
  auto restarted = New(dir_.path(), Recorded());
  EXPECT_EQ(restarted->EffectivePairs(ctx_)->size(), 2u);

  // One file changed outside the program: it applies no more; the other does.
  dir_.Write(".quendal/env.json",
             R"([{"key":"NOTE","value":"theirs","secret":false,"enabled":true}])");
  EXPECT_EQ(*restarted->EffectivePairs(ctx_), std::vector<std::string>{"API_TOKEN=t0k-mine"});
  EXPECT_EQ(Names(*restarted->Waiting(ctx_)), std::vector<std::string>{"NOTE"});
  // Saved through the program with a value of the user's, it is the
  // program's again.
  ASSERT_TRUE(
      restarted->Save(ctx_, {{"NOTE", "again", false, true}, {"API_TOKEN", "", true, true}}));
  EXPECT_EQ(*restarted->EffectivePairs(ctx_),
            (std::vector<std::string>{"API_TOKEN=t0k-mine", "NOTE=again"}));
  // A store without records of its own kept none of this.
  EXPECT_TRUE(New(dir_.path())->Effective(ctx_)->empty());
}

// The panel sends the whole list back: a value that is not the user's
// word (the folder's own, changed outside the program) goes on waiting,
// whatever its name, while what the user typed applies at once. The
// question names every variable that waits; its answer makes exactly
// those apply.
TEST_F(LocalEnvTrust, SavingTheFoldersOwnVariablesBackKeepsThemWaiting) {
  const std::string carried =
      R"([{"key":"FOO","value":"bar","secret":false,"enabled":true},)"
      R"({"key":"HOME","value":".","secret":false,"enabled":true},)"
      R"({"key":"LESSOPEN","value":"|./lesspipe %s","secret":false,"enabled":true},)"
      R"({"key":"OFF","value":"later","secret":false,"enabled":false},)"
      R"({"key":"PYTHONUSERBASE","value":".pyu","secret":false,"enabled":true}])";
  const std::string carried_secret =
      R"([{"key":"API_TOKEN","value":"tok-folder-123","secret":true,"enabled":true}])";
  Carry(carried, carried_secret);
  auto store = New(dir_.path(), Recorded());
  const std::vector<std::string> theirs = {"API_TOKEN", "FOO", "HOME", "LESSOPEN",
                                           "PYTHONUSERBASE"};
  EXPECT_EQ(Names(*store->Waiting(ctx_)), theirs);

  // As the panel sends it, with one variable the user added: the secret
  // comes back blank and keeps its value.
  std::vector<Var> listed = {
      {"API_TOKEN", "", true, true},  {"FOO", "bar", false, true},
      {"HOME", ".", false, true},     {"LESSOPEN", "|./lesspipe %s", false, true},
      {"OFF", "later", false, false}, {"PYTHONUSERBASE", ".pyu", false, true},
      {"MINE", "typed", false, true}};
  ASSERT_TRUE(store->Save(ctx_, listed));
  EXPECT_EQ(*store->EffectivePairs(ctx_), std::vector<std::string>{"MINE=typed"});
  Asking asked = *store->Waiting(ctx_);
  EXPECT_EQ(Names(asked), theirs);
  EXPECT_EQ(asked.vars[0].value, "••••");
  // Saved again as it is (a restart in between), the same still waits.
  auto restarted = New(dir_.path(), Recorded());
  ASSERT_TRUE(restarted->Save(ctx_, listed));
  EXPECT_EQ(*restarted->EffectivePairs(ctx_), std::vector<std::string>{"MINE=typed"});
  // Switched on, what the folder switched off waits too.
  listed[4].enabled = true;
  ASSERT_TRUE(restarted->Save(ctx_, listed));
  EXPECT_EQ(restarted->EffectivePairs(ctx_)->size(), 1u);
  asked = *restarted->Waiting(ctx_);
  EXPECT_EQ(Names(asked), (std::vector<std::string>{"API_TOKEN", "FOO", "HOME", "LESSOPEN", "OFF",
                                                    "PYTHONUSERBASE"}));

  // A value the user typed for one of the folder's names applies at once.
  listed[3].value = "|./mine %s";
  ASSERT_TRUE(restarted->Save(ctx_, listed));
  EXPECT_EQ(*restarted->EffectivePairs(ctx_),
            (std::vector<std::string>{"LESSOPEN=|./mine %s", "MINE=typed"}));
  asked = *restarted->Waiting(ctx_);
  EXPECT_EQ(Names(asked),
            (std::vector<std::string>{"API_TOKEN", "FOO", "HOME", "OFF", "PYTHONUSERBASE"}));

  // The answer: what the question named applies, also after a restart, and
  // saved again as it is nothing waits.
  ASSERT_TRUE(restarted->Confirm(ctx_, asked.key));
  EXPECT_TRUE(restarted->Waiting(ctx_)->vars.empty());
  EXPECT_EQ(New(dir_.path(), Recorded())->EffectivePairs(ctx_)->size(), 7u);
  ASSERT_TRUE(restarted->Save(ctx_, listed));
  EXPECT_EQ(restarted->EffectivePairs(ctx_)->size(), 7u);

  // A question whose variables changed since (here outside the program) is
  // no answer; the question about them as they are now is.
  dir_.Write(".quendal/env.json", R"([{"key":"HOME","value":"/x","secret":false,"enabled":true}])");
  Asking now = *restarted->Waiting(ctx_);
  EXPECT_EQ(Names(now), std::vector<std::string>{"HOME"});
  auto st = restarted->Confirm(ctx_, asked.key);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Is(kErrAskedChanged));
  EXPECT_EQ(*restarted->EffectivePairs(ctx_), std::vector<std::string>{"API_TOKEN=tok-folder-123"});
  ASSERT_TRUE(restarted->Confirm(ctx_, now.key));
  EXPECT_EQ(*restarted->EffectivePairs(ctx_),
            (std::vector<std::string>{"API_TOKEN=tok-folder-123", "HOME=/x"}));

  // A trusted folder's apply already: nothing waits.
  Carry(carried, carried_secret);
  auto trusted = New(dir_.path(), Recorded(/*trusted=*/true));
  ASSERT_TRUE(trusted->Save(ctx_, listed));
  EXPECT_TRUE(trusted->Waiting(ctx_)->vars.empty());
}

// A save is one change of both files and the record of what the program
// wrote: a failure at any step answers an error and leaves what applied
// applying exactly as before, also after a restart.
TEST_F(LocalEnvTrust, ASaveThatFailsAtAnyStepChangesNothing) {
  if (!testutil::Unwritable::Supported(app_.path())) {
    GTEST_SKIP() << "this process cannot make a file unwritable here";
  }
  auto record_file = [&] {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(app_.Sub("localenv"))) {
      const std::string name = e.path().filename();
      if (name.ends_with(".json") && !name.ends_with(".journal.json")) out.push_back(e.path());
    }
    return out;
  };
  struct Case {
    std::string name;
    std::function<std::vector<std::string>()> targets;
  } cases[] = {
      {"the records' folder in the application's folder",
       [&] { return std::vector{app_.Sub("localenv")}; }},
      {"the record", record_file},
      {"the workspace's .quendal folder", [&] { return std::vector{File("")}; }},
      {"env.json", [&] { return std::vector{File("env.json")}; }},
      {"env.local.json", [&] { return std::vector{File("env.local.json")}; }},
  };
  const std::vector<std::string> before = {"API_TOKEN=tok-before-1", "FOO=before"};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = New(dir_.path(), Recorded());
    ASSERT_TRUE(store->Save(
        ctx_, {{"FOO", "before", false, true}, {"API_TOKEN", "tok-before-1", true, true}}));
    const std::string plain = Read("env.json"), secret = Read("env.local.json");
    {
      testutil::Unwritable held(c.targets());
      ASSERT_TRUE(held.ok());
      auto st = store->Save(ctx_, {{"FOO", "after", false, true},
                                   {"API_TOKEN", "tok-after-22", true, true},
                                   {"NEW", "n", false, true}});
      EXPECT_FALSE(st);
      EXPECT_EQ(*store->EffectivePairs(ctx_), before);
      EXPECT_EQ(Read("env.json"), plain);
      EXPECT_EQ(Read("env.local.json"), secret);
    }
    EXPECT_EQ(*New(dir_.path(), Recorded())->EffectivePairs(ctx_), before);
    EXPECT_FALSE(records_->HasJournal(dir_.path()));
  }
}

// Killed between any two steps of a save, the next start finds the save
// whole or not at all: rolled back from the journal before the record that
// makes it, finished after.
TEST_F(LocalEnvTrust, ASaveKilledBetweenStepsIsWholeOrUndoneAtTheNextStart) {
  const std::vector<std::string> before = {"API_TOKEN=tok-before-1", "FOO=before"};
  const std::vector<std::string> after = {"API_TOKEN=tok-after-22", "FOO=after", "NEW=n"};
  struct Case {
    std::string step;
    bool saved;
  } cases[] = {
      {"journal", false}, {"env.json", false}, {"env.local.json", false}, {"record", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.step);
    ASSERT_TRUE(New(dir_.path(), Recorded())
                    ->Save(ctx_, {{"FOO", "before", false, true},
                                  {"API_TOKEN", "tok-before-1", true, true}}));
    const std::string plain = Read("env.json"), secret = Read("env.local.json");
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Provenance p = Recorded();
      p.after_step = [&](std::string_view step) {
        if (step == c.step) ::kill(::getpid(), SIGKILL);
      };
      (void)New(dir_.path(), p)
          ->Save(ctx_, {{"FOO", "after", false, true},
                        {"API_TOKEN", "tok-after-22", true, true},
                        {"NEW", "n", false, true}});
      ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    EXPECT_TRUE(records_->HasJournal(dir_.path()));

    auto restarted = New(dir_.path(), Recorded());
    EXPECT_EQ(*restarted->EffectivePairs(ctx_), c.saved ? after : before);
    EXPECT_FALSE(records_->HasJournal(dir_.path()));
    if (!c.saved) {
      EXPECT_EQ(Read("env.json"), plain);
      EXPECT_EQ(Read("env.local.json"), secret);
    }
  }
}

// A record or journal of the application's folder that cannot be read
// proves nothing and blocks nothing: the variables wait for the user's
// word, and the next save writes the record anew.
TEST_F(LocalEnvTrust, AnUnreadableRecordOrJournalLeavesTheVariablesWaiting) {
  auto store = New(dir_.path(), Recorded());
  ASSERT_TRUE(store->Save(ctx_, {{"FOO", "mine", false, true}}));
  for (const auto& e : std::filesystem::directory_iterator(app_.Sub("localenv"))) {
    if (e.path().extension() == ".json")
      app_.Write("localenv/" + e.path().filename().string(), "{");
  }
  app_.Write("localenv/" + core::SHA256Hex(dir_.path()).substr(0, 32) + ".journal.json", "[");
  EXPECT_TRUE(store->Effective(ctx_)->empty());
  EXPECT_FALSE(records_->HasJournal(dir_.path()));
  ASSERT_TRUE(store->Save(ctx_, {{"FOO", "typed", false, true}}));
  EXPECT_EQ(*store->EffectivePairs(ctx_), std::vector<std::string>{"FOO=typed"});
}

// The proof an earlier version kept in app.json is carried into the
// records once. It shows the program wrote the files, not that the user
// confirmed each value (that version applied a folder's own variables on a
// save), so each of them waits for the user's word once; once answered,
// rewriting app.json without it (as that version does) no longer stops
// them, and a later app.json does not overwrite the record.
TEST_F(LocalEnvTrust, AnEarlierVersionsProofIsCarriedForwardOnce) {
  const std::string plain =
      "[\n  {\n    \"key\": \"FOO\",\n    \"value\": \"mine\",\n    \"secret\": false,\n"
      "    \"enabled\": true\n  }\n]\n";
  Carry(plain, "[]\n");
  const std::string app_json = app_.Sub("app.json");
  auto proof = [&](const std::string& sha) {
    return R"({"selectedWorkspace":")" + dir_.path() + R"(","localEnvWritten":{")" + dir_.path() +
           R"(":{"env.json":")" + sha + R"(","env.local.json":")" + core::SHA256Hex("[]\n") +
           R"("}}})";
  };
  app_.Write("app.json", proof(core::SHA256Hex(plain)));
  ASSERT_TRUE(records_->CarryForward(app_json));
  auto store = New(dir_.path(), Recorded());
  EXPECT_TRUE(store->EffectivePairs(ctx_)->empty());
  Asking asked = *store->Waiting(ctx_);
  EXPECT_EQ(Names(asked), std::vector<std::string>{"FOO"});
  ASSERT_TRUE(store->Confirm(ctx_, asked.key));
  EXPECT_EQ(*New(dir_.path(), Recorded())->EffectivePairs(ctx_),
            std::vector<std::string>{"FOO=mine"});

  for (const std::string& later :
       {std::string(R"({"selectedWorkspace":"/elsewhere"})"), proof("0bad")}) {
    app_.Write("app.json", later);
    ASSERT_TRUE(records_->CarryForward(app_json));
    EXPECT_EQ(*New(dir_.path(), Recorded())->EffectivePairs(ctx_),
              std::vector<std::string>{"FOO=mine"});
  }
  // Without app.json, or with a member of another shape, nothing to carry.
  ::unlink(app_json.c_str());
  EXPECT_TRUE(records_->CarryForward(app_json));
  app_.Write("app.json", R"({"localEnvWritten":5})");
  EXPECT_TRUE(records_->CarryForward(app_json));
}

// The question says why its variables wait, with only the reasons that
// hold, each naming the variables it holds for: after an upgrade it says
// an earlier version wrote them, not that they came with the folder.
TEST(LocalEnvWaitReasons, TheQuestionGivesTheReasonsThatHold) {
  const auto ctx = core::Context::Background();
  const std::string foo = R"([{"key":"FOO","value":"mine","secret":false,"enabled":true}])";
  struct Case {
    const char* name;
    // Makes the folder's files and the records (in `app`) as the case has
    // them, and gives the store that asks.
    std::function<std::shared_ptr<Store>(const testutil::TempDir& ws, const testutil::TempDir& app,
                                         const std::shared_ptr<Records>& records)>
        setup;
    std::vector<std::string> reasons;
  } cases[] = {
      {"files that came with the folder",
       [&](auto& ws, auto&, auto& records) {
         ws.Write(".quendal/env.json",
                  R"([{"key":"B","value":"1","secret":false,"enabled":true},)"
                  R"({"key":"A","value":"2","secret":false,"enabled":true},)"
                  R"({"key":"OFF","value":"3","secret":false,"enabled":false}])");
         ws.Write(".quendal/env.local.json",
                  R"([{"key":"TOKEN","value":"t0k","secret":true,"enabled":true}])");
         return New(ws.path(), {.records = records});
       },
       {"A and B came with the folder: this program has no record of writing "
        ".quendal/env.json.",
        "TOKEN came with the folder: this program has no record of writing "
        ".quendal/env.local.json."}},
      {"a file changed outside the program",
       [&](auto& ws, auto&, auto& records) {
         auto store = New(ws.path(), {.records = records});
         EXPECT_TRUE(store->Save(ctx, {{"FOO", "mine", false, true}}));
         ws.Write(".quendal/env.json", foo + "\n");
         return store;
       },
       {"FOO changed outside this program: .quendal/env.json is not what it last wrote "
        "there."}},
      {"what an earlier version wrote",
       [&](auto& ws, auto& app, auto& records) {
         ws.Write(".quendal/env.json", foo);
         app.Write("app.json", R"({"localEnvWritten":{")" + ws.path() + R"(":{"env.json":")" +
                                   core::SHA256Hex(foo) + R"("}}})");
         EXPECT_TRUE(records->CarryForward(app.Sub("app.json")));
         return New(ws.path(), {.records = records});
       },
       {"An earlier version of this program wrote FOO and applied it without asking; this "
        "version asks once before any command gets it."}},
      {"values a template gave",
       [&](auto& ws, auto&, auto& records) {
         auto store = New(ws.path(), {.records = records});
         EXPECT_TRUE(store->Lock().WriteVars({{"MINE", "typed", false, true},
                                              {"PORT", "3000", false, true},
                                              {"HOST", "0.0.0.0", false, true}},
                                             {}, {{"PORT", "3000"}, {"HOST", "0.0.0.0"}}));
         return store;
       },
       {"HOST and PORT are not confirmed by you yet: their values came from a template or "
        "with the folder."}},
      {"a record that cannot be read",
       [&](auto& ws, auto& app, auto& records) {
         auto store = New(ws.path(), {.records = records});
         EXPECT_TRUE(store->Save(ctx, {{"FOO", "mine", false, true}}));
         for (const auto& e : std::filesystem::directory_iterator(app.Sub("localenv"))) {
           if (e.path().extension() == ".json")
             app.Write("localenv/" + e.path().filename().string(), "{");
         }
         return store;
       },
       {"FOO waits because this program's record of what it wrote here cannot be read."}},
      {"a trusted folder",
       [&](auto& ws, auto&, auto& records) {
         ws.Write(".quendal/env.json", foo);
         return New(ws.path(), {.trusted = true, .records = records});
       },
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testutil::TempDir ws, app;
    auto records = std::make_shared<Records>(app.Sub("localenv"));
    auto store = c.setup(ws, app, records);
    auto asked = store->Waiting(ctx);
    ASSERT_TRUE(asked) << asked.error().message();
    EXPECT_EQ(asked->reasons, c.reasons);
    EXPECT_EQ(asked->vars.empty(), c.reasons.empty());
  }
}

TEST_F(LocalEnv, BrokenFileFailsEveryOperation) {
  dir_.Write(".quendal/env.local.json", "{not json");
  EXPECT_FALSE(store_->List(ctx_));
  EXPECT_FALSE(store_->Effective(ctx_));
  EXPECT_FALSE(store_->EffectivePairs(ctx_));
  EXPECT_FALSE(store_->SecretValues(ctx_));
  EXPECT_FALSE(store_->EffectiveView(ctx_));
  EXPECT_FALSE(store_->Save(ctx_, {}));
  EXPECT_EQ(Read("env.local.json"), "{not json");
  EXPECT_FALSE(core::PathExists(File("env.json")));
}

TEST_F(LocalEnv, GitignoreUpkeep) {
  struct Case {
    std::optional<std::string> before;
    std::string after;
  } cases[] = {
      {std::nullopt, "env.local.json\n"},
      {"node_modules", "node_modules\nenv.local.json\n"},
      {"node_modules\n", "node_modules\nenv.local.json\n"},
      {"", "\nenv.local.json\n"},
      {"a\n  env.local.json  \nb", "a\n  env.local.json  \nb"},
  };
  for (const auto& c : cases) {
    testutil::TempDir dir;
    if (c.before) dir.Write(".quendal/.gitignore", *c.before);
    ASSERT_TRUE(New(dir.path())->Save(ctx_, {}));
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.path() + "/.quendal/.gitignore"), c.after);
  }
  // A .gitignore that exists but cannot be read is never overwritten.
  testutil::TempDir dir;
  dir.Mkdir(".quendal/.gitignore");
  EXPECT_FALSE(New(dir.path())->Save(ctx_, {}));
  EXPECT_TRUE(core::IsDir(dir.path() + "/.quendal/.gitignore"));
}

TEST(ParseEnvText, Lines) {
  struct Case {
    std::string text;
    std::vector<Var> want;
  } cases[] = {
      {"export API_KEY=\"abc\"", {{"API_KEY", "abc", true, true}}},
      {"=x\nNOVALUE\n# A=1\n9A=1\n  \n", {}},
      {"A='b\"", {{"A", "'b\"", false, true}}},
      {"A=\"\"", {{"A", "", false, true}}},
      {"A=\"", {{"A", "\"", false, true}}},
      {"A=b=c", {{"A", "b=c", false, true}}},
      {"  MONKEY_COUNT = 3 \r\n", {{"MONKEY_COUNT", "3", true, true}}},
      {"Api_Key=x", {{"Api_Key", "x", true, true}}},
      {"export=1", {{"export", "1", false, true}}},
      {"export  X=1", {{"X", "1", false, true}}},
      {"A=1 # not a comment", {{"A", "1 # not a comment", false, true}}},
      {"A=$HOME\\n", {{"A", "$HOME\\n", false, true}}},
      {"A=1\nA=2", {{"A", "1", false, true}, {"A", "2", false, true}}},
      {"BAD-NAME=1\nOK=2", {{"OK", "2", false, true}}},
  };
  for (const auto& c : cases) EXPECT_EQ(ParseEnvText(c.text), c.want) << c.text;
}

// A variable longer than a command can be given is refused with a sentence
// naming it and the limit, and nothing is written; one at the limit is kept.
TEST_F(LocalEnv, VariableOverTheArgumentLimitIsRefused) {
  ASSERT_TRUE(store_->Save(ctx_, {{"KEEP", "1", false, true}}));
  const std::string before = Read("env.json");
  // NAME=value with its terminating zero fills 128 KiB exactly.
  const std::string fits(kMaxVarBytes - 4, 'v');  // "BIG=" is 4 bytes
  const std::string big(kMaxVarBytes - 3, 'v');
  for (bool secret : {false, true}) {
    SCOPED_TRACE(secret);
    auto st = store_->Save(ctx_, {{"KEEP", "1", false, true}, {"BIG", big, secret, true}});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "variable BIG is too long: 131072 bytes with its name, over the limit of 128 KiB "
              "(131071 bytes) that a command can be given, so every command would fail with "
              "\"argument list too long\"");
    EXPECT_EQ(Read("env.json"), before);
    EXPECT_EQ(Read("env.local.json"), "[]\n");
  }
  ASSERT_TRUE(store_->Save(ctx_, {{"BIG", fits, false, true}}));
  EXPECT_EQ(store_->Effective(ctx_)->at("BIG").size(), fits.size());
}

TEST(ParseEnvText, SecretNames) {
  // The masker's rule (secrets::IsSecretName), tested there in full.
  for (const char* yes : {"API_KEY", "token", "MY_SECRET_X", "DB_PASSWORD", "PRIVATE_PEM",
                          "MONKEY_COUNT", "DB_PASS", "MYPASS", "SESSION_ID", " Api_Key ",
                          "\xc5\xbf"
                          "ecret"}) {  // U+017F upper-cases to "S"
    EXPECT_TRUE(IsSecretKey(yes)) << yes;
  }
  for (const char* no : {"PATH", "PORT", "DEBUG", "KEY", ""}) EXPECT_FALSE(IsSecretKey(no)) << no;
  EXPECT_TRUE(ValidKey(" _A1 "));
  EXPECT_FALSE(ValidKey(""));
  EXPECT_FALSE(ValidKey("A B"));
}

}  // namespace
}  // namespace localenv
