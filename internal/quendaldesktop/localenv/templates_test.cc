/*
 * Runs the template functions against a temporary workspace on disk and checks three things: the
 * templates listed, the files left under .quendal, and the variables that apply or wait in the
 * store. Tests write example or stored files first, then list, save or apply, and read the results
 * back. The fixture's store serves all of them but the one on waiting values, which opens its own
 * store with records kept outside the workspace.
 */
#include "internal/quendaldesktop/localenv/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace localenv {
namespace {

using ::deployments::PlanComponent;

// Typed "application", so the component passes the type filter of the listing.
PlanComponent App(std::string name, std::string path, std::string language = "") {
  PlanComponent c;
  c.name = std::move(name);
  c.type = "application";
  c.source_path = std::move(path);
  c.language = std::move(language);
  return c;
}

// Renders variables as name=value in their order, so one comparison covers sorting and values.
// Marks, sources and descriptions need checks of their own.
std::vector<std::string> Keys(const std::vector<TemplateVar>& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.key + "=" + v.value);
  return out;
}

// dir_ must stay declared before store_: members are built in that order, and the store is made
// from the directory's path.
class Templates : public ::testing::Test {
 protected:
  // An error is reported and gives an empty list, so a size ASSERT in the test stops it before it
  // indexes into nothing.
  std::vector<ComponentTemplate> List(const std::vector<PlanComponent>& comps) {
    auto list = ListComponentTemplates(*store_, dir_.path(), comps);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<ComponentTemplate>{};
  }

  testutil::TempDir dir_;
  std::shared_ptr<Store> store_ = New(dir_.path());
  core::ContextPtr ctx_ = core::Context::Background();
};

// A folder beats the name: " ./cmd/api " is trimmed and stripped to "cmd-api" whatever the name.
// "", "." and "./" leave the name to decide, and "!!!" has nothing to keep, so "workspace" stands
// in.
TEST_F(Templates, Keys) {
  struct Case {
    std::string path, name, want;
  } cases[] = {
      {"apps/web", "web", "apps-web"}, {" ./cmd/api ", "x", "cmd-api"}, {"", "My Shop!", "my-shop"},
      {".", "!!!", "workspace"},       {"./", "a  b", "a--b"},          {"", "Ünïcode", "n-code"},
      {"", "", "workspace"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ComponentKey(c.path, c.name), c.want) << c.path << "|" << c.name;
  }
}

// An example file is read through the one reader of the application's
// folder: one that is a link out of it, into the program's folder or to a
// secret file gives no variables (its values would reach a model and the
// template); the application folder that is the program's gives none.
TEST_F(Templates, ExampleFilesThatLeadElsewhereAreNotRead) {
  // Written as env text, not JSON, so that following the link would give a variable and fail the
  // test.
  dir_.Write(".quendal/env.local.json", "LEAK_LOCAL=env-local-secret\n");
  dir_.Write("other/.env", "LEAK_OTHER=other-secret\n");
  dir_.Write("web/.env", "LEAK_ENV=dot-env-secret\n");
  dir_.Write("web/.env.template", "PORT=3000\n");
  // This name comes before .env.template in the lookup order, so the scan has to pass over the
  // link to reach the regular file.
  ASSERT_EQ(::symlink("../.quendal/env.local.json", dir_.Sub("web/.env.example").c_str()), 0);
  ASSERT_EQ(::symlink(".env", dir_.Sub("web/.env.sample").c_str()), 0);
  ASSERT_EQ(::symlink("../other/.env", dir_.Sub("web/env.example").c_str()), 0);
  // Here the application folder itself is the link. The example file inside is a regular one, so
  // it is the folder that must be turned down.
  ASSERT_EQ(::symlink(".quendal", dir_.Sub("own").c_str()), 0);
  dir_.Write(".quendal/.env.example", "LEAK_OWN=own-secret\n");
  auto list = List({App("web", "web"), App("own", "own")});
  ASSERT_EQ(list.size(), 2u);
  for (const auto& t : list) {
    if (t.name == "web") {
      EXPECT_EQ(Keys(t.vars), std::vector<std::string>{"PORT=3000"});
      // The path reported is that of the file read, not of the names passed over before it.
      EXPECT_EQ(t.env_file, "web/.env.template");
    } else {
      EXPECT_TRUE(t.vars.empty()) << ::testing::PrintToString(Keys(t.vars));
    }
  }
}

