/*
 * Runs Upload, Restore and List against a fake manager that keeps what was posted and logs the
 * requests, so both the wire form and the restored files can be looked at. The first test sends
 * one tar sealed and plain, restores both and then tries a key from another pairing; the second
 * forces refusals and passes null clients; the last looks at the metadata alone. Backups and the
 * request log build up within a test, so later counts and ids depend on the steps before them.
 */
#include "internal/quendaldesktop/backups/remote.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "internal/quendaldesktop/backups/archive.h"
#include "internal/quendaldesktop/backups/seal.h"
#include "internal/quendaldesktop/managerlink/client.h"
#include "internal/quendaldesktop/managerlink/fakemanager/fakemanager.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/testutil/testutil.h"

namespace backups {
namespace {

core::ContextPtr bg() { return core::Context::Background(); }

TEST(BackupRemote, UploadAndRestoreWithAndWithoutKey) {
  testutil::TempDir dir;
  dir.Write("t/session.json", R"({"id":"t"})");
  dir.Write("t/docs/a.md", "a");
  auto tar = PackSession(dir.Sub("t"));
  ASSERT_TRUE(tar);
  fakemanager::Server mgr;
  auto client = managerlink::New(mgr.url(), "account-token");
  // Made from the token the client signs in with and a node token; the wrong key further down
  // differs in the node token alone.
  const std::string key = DeriveKey("account-token", "node-token");

  struct Case {
    std::string name;
    std::string key;
  } cases[] = {{"sealed", key}, {"plain", ""}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    const auto& c = cases[i];
    // The trailing slash must not give an empty last element: "/home/me/project/" has to end up as
    // "project". The empty label makes SessionMeta fill in "Session t".
    Meta meta = SessionMeta("/home/me/project/", "t", "");
    ASSERT_TRUE(Upload(bg(), &client, meta, *tar, c.key)) << c.name;
    auto stored = mgr.Backups();
    // Both cases share the server: one backup after the sealed upload, two after the plain one,
    // and back() is the one just sent.
    ASSERT_EQ(stored.size(), i + 1) << c.name;
    const auto& b = stored.back();
    EXPECT_EQ(b.filename, "session.tar");
    EXPECT_EQ(b.content_type, "application/octet-stream");
    EXPECT_EQ(b.fields.at("workspaceFingerprint"), "project");
    EXPECT_EQ(b.fields.at("sessionId"), "t");
    EXPECT_EQ(b.fields.at("label"), "Session t");
    EXPECT_TRUE(b.fields.at("createdAt").ends_with("Z"));
    if (c.key.empty()) {
      EXPECT_EQ(b.payload, *tar);
      EXPECT_EQ(b.fields.count("encrypted"), 0u);
    } else {
      EXPECT_NE(b.payload, *tar);
      EXPECT_EQ(b.fields.at("encrypted"), "true");
      EXPECT_EQ(b.fields.at("keyFingerprint"), KeyFingerprint(key));
    }
    auto post = mgr.RequestsTo("POST", "/api/account/backups");
    EXPECT_EQ(post.back().headers.Get("Authorization"), "Bearer account-token");
    EXPECT_EQ(post.back().headers.Get("X-Client-Mode"), "token");

    // A folder for each case, so that the plain restore cannot pass on files the sealed one left.
    const std::string into = dir.Sub("restored-" + c.name);
    ASSERT_TRUE(Restore(bg(), &client, b.id, into, c.key)) << c.name;
    EXPECT_EQ(testutil::ReadFileOrEmpty(into + "/docs/a.md"), "a");
  }

  // Under another pairing the listed key fingerprint differs: refused before
  // anything is downloaded or decrypted, naming the cause.
  const std::string other = DeriveKey("account-token", "node-token-2");
  // Taken before the refused restore, so that the one request added after it can be told to be the
  // listing, where the fingerprint is read, and not a download.
  const size_t downloads = mgr.Requests().size();
  auto wrong = Restore(bg(), &client, mgr.Backups()[0].id, dir.Sub("wrong"), other);
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().Is(kErrKeyMismatch));
  EXPECT_EQ(wrong.error().message(),
            "backup \"b1\" was sealed under an earlier pairing (its key fingerprint is " +
                KeyFingerprint(key) + ", this desktop's is " + KeyFingerprint(other) +
                "): the key comes from the account session token and the node token, so it "
                "opens only with the tokens it was made under");
  auto after = mgr.Requests();
  ASSERT_EQ(after.size(), downloads + 1);
  EXPECT_EQ(after.back().target, "/api/account/backups");
  // The refusal also has to come before the target folder is made.
  EXPECT_FALSE(std::filesystem::exists(dir.Sub("wrong")));

