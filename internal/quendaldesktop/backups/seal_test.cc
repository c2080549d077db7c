/*
 * Checks the round trip, the refusals and the key derivation in memory, with no files or server.
 * The random nonce makes sealed bytes differ from call to call, so sizes, inequality and the
 * reopened text are compared, not a fixed ciphertext. Error texts are matched whole, so rewording
 * one breaks these tests.
 */
#include "internal/quendaldesktop/backups/seal.h"

#include <gtest/gtest.h>

#include <string>

using namespace std::string_literals;

namespace backups {
namespace {

TEST(BackupSeal, RoundTripAndRefusals) {
  const std::string key = DeriveKey("session-token", "node-token");
  ASSERT_EQ(key.size(), 32u);
  // The s suffix keeps the zero byte and what follows; built from a bare literal, the string would
  // end there.
  const std::string plain = "tar bytes \0 with a zero"s;
  auto sealed = Encrypt(key, plain);
  ASSERT_TRUE(sealed);
  EXPECT_EQ(sealed->size(), plain.size() + kNonceSize + kTagSize);
  EXPECT_NE(*Encrypt(key, plain), *sealed);  // a fresh nonce each time
  auto opened = Decrypt(key, *sealed);
  ASSERT_TRUE(opened);
  EXPECT_EQ(*opened, plain);

  std::string altered = *sealed;
  // Index 14 lies behind the 12-byte nonce, in the ciphertext. The flipped bit leaves the length
  // as it was, so only the tag can give it away.
  altered[kNonceSize + 2] ^= 1;
  // The two short inputs fail at different checks: 15 bytes hold a nonce but leave 3 of the 16 tag
  // bytes, while the 5 of "short" do not even fill the nonce. The last two fail on the key before
  // the input is looked at.
  struct Case {
    std::string name;
    std::string key;
    std::string input;
    std::string want;
  } cases[] = {
      {"other session token", DeriveKey("other-token", "node-token"), *sealed,
       "cipher: message authentication failed"},
      {"altered byte", key, altered, "cipher: message authentication failed"},
      {"no room for a tag", key, sealed->substr(0, kNonceSize + 3),
       "cipher: message authentication failed"},
      {"shorter than a nonce", key, "short", "ciphertext too short"},
      {"no key", "", *sealed, "encryption key required"},
      {"bad key size", "0123456789", *sealed, "crypto/aes: invalid key size 10"},
  };
  for (const auto& c : cases) {
    auto r = Decrypt(c.key, c.input);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  EXPECT_EQ(Encrypt("", plain).error().message(), "encryption key required");
  EXPECT_TRUE(Encrypt(std::string(16, 'k'), plain));  // AES-128 takes it too
}

TEST(BackupSeal, KeyDerivation) {
  EXPECT_EQ(DeriveKey("  s  ", " n "), DeriveKey("s", "n"));
  EXPECT_NE(DeriveKey("s", "n"), DeriveKey("s", "m"));
  EXPECT_NE(DeriveKey("ab", "c"), DeriveKey("a", "bc"));  // the separator counts
  // A node token of blanks trims to nothing, so it counts as an empty one.
  EXPECT_EQ(DeriveKey("s", ""), DeriveKey("s", "   "));
  const std::string fp = KeyFingerprint(DeriveKey("s", "n"));
  EXPECT_EQ(fp.size(), 16u);
  EXPECT_EQ(fp.find_first_not_of("0123456789abcdef"), std::string::npos);
  // The same tokens must give the same fingerprint each time, or Restore would refuse backups it
  // can open.
  EXPECT_EQ(fp, KeyFingerprint(DeriveKey("s", "n")));
  EXPECT_NE(fp, KeyFingerprint(DeriveKey("s", "m")));
}

}  // namespace
}  // namespace backups