TEST_F(Templates, ListFromExampleFiles) {
  // Out of order and with A twice: the result must be sorted and keep the first value of A.
  dir_.Write("a/b/.env.sample", "Z=1\nA=first\nA=again\nAPI_KEY=k\n");
  // Later in the lookup order than .env.sample, so its variable must not show up.
  dir_.Write("a/b/env.example", "NOT=read\n");
  dir_.Write("web/.env.example", "PORT=3000\n");
  dir_.Write(".env.template", "ROOT=1\n");

  auto list = List({App("web", "web", "Node.js"), App("b", "a/b"), App("dup", "a-b"),
                    App("Shop", "."), PlanComponent{"db", "service"}});
  // Five components go in: "dup" has the key "a-b" already taken by "a/b", and "db" is a service,
  // which leaves three.
  ASSERT_EQ(list.size(), 3u);
  // Sorted by name.
  EXPECT_EQ(list[0].name, "Shop");
  // A component at the root has no folder to make a key from, so its name is slugged.
  EXPECT_EQ(list[0].key, "shop");
  EXPECT_EQ(list[0].env_file, ".env.template");
  EXPECT_EQ(list[1].key, "a-b");
  EXPECT_EQ(list[1].env_file, "a/b/.env.sample");
  EXPECT_EQ(Keys(list[1].vars), (std::vector<std::string>{"A=first", "API_KEY=k", "Z=1"}));
  // API_KEY is at index 1 after sorting. Its line in the file says nothing of a secret, yet the
  // variable is marked.
  EXPECT_TRUE(list[1].vars[1].secret);
  EXPECT_EQ(list[1].vars[0].source, "scan");
  EXPECT_EQ(list[1].source, "scan");
  // Only saving stamps an update time, so a template that was just scanned has none.
  EXPECT_TRUE(list[1].updated_at.empty());
  // Comparing the whole text pins the field order and what is left out: no "updatedAt" and no
  // "required", but "secret":false is there.
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[2])),
            R"({"key":"web","name":"web","sourcePath":"web","language":"Node.js",)"
            R"("vars":[{"key":"PORT","value":"3000","secret":false,"source":"scan"}],)"
            R"("envFile":"web/.env.example","source":"scan"})");
  // Nothing was written by listing.
  EXPECT_FALSE(core::PathExists(dir_.Sub(".quendal/env-templates.json")));

  // A folder without an example file still gets a template, with null variables and no "envFile".
  auto none = List({App("api", "api")});
  EXPECT_EQ(jsonutil::Marshal(ToJson(none[0])),
            R"({"key":"api","name":"api","sourcePath":"api","vars":null,"source":"scan"})");
}