  // A backup listed without a fingerprint: the decryption tells, in words.
  fakemanager::Backup bare;
  // Sealed under `key` but stored with no metadata, so there is no fingerprint to compare. Restore
  // gets as far as decrypting, and the cipher's own message ends up in the brackets of the error.
  // The two uploads came first, hence "b3".
  bare.payload = *Encrypt(key, *tar);
  mgr.AddBackup(bare);
  auto unopened = Restore(bg(), &client, mgr.Backups().back().id, dir.Sub("bare"), other);
  ASSERT_FALSE(unopened);
  EXPECT_TRUE(unopened.error().Is(kErrKeyMismatch));
  EXPECT_EQ(unopened.error().message(),
            "backup \"b3\" does not open with this desktop's key: it was sealed under an earlier "
            "pairing or account session, or it was altered (cipher: message authentication "
            "failed)");

  // The list is an optional inside a Result, so success and presence are checked apart. Three are
  // expected: sealed, plain and the bare one added straight to the server.
  auto listed = List(bg(), &client);
  ASSERT_TRUE(listed && listed->has_value());
  EXPECT_EQ((*listed)->size(), 3u);
}

TEST(BackupRemote, Failures) {
  fakemanager::Server mgr;
  auto client = managerlink::New(mgr.url(), "tok");
  // The blanks and the newline around the body show that the server's text is trimmed before it
  // goes behind "upload backup: ".
  mgr.Override("POST", "/api/account/backups", {413, " too large \n"});
  auto up = Upload(bg(), &client, {}, "x", "");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload backup: too large");
  EXPECT_EQ(Upload(bg(), nullptr, {}, "x", "").error().message(), "manager client required");
  // A refusal that quotes the account's token shows none.
  auto quoting = managerlink::New(mgr.url(), "backup-session-0123456789");
  // Takes the place of the 413 answer for the same route. The body repeats this client's token,
  // which must come out as bullets while the words around it stay.
  mgr.Override("POST", "/api/account/backups", {401, "session backup-session-0123456789 ended"});
  up = Upload(bg(), &quoting, {}, "x", "");
  ASSERT_FALSE(up);
  EXPECT_EQ(up.error().message(), "upload backup: session •••• ended");

  testutil::TempDir dir;
  // The slash in the id has to travel as %2F to remain one path segment; sent raw, "a/b" would
  // address another route. The request count below proves the escaped form was asked for.
  auto missing = Restore(bg(), &client, "a/b", dir.Sub("t"), "");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "download backup: backup not found");
  EXPECT_EQ(mgr.RequestsTo("GET", "/api/account/backups/a%2Fb/download").size(), 1u);
  EXPECT_EQ(Restore(bg(), nullptr, "b", dir.Sub("t"), "").error().message(),
            "manager client required");
}

TEST(BackupRemote, SessionMeta) {
  Meta m = SessionMeta("", "abc", "My label");
  // The entry is there even without a root: at() would throw if it had been left out.
  EXPECT_EQ(m.at("workspaceFingerprint"), "");
  EXPECT_EQ(m.at("label"), "My label");
  // Four and no more: the encryption entries are Upload's to add, once it has a key.
  EXPECT_EQ(m.size(), 4u);
  EXPECT_TRUE(core::ParseRFC3339(m.at("createdAt")));
  // RFC 3339 allows fractions of a second, so the parse above would let them through; the missing
  // dot is what proves whole seconds.
  EXPECT_EQ(m.at("createdAt").find('.'), std::string::npos);
}

}  // namespace
}  // namespace backups
