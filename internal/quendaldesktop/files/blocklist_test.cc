#include "internal/quendaldesktop/files/blocklist.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include "internal/shared/testutil/testutil.h"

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
      {"a.b.PEM", "blocked: key/credential file"},
      {"x.pem.bak", ""},
      {"pem", ""},
      {"keystore", ""},
      {" tls.KEY\t", "blocked: key/credential file"},
      {"deploy_key", "blocked: private key"},
      {"deploy_key.pub", ""},
      {"my-private.ASC", "blocked: private key"},
      {"public.asc", ""},
      {".SSH", "blocked: ssh folder"},
      {"home/.ssh", "blocked: ssh folder"},
      {"home/.ssh/known_hosts", "blocked: ssh folder"},
      {"home/x.ssh/known_hosts", ""},
      {"\u00dcber/S\u00c9CRET.txt", ""},
      {"\u00dcber/SECRET-\u00e9.txt", "blocked: secret-looking file name"},
      {"\u00c9t\u00e9/ID_RSA", "blocked: private key"},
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
      // Private keys and the credential files of common tools; names that
      // only look alike stay readable.
      {"id_rsa_deploy", "blocked: private key"},
      {"keys/id_ed25519_sk", "blocked: private key"},
      {".ssh/id_ed25519_sk", "blocked: private key"},
      {"ID_ECDSA.old", "blocked: private key"},
      {"deploy_key", "blocked: private key"},
      {"ci/deploy_key-prod", "blocked: private key"},
      {"private.asc", "blocked: private key"},
      {"gpg/my-private-key.ASC", "blocked: private key"},
      {"key.ppk", "blocked: key/credential file"},
      {".ssh/config", "blocked: ssh folder"},
      {"home/.ssh/known_hosts", "blocked: ssh folder"},
      {".ssh/id_rsa.pub", "blocked: ssh folder"},
      {".ssh", "blocked: ssh folder"},
      {"home/.SSH", "blocked: ssh folder"},
      {".pgpass", "blocked: credential file"},
      {"db/.my.cnf", "blocked: credential file"},
      {".docker/config.json", "blocked: credential file"},
      {"home/.docker/config.json", "blocked: credential file"},
      {".kube/config", "blocked: credential file"},
      {"ops/.kube/config", "blocked: credential file"},
      {".vault-token", "blocked: credential file"},
      {".s3cfg", "blocked: credential file"},
      {"web/.htpasswd", "blocked: credential file"},
      {"_netrc", "blocked: credential file"},
      // Alike, but not keys or logins.
      {"id_rsa.pub", ""},
      {"id_rsa_deploy.pub", ""},
      {"id_rsabc", ""},
      {"deploy_keys.md", ""},
      {"public.asc", ""},
      {"docker/config.json", ""},
      {"my.docker/config.json", ""},
      {".kube/config.yaml", ""},
      {"kube/config", ""},
      {"ssh/config", ""},
      {"x.ssh/config", ""},
      {"my.cnf", ""},
      {"netrc", ""},
  };
  for (const auto& c : cases) {
    BlockResult b = AgentBlocked(c.path);
    EXPECT_EQ(b.blocked, !c.reason.empty()) << c.path;
    EXPECT_EQ(b.reason, c.reason) << c.path;
  }
}

// A commit holds back what the agent may not read and any file whose
// content opens with a private key, whatever its name.
TEST(HeldBackFromCommit, NamesAndContent) {
  testutil::TempDir tmp;
  struct Case {
    std::string path, content;
    bool held;
  } cases[] = {
      {"notes.txt", "-----BEGIN RSA PRIVATE KEY-----\nMIIE\n", true},
      {"a/b.txt", "\n  -----BEGIN OPENSSH PRIVATE KEY-----\nb3Bl\n", true},
      {"k", "\xEF\xBB\xBF-----BEGIN PRIVATE KEY-----\n", true},
      {"ec", "-----BEGIN EC PRIVATE KEY-----\n", true},
      {"enc", "-----BEGIN ENCRYPTED PRIVATE KEY-----\n", true},
      {"pgp.txt", "-----BEGIN PGP PRIVATE KEY BLOCK-----\n", true},
      {"putty", "PuTTY-User-Key-File-3: ssh-ed25519\n", true},
      {".pgpass", "db:5432:*:u:p\n", true},
      {"pub.txt", "-----BEGIN PUBLIC KEY-----\n", false},
      {"cert.txt", "-----BEGIN CERTIFICATE-----\n", false},
      {"pgp-pub.txt", "-----BEGIN PGP PUBLIC KEY BLOCK-----\n", false},
      {"doc.md", "How to make one:\n-----BEGIN RSA PRIVATE KEY-----\n", false},
      {"missing.txt", "", false},
  };
  for (const auto& c : cases) {
    if (c.path != "missing.txt") tmp.Write(c.path, c.content);
  }
  for (const auto& c : cases) {
    EXPECT_EQ(HeldBackFromCommit(tmp.path(), c.path), c.held) << c.path;
    EXPECT_EQ(AgentBlockedFile(tmp.path(), c.path).blocked, c.held) << c.path;
  }
  EXPECT_EQ(AgentBlockedFile(tmp.path(), "notes.txt").reason, "blocked: private key");
  EXPECT_EQ(AgentBlockedFile(tmp.path(), ".pgpass").reason, "blocked: credential file");
  // A link to a key inside goes with the key; one leading outside is never
  // read.
  ASSERT_EQ(::symlink("notes.txt", (tmp.path() + "/link").c_str()), 0);
  EXPECT_TRUE(HeldBackFromCommit(tmp.path(), "link"));
  ASSERT_EQ(::symlink("/etc/hostname", (tmp.path() + "/outside").c_str()), 0);
  EXPECT_FALSE(HeldBackFromCommit(tmp.path(), "outside"));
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