TEST_F(Templates, StoredTemplatesMerge) {
  dir_.Write("web/.env.example", "PORT=3000\nEMPTY=\n");
  ComponentTemplate stored;
  stored.key = "web";
  stored.name = " ";
  stored.language = "TypeScript";
  stored.source = "ai";
  // The three entries try the three cases: PORT has a value on both sides, EMPTY is blank in the
  // example file, and SESSION_SECRET is only stored, with blanks around its name.
  stored.vars = {TemplateVar{"PORT", "8080", "the port", false, false, "ai"},
                 TemplateVar{"EMPTY", "filled", "", false, true, "ai"},
                 TemplateVar{" SESSION_SECRET ", "", "signs cookies", true, true, "ai"}};
  ASSERT_TRUE(SaveComponentTemplate(*store_, stored));

  auto list = List({App("web", "web", "Node.js")});
  ASSERT_EQ(list.size(), 1u);
  const auto& t = list[0];
  EXPECT_EQ(t.source, "merged");
  EXPECT_EQ(t.name, "web");             // a blank stored name takes the scanned one
  EXPECT_EQ(t.language, "TypeScript");  // a stored value wins
  EXPECT_EQ(t.env_file, "web/.env.example");
  // The stored template had no update time; saving gave it one.
  EXPECT_FALSE(t.updated_at.empty());
  // PORT takes the example file's 3000 over the stored 8080, EMPTY takes the stored value because
  // the scanned one is blank, and the last name comes back trimmed.
  EXPECT_EQ(Keys(t.vars),
            (std::vector<std::string>{"EMPTY=filled", "PORT=3000", "SESSION_SECRET="}));
  EXPECT_EQ(t.vars[1].description, "the port");
  // The scanned entry is added first and keeps its source, though the description came from the
  // stored one.
  EXPECT_EQ(t.vars[1].source, "scan");
  EXPECT_TRUE(t.vars[0].required);
  EXPECT_TRUE(t.vars[2].secret);

  // Saving keys a template by its folder and keeps others in the file.
  ComponentTemplate other;
  // No key is set, so saving makes "services-api" from the folder; the name plays no part in it.
  other.name = "Api";
  other.source_path = "services/api";
  ASSERT_TRUE(SaveComponentTemplate(*store_, other));
  auto doc = jsonutil::Parse(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json")));
  ASSERT_TRUE(doc);
  // The entry for "web" is still there beside the new one.
  EXPECT_EQ((*doc)["components"].size(), 2u);
  EXPECT_EQ((*doc)["components"]["services-api"]["key"], "services-api");
  EXPECT_TRUE((*doc).contains("updatedAt"));
}

TEST_F(Templates, UndecodableFileFailsListAndSave) {
  // An array where an object from key to template is expected: valid JSON that still does not
  // decode.
  dir_.Write(".quendal/env-templates.json", "{\"components\": [1, 2]}");
  EXPECT_FALSE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
  EXPECT_FALSE(SaveComponentTemplate(*store_, ComponentTemplate{"a", "a"}));
  // The failed save left the file byte for byte; writing over it would have thrown away content
  // nobody could read back.
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json")),
            "{\"components\": [1, 2]}");
  // An empty file or null components read as no templates.
  dir_.Write(".quendal/env-templates.json", "");
  EXPECT_TRUE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
  dir_.Write(".quendal/env-templates.json", "{\"components\": null}");
  EXPECT_TRUE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
}

TEST_F(Templates, Apply) {
  // One variable for each rule: a set secret, a set value that is disabled, and a set plain value.
  ASSERT_TRUE(store_->Save(ctx_, {{"API_TOKEN", "real-token", true, true},
                                  {"PORT", "3000", false, false},
                                  {"NAME", "kept", false, true}}));
  ComponentTemplate t;
  // Against those, the template brings a blank secret, a new value for PORT, a blank for NAME, an
  // unmarked password, a name that is not valid, a blank name and a new plain variable.
  t.vars = {TemplateVar{"API_TOKEN", "", "", true},
            TemplateVar{"PORT", "8080"},
            TemplateVar{"NAME", ""},
            TemplateVar{"DB_PASSWORD", "pw"},
            TemplateVar{"bad name", "x"},
            TemplateVar{" ", "y"},
            TemplateVar{"NEW", "n"}};

  // Only the selected names.
  ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), t, {" PORT "}));
  auto vars = store_->Lock().Load();
  ASSERT_TRUE(vars);
  ASSERT_EQ(vars->size(), 3u);
  // Last of three because variables are written sorted by name. It has the new value and is
  // enabled now, though it was disabled before.
  EXPECT_EQ((*vars)[2], (Var{"PORT", "8080", false, true}));

  ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), t, {}));
  vars = store_->Lock().Load();
  ASSERT_TRUE(vars);
  // The blanks erased neither API_TOKEN nor NAME, DB_PASSWORD became a secret through its name,
  // and the invalid and blank names left no trace.
  EXPECT_EQ(*vars, (std::vector<Var>{{"API_TOKEN", "real-token", true, true},
                                     {"DB_PASSWORD", "pw", true, true},
                                     {"NAME", "kept", false, true},
                                     {"NEW", "n", false, true},
                                     {"PORT", "8080", false, true}}));
  EXPECT_NE(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env.local.json")).find("DB_PASSWORD"),
            std::string::npos);
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env.json")).find("DB_PASSWORD"),
            std::string::npos);
}

