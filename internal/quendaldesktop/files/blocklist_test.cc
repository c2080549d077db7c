#include "internal/quendaldesktop/files/blocklist.h"

#include <gtest/gtest.h>

namespace files {
namespace {

TEST(Blocked, Table) {
  struct Case {
    std::string path, reason;  // empty reason: allowed
  } cases[] = {
      {".quendal/agents.json", "blocked: local secret store"},
      {".quendal/Config.JSON", "blocked: local secret store"},
      {" .quendal/env.local.json ", "blocked: local secret store"},
      {"sub/.quendal/config.json", ""},  // only the root's hidden folder
      {".quendal/sessions.json", ""},
      {"home/.ssh/id_rsa", "blocked: private key"},
      {"ID_ED25519", "blocked: private key"},
      {"id_rsa.pub", ""},
      {"config/Prod.PEM", "blocked: key/credential file"},
      {"tls.key", "blocked: key/credential file"},
      {"a.p12", "blocked: key/credential file"},
      {"store.keystore", "blocked: key/credential file"},
      {"my_secrets.txt", "blocked: secret-looking file name"},
      {"Credentials", "blocked: secret-looking file name"},
      {"aws_credential.json", "blocked: secret-looking file name"},
      {"secrets", "blocked: secret-looking file name"},
      {"secrets/notes.txt", ""},  // judged by its own name
      {"keys.txt", ""},
      {".env", ""},
      {".git/config", ""},
  };
  for (const auto& c : cases) {
    BlockResult b = Blocked(c.path);
    EXPECT_EQ(b.blocked, !c.reason.empty()) << c.path;
    EXPECT_EQ(b.reason, c.reason) << c.path;
  }
}

TEST(AgentBlocked, Table) {
  struct Case {
    std::string path, reason;
  } cases[] = {
      {".env", "blocked: environment/secret file"},
      {"app/.env.local", "blocked: environment/secret file"},
      {"prod.env", "blocked: environment/secret file"},
      {"PROD.ENV", "blocked: environment/secret file"},
      {"env.example", ""},
      {".environment", ""},
      {"server.pem", "blocked: key/credential file"},  // Blocked comes first
      {"src/main.go", ""},
      {".netrc", "blocked: credential file"},
      {"web/.npmrc", "blocked: credential file"},
      {"py/.PYPIRC", "blocked: credential file"},
      {".git-credentials", "blocked: secret-looking file name"},
      {"npmrc.md", ""},
      {".npmrc.example", ""},
  };
  for (const auto& c : cases) {
    BlockResult b = AgentBlocked(c.path);
    EXPECT_EQ(b.blocked, !c.reason.empty()) << c.path;
    EXPECT_EQ(b.reason, c.reason) << c.path;
  }
}

TEST(LanguageFor, Table) {
  struct Case {
    std::string name, want;
  } cases[] = {
      {"main.go", "go"},
      {"x.PY", "python"},
      {"run.sh", "shell"},
      {"a.bash", "shell"},
      {"a.ts", "typescript"},
      {"a.tsx", "tsx"},
      {"a.mjs", "javascript"},
      {"a.cjs", "javascript"},
      {"a.jsx", "jsx"},
      {"README.markdown", "markdown"},
      {"Makefile", "makefile"},
      {"GNUmakefile", "makefile"},
      {"rules.mk", "makefile"},
      {"a.yml", "yaml"},
      {"a.YAML", "yaml"},
      {"q.sql", "sql"},
      {"i.htm", "html"},
      {"s.css", "css"},
      {"p.json", "json"},
      {"c.toml", "toml"},
      {".env", "dotenv"},
      {".env.local", "dotenv"},
      {"prod.env", "dotenv"},
      {"a.env.bak", "dotenv"},
      {"a.rs", ""},
      {"noext", ""},
      {"a.", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(languageFor(c.name), c.want) << c.name;
  }
}

TEST(IgnoredDirs, ExactNames) {
  EXPECT_EQ(ignoredDirs.size(), 10u);
  for (std::string_view n : {".git", "node_modules", "vendor", "dist", "build", ".next", ".cache",
                             ".quendal", "target", "venv"}) {
    EXPECT_TRUE(isIgnoredDir(n)) << n;
  }
  for (std::string_view n : {"Build", "dist2", ".GIT", "src"}) EXPECT_FALSE(isIgnoredDir(n)) << n;
}

}  // namespace
}  // namespace files
