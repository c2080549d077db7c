#include <gtest/gtest.h>

#include "internal/quendaldesktop/prompt/prompt.h"
#include "internal/shared/secrets/secrets.h"

namespace prompt {
namespace {

TEST(RedactSecrets, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      // API keys of the secret, restricted and publishable kinds.
      {"key sk-abcdefgh here", "key [REDACTED] here"},
      {"key sk-abcdefg here", "key sk-abcdefg here"},
      {"RK-Live_1234-abcd and pk-test-12345678", "[REDACTED] and [REDACTED]"},
      {"mask-abcdefghijkl", "mask-abcdefghijkl"},
      // GitHub tokens.
      {"ghp_0123456789abcdefXYZ", "[REDACTED]"},
      {"gho_0123456789abcdef ghs_0123456789abcde", "[REDACTED] ghs_0123456789abcde"},
      {"ghx_0123456789abcdefXYZ", "ghx_0123456789abcdefXYZ"},
      // AWS access key ids: exactly 16 upper-case letters or digits.
      {"id AKIAIOSFODNN7EXAMPLE,", "id [REDACTED],"},
      {"AKIAIOSFODNN7EXAMPLEX", "AKIAIOSFODNN7EXAMPLEX"},
      {"akiaiosfodnn7example", "akiaiosfodnn7example"},
      // Bearer credentials: the word goes too.
      // Shorter, the masker's Authorization form still takes it.
      {"Authorization: Bearer abcdefghijk", "Authorization: [REDACTED]"},
      {"Authorization: Bearer abcdefghijkl", "Authorization: [REDACTED]"},
      {"bearer\teyJhbGciOi.J9.x-y_z", "[REDACTED]"},
      // Slack tokens.
      {"xoxb-1234567890", "[REDACTED]"},
      {"xoxp-123456789", "xoxp-123456789"},
      {"xoxz-1234567890", "xoxz-1234567890"},
      // Credential assignments keep their name and separator.
      {"password = \"hunter22\" ok", "password = [REDACTED] ok"},
      {"API_KEY: abc123xyz", "API_KEY: [REDACTED]"},
      {"apikey=abcdef", "apikey= [REDACTED]"},
      {"my_secret:xyz123456", "my_secret: [REDACTED]"},
      {"token=abc", "token=abc"},
      // The one name rule decides which names hold secrets.
      {"GPG_PASSPHRASE=correct-horse", "GPG_PASSPHRASE= [REDACTED]"},
      {"gpgPassphrase: battery-staple", "gpgPassphrase: [REDACTED]"},
      {"max_tokens=409600 keyboard=qwertyuiop", "max_tokens=409600 keyboard=qwertyuiop"},
      // Every name it takes, the short forms and the last words included.
      {"DB_CREDS=admin:hunter2 ADMIN_PW=hunter22 SESSION_COOKIE=s%3Aabc123",
       "DB_CREDS= [REDACTED] ADMIN_PW= [REDACTED] SESSION_COOKIE= [REDACTED]"},
      {"BASIC_AUTH=dXNlcjpw WEBHOOK_SIG=0a1b2c3d COOKIE_NAME=sid_cookie",
       "BASIC_AUTH= [REDACTED] WEBHOOK_SIG= [REDACTED] COOKIE_NAME=sid_cookie"},
      {"token: 'quoted-value'", "token: 'quoted-value'"},
      // Replaced by an earlier pattern, matched again by the assignment.
      {"api_key=sk-abcdefghijk", "api_key= [REDACTED]"},
      {"TOKEN: ghp_0123456789abcdef", "TOKEN: [REDACTED]"},
      {"", ""},
      {"nothing secret here", "nothing secret here"},
      // What the patterns miss, the masker takes, in the prompt's words.
      {"pull https://x-token-0123456789@github.com/o/r.git",
       "pull https://[REDACTED]@github.com/o/r.git"},
      {"db postgres://app:p@ss-w0rd@db:5432/x", "db postgres://app:[REDACTED]@db:5432/x"},
      {"GET /b?X-Amz-Signature=0a1b2c3d&x=1", "GET /b?X-Amz-Signature=[REDACTED]&x=1"},
      {"hub hf_AbCdEfGhIjKlMnOpQrStUvWxYz01 gh "
       "github_pat_11ABCDEFG0123456789abc_0123456789abcdefghijklmnop",
       "hub [REDACTED] gh [REDACTED]"},
      {"Authorization: Basic dXNlcjpwYXNzd29yZA==", "Authorization: [REDACTED]"},
      {"glpat-abcdefghijklmnopqrst", "[REDACTED]"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redactSecrets(c.in), c.want) << c.in;
    EXPECT_EQ(redactSecrets(c.want), c.want) << "redacted twice: " << c.in;
  }
}

// A secret the program holds (an agent's key of no known form) never enters
// a prompt.
TEST(RedactSecrets, HeldSecrets) {
  const std::string key = "prov-7Gq2LmX9vR4tZ8wB";
  secrets::Hold(key);
  EXPECT_EQ(redactSecrets("curl -H 'X-Api: " + key + "' https://h/v1"),
            "curl -H 'X-Api: [REDACTED]' https://h/v1");
}

}  // namespace
}  // namespace prompt