// A template's secret values stay out of the committable file: they go to
// an owner-only file that git ignores, come back for applying, and are
// masked where shown. A file an earlier version wrote with them in the
// clear is split at the next listing.
TEST_F(Templates, SecretValuesStayOutOfTheCommittableFile) {
  ComponentTemplate t;
  t.key = "web";
  t.name = "web";
  t.source_path = "web";
  // The first is secret only by its name and the second only by its mark, so both ways are
  // covered; PORT is plain and may stay in the committable file.
  t.vars = {TemplateVar{"STRIPE_API_KEY", "sk_live_51Hx9sEcReT", "", false},
            TemplateVar{"SIGNING", "sign-value-123", "", true}, TemplateVar{"PORT", "8080"}};
  ASSERT_TRUE(SaveComponentTemplate(*store_, t));
  const std::string shared = testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json"));
  const std::string held = testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.local.json"));
  for (const char* secret : {"sk_live_51Hx9sEcReT", "sign-value-123"}) {
    EXPECT_EQ(shared.find(secret), std::string::npos) << shared;
    EXPECT_NE(held.find(secret), std::string::npos) << held;
  }
  EXPECT_NE(shared.find("8080"), std::string::npos);
  struct stat st;
  ASSERT_EQ(::stat(dir_.Sub(".quendal/env-templates.local.json").c_str(), &st), 0);
  // The mask drops the file type bits; 0600 lets only the owner read and write.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The newline in the search makes sure the name ends its line.
  EXPECT_NE(
      testutil::ReadFileOrEmpty(dir_.Sub(".quendal/.gitignore")).find("env-templates.local.json\n"),
      std::string::npos);

  // Listed with their values (for applying), shown masked.
  auto list = List({App("web", "web")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Keys(list[0].vars), (std::vector<std::string>{"PORT=8080", "SIGNING=sign-value-123",
                                                          "STRIPE_API_KEY=sk_live_51Hx9sEcReT"}));
  // The mask goes on a copy, so list[0] still holds the real values that are applied next.
  EXPECT_EQ(Keys(ShownTemplate(list[0]).vars),
            (std::vector<std::string>{"PORT=8080", "SIGNING=••••", "STRIPE_API_KEY=••••"}));
  ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), list[0], {}));
  // Applied values wait for an answer, so nothing is in effect until the question is confirmed by
  // its key.
  ASSERT_TRUE(store_->Confirm(ctx_, store_->Waiting(ctx_)->key));
  EXPECT_EQ(store_->Effective(ctx_)->at("STRIPE_API_KEY"), "sk_live_51Hx9sEcReT");

  // An older file with the values in the clear.
  dir_.Write(".quendal/env-templates.json",
             R"({"components":{"api":{"key":"api","name":"api","sourcePath":"api",)"
             R"("vars":[{"key":"DB_PASS","value":"old-clear-pass","secret":false}]}}})");
  // Listing alone has to move the value. DB_PASS is stored as not secret, so it is its name that
  // marks it for moving.
  list = List({App("api", "api")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Keys(list[0].vars), std::vector<std::string>{"DB_PASS=old-clear-pass"});
  EXPECT_EQ(
      testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json")).find("old-clear-pass"),
      std::string::npos);
  EXPECT_NE(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.local.json"))
                .find("old-clear-pass"),
            std::string::npos);
}

