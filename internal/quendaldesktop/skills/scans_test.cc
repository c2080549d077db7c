#include "internal/quendaldesktop/skills/scans.h"

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/quendaldesktop/skills/skills_fixture_test.h"
#include "internal/shared/core/strings.h"

namespace skills {
namespace {

TEST(MaskSecretsTest, KeyStaysValueIsGoneToTheEndOfItsToken) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"password = hunter22!", "password = [REDACTED]"},
      // The one name rule decides which names hold secrets.
      {"GPG_PASSPHRASE=abcdefgh12", "GPG_PASSPHRASE= [REDACTED]"},
      {"max_tokens=409600000 token=abcdefgh12", "max_tokens=409600000 token= [REDACTED]"},
      {"DB_CREDS=adminhunter2", "DB_CREDS= [REDACTED]"},
      {"ADMIN_PW=hunter22x SESSION_COOKIE=sabc1234xyz",
       "ADMIN_PW= [REDACTED] SESSION_COOKIE= [REDACTED]"},
      {"BASIC_AUTH=dXNlcjpwYXNz COOKIE_NAME=session_id",
       "BASIC_AUTH= [REDACTED] COOKIE_NAME=session_id"},
      {"DB_PASSWORD: 'abcdefgh!x y'", "DB_PASSWORD: [REDACTED]'"},
      {"api-key=\"abcdefgh12 and more\" next", "api-key= [REDACTED]\" next"},
      {"token:abcdefgh@@secret, x", "token: [REDACTED] x"},
      {"id AKIAABCDEFGHIJKLMNOP in text", "id [REDACTED] in text"},
      {"key sk-abcdefghijklmnopqrstuvwxyz", "key [REDACTED]"},
      {"-----BEGIN OPENSSH PRIVATE KEY-----", "[REDACTED]"},
      // Two rules on one line: both spans are masked.
      {"secret=AKIAABCDEFGHIJKLMNOP sk-abcdefghijklmnopqrstuvwxyz",
       "secret= [REDACTED] [REDACTED]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(maskSecrets(in), want) << in;
}

TEST(ScanLinesTest, HitsPerScanner) {
  struct Case {
    LineScanner scan;
    std::string content;
    std::string want;  // empty: nothing found
  };
  const std::vector<Case> cases = {
      {scanSecretsInText, "a\n  password: abcdefgh1  \n", "f:2: password: [REDACTED]"},
      {scanSecretsInText, "password: abcdefg\npassword abcdefgh123\n", ""},
      {scanSecretsInText, "max_tokens: 4096000000\nSSH_PASSPHRASE: abcdefgh1\n",
       "f:2: SSH_PASSPHRASE: [REDACTED]"},
      {scanSecretsInText, "x AKIAABCDEFGHIJKLMNOP token=AKIAABCDEFGHIJKLMNOP\n",
       "f:1: x [REDACTED] token= [REDACTED]"},
      {scanConflictsInText, "a\n  <<<<<<< HEAD\nb\n=======\n>>>>>>> x\n",
       "f:2:   <<<<<<< HEAD\nf:4: =======\nf:5: >>>>>>> x"},
      {scanConflictsInText, "Title\n==========\n", "f:2: =========="},
      {scanConflictsInText, "<<<<<< six\n", ""},
      {scanTodosInText, "// todo: x\n  # FIXME later  \nTODOS\nhackathon\n",
       "f:1: // todo: x\nf:2: # FIXME later"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.content);
    auto [text, found] = c.scan("f", c.content);
    EXPECT_EQ(found, !c.want.empty());
    EXPECT_EQ(text, c.want);
  }
}

TEST_F(SkillsTest, FileScansOverAFixtureTree) {
  tmp_.Write("src/config.yml", "user: me\npassword: supersecret99\n");
  tmp_.Write("src/main.go", "// TODO: split\nfunc main() {}\n");
  tmp_.Write("src/merge.txt", "<<<<<<< ours\n");
  tmp_.Write("src/.env", "TOKEN=abcdefghijkl\n");  // blocked for the agent
  tmp_.Write("src/img.bin", std::string("\0password=abcdefghij", 21));
  tmp_.Write("docs/readme.md", "nothing\n");

  EXPECT_EQ(Ok("scan_secrets", {{"path", "src"}}, false), "src/config.yml:2: password: [REDACTED]");
  EXPECT_EQ(Ok("list_todos", {{"path", "src/"}}, false), "src/main.go:1: // TODO: split");
  EXPECT_EQ(Ok("scan_conflicts", {}, false), "src/merge.txt:1: <<<<<<< ours");
  EXPECT_EQ(Ok("scan_secrets", {{"path", "src/.env"}}, false), "No matches.");
  EXPECT_EQ(Ok("list_todos", {{"path", "docs"}}, false), "No matches.");
  EXPECT_EQ(Err("scan_secrets", {{"path", "nope/missing.txt"}}, false).starts_with("path "), true);
}

TEST_F(SkillsTest, ScanLargeFiles) {
  tmp_.Write("a/small.txt", "x");
  tmp_.Write("a/big.bin", std::string(1048576, '\0'));
  tmp_.Write("a/mid.txt", std::string(100, 'm'));
  EXPECT_EQ(Ok("scan_large_files", {{"path", "a"}}, false), "a/big.bin (1048576 bytes)");
  for (const auto& v : {jsonutil::Json(0), jsonutil::Json("abc"), jsonutil::Json(-5)}) {
    EXPECT_EQ(Ok("scan_large_files", {{"path", "a"}, {"minBytes", v}}, false),
              "a/big.bin (1048576 bytes)");
  }
  EXPECT_EQ(Ok("scan_large_files", {{"path", "a"}, {"minBytes", "100b"}}, false),
            "a/big.bin (1048576 bytes)\na/mid.txt (100 bytes)");
  EXPECT_EQ(Ok("scan_large_files", {{"path", "a"}, {"minBytes", 2000000}}, false),
            "No files >= 2000000 bytes.");
  // Only what the scope collects is examined.
  EXPECT_EQ(Ok("scan_large_files", {{"path", "a"}, {"max", 1}, {"minBytes", 1}}, false),
            "a/big.bin (1048576 bytes)");
}

}  // namespace
}  // namespace skills
