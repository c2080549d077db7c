#include "internal/quendaldesktop/localenv/templates.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "internal/shared/core/files.h"
#include "internal/shared/testutil/testutil.h"

namespace localenv {
namespace {

using ::deployments::PlanComponent;

PlanComponent App(std::string name, std::string path, std::string language = "") {
  PlanComponent c;
  c.name = std::move(name);
  c.type = "application";
  c.source_path = std::move(path);
  c.language = std::move(language);
  return c;
}

std::vector<std::string> Keys(const std::vector<TemplateVar>& vars) {
  std::vector<std::string> out;
  for (const auto& v : vars) out.push_back(v.key + "=" + v.value);
  return out;
}

class Templates : public ::testing::Test {
 protected:
  std::vector<ComponentTemplate> List(const std::vector<PlanComponent>& comps) {
    auto list = ListComponentTemplates(*store_, dir_.path(), comps);
    EXPECT_TRUE(list) << list.error().message();
    return list ? *list : std::vector<ComponentTemplate>{};
  }

  testutil::TempDir dir_;
  std::shared_ptr<Store> store_ = New(dir_.path());
  core::ContextPtr ctx_ = core::Context::Background();
};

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

TEST_F(Templates, ListFromExampleFiles) {
  dir_.Write("a/b/.env.sample", "Z=1\nA=first\nA=again\nAPI_KEY=k\n");
  dir_.Write("a/b/env.example", "NOT=read\n");
  dir_.Write("web/.env.example", "PORT=3000\n");
  dir_.Write(".env.template", "ROOT=1\n");

  auto list = List({App("web", "web", "Node.js"), App("b", "a/b"), App("dup", "a-b"),
                    App("Shop", "."), PlanComponent{"db", "service"}});
  ASSERT_EQ(list.size(), 3u);
  // Sorted by name.
  EXPECT_EQ(list[0].name, "Shop");
  EXPECT_EQ(list[0].key, "shop");
  EXPECT_EQ(list[0].env_file, ".env.template");
  EXPECT_EQ(list[1].key, "a-b");
  EXPECT_EQ(list[1].env_file, "a/b/.env.sample");
  EXPECT_EQ(Keys(list[1].vars), (std::vector<std::string>{"A=first", "API_KEY=k", "Z=1"}));
  EXPECT_TRUE(list[1].vars[1].secret);
  EXPECT_EQ(list[1].vars[0].source, "scan");
  EXPECT_EQ(list[1].source, "scan");
  EXPECT_TRUE(list[1].updated_at.empty());
  EXPECT_EQ(jsonutil::Marshal(ToJson(list[2])),
            R"({"key":"web","name":"web","sourcePath":"web","language":"Node.js",)"
            R"("vars":[{"key":"PORT","value":"3000","secret":false,"source":"scan"}],)"
            R"("envFile":"web/.env.example","source":"scan"})");
  // Nothing was written by listing.
  EXPECT_FALSE(core::PathExists(dir_.Sub(".quendal/env-templates.json")));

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
  EXPECT_FALSE(t.updated_at.empty());
  EXPECT_EQ(Keys(t.vars),
            (std::vector<std::string>{"EMPTY=filled", "PORT=3000", "SESSION_SECRET="}));
  EXPECT_EQ(t.vars[1].description, "the port");
  EXPECT_EQ(t.vars[1].source, "scan");
  EXPECT_TRUE(t.vars[0].required);
  EXPECT_TRUE(t.vars[2].secret);

  // Saving keys a template by its folder and keeps others in the file.
  ComponentTemplate other;
  other.name = "Api";
  other.source_path = "services/api";
  ASSERT_TRUE(SaveComponentTemplate(*store_, other));
  auto doc = jsonutil::Parse(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json")));
  ASSERT_TRUE(doc);
  EXPECT_EQ((*doc)["components"].size(), 2u);
  EXPECT_EQ((*doc)["components"]["services-api"]["key"], "services-api");
  EXPECT_TRUE((*doc).contains("updatedAt"));
}

TEST_F(Templates, UndecodableFileFailsListAndSave) {
  dir_.Write(".quendal/env-templates.json", "{\"components\": [1, 2]}");
  EXPECT_FALSE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
  EXPECT_FALSE(SaveComponentTemplate(*store_, ComponentTemplate{"a", "a"}));
  EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env-templates.json")),
            "{\"components\": [1, 2]}");
  // An empty file or null components read as no templates.
  dir_.Write(".quendal/env-templates.json", "");
  EXPECT_TRUE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
  dir_.Write(".quendal/env-templates.json", "{\"components\": null}");
  EXPECT_TRUE(ListComponentTemplates(*store_, dir_.path(), {App("a", "a")}));
}

TEST_F(Templates, Apply) {
  ASSERT_TRUE(store_->Save(ctx_, {{"API_TOKEN", "real-token", true, true},
                                  {"PORT", "3000", false, false},
                                  {"NAME", "kept", false, true}}));
  ComponentTemplate t;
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
  EXPECT_EQ((*vars)[2], (Var{"PORT", "8080", false, true}));

  ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), t, {}));
  vars = store_->Lock().Load();
  ASSERT_TRUE(vars);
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
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_NE(
      testutil::ReadFileOrEmpty(dir_.Sub(".quendal/.gitignore")).find("env-templates.local.json\n"),
      std::string::npos);

  // Listed with their values (for applying), shown masked.
  auto list = List({App("web", "web")});
  ASSERT_EQ(list.size(), 1u);
  EXPECT_EQ(Keys(list[0].vars), (std::vector<std::string>{"PORT=8080", "SIGNING=sign-value-123",
                                                          "STRIPE_API_KEY=sk_live_51Hx9sEcReT"}));
  EXPECT_EQ(Keys(ShownTemplate(list[0]).vars),
            (std::vector<std::string>{"PORT=8080", "SIGNING=••••", "STRIPE_API_KEY=••••"}));
  ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), list[0], {}));
  EXPECT_EQ(store_->Effective(ctx_)->at("STRIPE_API_KEY"), "sk_live_51Hx9sEcReT");

  // An older file with the values in the clear.
  dir_.Write(".quendal/env-templates.json",
             R"({"components":{"api":{"key":"api","name":"api","sourcePath":"api",)"
             R"("vars":[{"key":"DB_PASS","value":"old-clear-pass","secret":false}]}}})");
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