// A template's values are the folder's (its example file) or a model's,
// never the user's word: what applying sets waits, whatever the names,
// until the question that names every one of them is answered; a value
// that applies already, and what the user set, apply on. The folder's own
// variables that waited still wait.
TEST_F(Templates, AppliedValuesWaitForTheUsersWord) {
  // A second directory keeps the records apart from the workspace the variables are in.
  testutil::TempDir app;
  auto store = New(dir_.path(), {.records = std::make_shared<Records>(app.Sub("localenv"))});
  ASSERT_TRUE(store->Save(ctx_, {{"NAME", "kept", false, true}, {"PORT", "8080", false, true}}));
  // Written straight into the file rather than through Save, so it stands for a variable the
  // folder brought along and the user never confirmed.
  dir_.Write(".quendal/env.local.json",
             R"([{"key":"LD_PRELOAD","value":"p.so","secret":true,"enabled":true}])");
  ComponentTemplate t;
  t.vars = {TemplateVar{"PYTHONUSERBASE", ".pyu"}, TemplateVar{"PORT", "8080"},
            TemplateVar{"NAME", ""}, TemplateVar{"SIGNING_TOKEN", "sign-123", "", true},
            TemplateVar{"GREETING", "hello"}};
  // Asks the store anew on each call, so it shows the state after the latest change.
  auto names = [&] {
    std::vector<std::string> out;
    Asking asking = *store->Waiting(ctx_);
    for (const auto& v : asking.vars) out.push_back(v.key + "=" + v.value);
    return out;
  };

  ASSERT_TRUE(ApplyComponentTemplate(*store, dir_.path(), t, {"PYTHONUSERBASE", "PORT"}));
  // PYTHONUSERBASE is stored but not in effect. PORT applies on, as the template's 8080 is the
  // value the user had set.
  EXPECT_EQ(*store->EffectivePairs(ctx_), (std::vector<std::string>{"NAME=kept", "PORT=8080"}));
  // The variable from the folder is asked about together with the template's, its value masked
  // because it is secret.
  EXPECT_EQ(names(), (std::vector<std::string>{"LD_PRELOAD=••••", "PYTHONUSERBASE=.pyu"}));

  ASSERT_TRUE(ApplyComponentTemplate(*store, dir_.path(), t, {}));
  EXPECT_EQ(*store->EffectivePairs(ctx_), (std::vector<std::string>{"NAME=kept", "PORT=8080"}));
  Asking asked = *store->Waiting(ctx_);
  EXPECT_EQ(names(), (std::vector<std::string>{"GREETING=hello", "LD_PRELOAD=••••",
                                               "PYTHONUSERBASE=.pyu", "SIGNING_TOKEN=••••"}));
  // Answers with the key of the question read above, which named all four variables.
  ASSERT_TRUE(store->Confirm(ctx_, asked.key));
  // NAME and PORT applied before; the four confirmed ones make six.
  EXPECT_EQ(store->EffectivePairs(ctx_)->size(), 6u);
  // Applied again, nothing new waits; a new value from it does.
  ASSERT_TRUE(ApplyComponentTemplate(*store, dir_.path(), t, {}));
  EXPECT_TRUE(names().empty());
  t.vars[1].value = "9090";
  ASSERT_TRUE(ApplyComponentTemplate(*store, dir_.path(), t, {"PORT"}));
  EXPECT_EQ(names(), std::vector<std::string>{"PORT=9090"});
  // The new value has replaced 8080 in the variables and waits, so until it is answered PORT has
  // no value in effect, not the earlier one.
  EXPECT_FALSE(store->Effective(ctx_)->contains("PORT"));
}

// A template variable too long for a command is refused when applied, with
// the variable named; nothing is written.
TEST_F(Templates, ApplyRefusesAVariableOverTheLimit) {
  ComponentTemplate t;
  // 200 * 1024 is 204800 bytes of value; the four of the name and one more make the 204805 in the
  // message.
  t.vars = {TemplateVar{"PORT", "8080"}, TemplateVar{"HUGE", std::string(200 * 1024, 'x')}};
  auto st = ApplyComponentTemplate(*store_, dir_.path(), t, {});
  ASSERT_FALSE(st);
  // rfind from position 0 can match only at the start, so this checks how the message begins and
  // leaves the rest of it open.
  EXPECT_EQ(st.error().message().rfind("variable HUGE is too long: 204805 bytes with its name", 0),
            0u)
      << st.error().message();
  // PORT is within the limit but was not written either: one variable that is too long refuses the
  // whole template.
  EXPECT_TRUE(store_->Effective(ctx_)->empty());
  EXPECT_FALSE(core::PathExists(dir_.Sub(".quendal/env.json")));
}

}  // namespace
}  // namespace localenv
