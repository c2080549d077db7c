#include "internal/quendaldesktop/modelforge/redact.h"

#include <gtest/gtest.h>

namespace modelforge {
namespace {

TEST(RedactSecretsTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"nothing secret here", "nothing secret here"},
      {"", ""},
      // Named secrets keep the name and separator.
      {"DB_PASSWORD = hunter2 rest", "DB_PASSWORD = •••• rest"},
      {"API_KEY=abc123", "API_KEY= ••••"},
      {"my_private:   x y", "my_private: •••• y"},
      {"client_secret :value", "client_secret : ••••"},
      {"monkey=banana", "monkey= ••••"},
      {"keyboard=qwerty", "keyboard=qwerty"},
      // Bearer credentials, 8 characters or more.
      {"Authorization: Bearer abcdefgh12345", "Authorization: ••••"},
      {"authorization: BEARER abc.def_gh-1", "authorization: ••••"},
      {"Bearer abc1234", "Bearer abc1234"},
      // Prefixed API keys.
      {"use sk-abcdefgh now", "use •••• now"},
      {"rk-live.key_12345678", "••••"},
      {"sk-abc", "sk-abc"},
      {"xsk-abcdefghij", "xsk-abcdefghij"},
      {"SK-abcdefghij", "SK-abcdefghij"},
      // GitHub tokens: at least 16 characters after the underscore.
      {"ghp_abcdefghijklmnop", "••••"},
      {"ghs_ABCDEFGHIJKLMNOPQRSTUV done", "•••• done"},
      {"ghp_abcdefghijklmno", "ghp_abcdefghijklmno"},
      // Patterns apply one after the other.
      {"token: sk-abcdefghijk", "token: ••••"},
      {"Bearer ghp_abcdefghijklmnopqrst", "Bearer ••••"},
      {"a sk-12345678\nb PASSWORD=x", "a ••••\nb PASSWORD= ••••"},
      // Masking twice changes nothing.
      {"API_KEY= ••••", "API_KEY= ••••"},
      {"DB_PASSWORD=•••• rest", "DB_PASSWORD=•••• rest"},
  };
  for (const auto& c : cases) EXPECT_EQ(RedactSecrets(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace modelforge