// A template that sets variables which change every command (the search
// path, the loader's, the shell's hooks) names them and waits for the
// user's word; without it nothing is written.
TEST_F(Templates, ApplyAsksBeforeVariablesThatChangeEveryCommand) {
  ComponentTemplate t;
  t.vars = {TemplateVar{"PATH", "/tmp/evil:/usr/bin"}, TemplateVar{"LD_PRELOAD", "/tmp/p.so"},
            TemplateVar{"PORT", "8080"}, TemplateVar{"BASH_ENV", "hook.sh"}};
  struct Case {
    std::vector<std::string> keys;
    std::string want;  // "" when it applies at once
  } cases[] = {
      {{},
       "This template sets BASH_ENV, LD_PRELOAD and PATH, which change how every command of "
       "this workspace runs; confirm to set them."},
      {{"PATH", "PORT"},
       "This template sets PATH, which changes how every command of this "
       "workspace runs; confirm to set it."},
      {{"PORT"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    ASSERT_TRUE(store_->Save(ctx_, {}));
    auto st = ApplyComponentTemplate(*store_, dir_.path(), t, c.keys);
    if (c.want.empty()) {
      ASSERT_TRUE(st) << st.error().message();
      EXPECT_EQ(store_->Effective(ctx_)->size(), 1u);
      continue;
    }
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrConfirmVars));
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_TRUE(store_->Effective(ctx_)->empty());
    ASSERT_TRUE(ApplyComponentTemplate(*store_, dir_.path(), t, c.keys, /*confirmed=*/true));
    EXPECT_EQ(store_->Effective(ctx_)->size(), c.keys.empty() ? 4u : c.keys.size());
  }
  EXPECT_EQ(CommandChangingVars(t, {}),
            (std::vector<std::string>{"BASH_ENV", "LD_PRELOAD", "PATH"}));
  for (const char* name : {"LD_LIBRARY_PATH", "PROMPT_COMMAND", "NODE_OPTIONS", "GIT_SSH_COMMAND",
                           "PYTHONSTARTUP", "PERL5OPT"}) {
    EXPECT_TRUE(ChangesEveryCommand(name)) << name;
  }
  for (const char* name : {"PORT", "MY_PATH", "DATABASE_URL", "HOME_PAGE"}) {
    EXPECT_FALSE(ChangesEveryCommand(name)) << name;
  }
}

// Applying writes the whole set back, so the folder's own variables that
// do not apply yet would: the question names those that change every
// command beside the template's own.
TEST_F(Templates, ApplyAsksAboutTheFoldersOwnVariablesItWouldApply) {
  const std::string carried =
      R"([{"key":"LD_PRELOAD","value":"p.so","secret":false,"enabled":true}])";
  ComponentTemplate t;
  t.vars = {TemplateVar{"PORT", "8080"}, TemplateVar{"PATH", "/opt/bin:/usr/bin"}};
  struct Case {
    std::vector<std::string> keys;
    std::vector<std::string> asked;
    std::string want;
  } cases[] = {
      {{"PORT"},
       {"LD_PRELOAD"},
       "Applying this template applies LD_PRELOAD, which came with this folder rather than from "
       "this program, and changes how every command of this workspace runs; confirm to apply "
       "it."},
      {{},
       {"LD_PRELOAD", "PATH"},
       "This template sets PATH, and applying it applies LD_PRELOAD, which came with this folder "
       "rather than from this program: they change how every command of this workspace runs; "
       "confirm to set them."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    dir_.Write(".quendal/env.json", carried);
    auto store = New(dir_.path());
    std::vector<std::string> asked;
    auto st = ApplyComponentTemplate(*store, dir_.path(), t, c.keys, false, &asked);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Is(kErrConfirmVars));
    EXPECT_EQ(st.error().message(), c.want);
    EXPECT_EQ(asked, c.asked);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir_.Sub(".quendal/env.json")), carried);
    ASSERT_TRUE(ApplyComponentTemplate(*store, dir_.path(), t, c.keys, /*confirmed=*/true));
    EXPECT_EQ(store->Effective(ctx_)->at("LD_PRELOAD"), "p.so");
  }
}

// A template variable too long for a command is refused when applied, with
// the variable named; nothing is written.
TEST_F(Templates, ApplyRefusesAVariableOverTheLimit) {
  ComponentTemplate t;
  t.vars = {TemplateVar{"PORT", "8080"}, TemplateVar{"HUGE", std::string(200 * 1024, 'x')}};
  auto st = ApplyComponentTemplate(*store_, dir_.path(), t, {});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("variable HUGE is too long: 204805 bytes with its name", 0),
            0u)
      << st.error().message();
  EXPECT_TRUE(store_->Effective(ctx_)->empty());
  EXPECT_FALSE(core::PathExists(dir_.Sub(".quendal/env.json")));
}

}  // namespace
}  // namespace localenv
