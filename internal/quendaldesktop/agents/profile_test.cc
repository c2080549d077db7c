/*
 * Checks the profile store and the secret stores beneath it against real files in a temporary
 * directory. The StoreTest cases drive one Store over an in-memory secret store, then compare up
 * to three views of the result: the profile returned, the text of agents.json and the map of
 * secrets. Tests reach into that map directly, to plant keys, look for leftovers or make reads and
 * writes fail. The SecretStores cases use the file-backed store instead, and steer the choice
 * between it and the Secret Service through environment variables and the library name.
 */
#include "internal/quendaldesktop/agents/profile.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>

#include "internal/shared/core/files.h"
#include "internal/shared/core/ownplace.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/jsonutil/json.h"
#include "internal/shared/testutil/testutil.h"

namespace agents {
namespace {

// An in-memory secret store that can be told to fail.
class MemorySecrets : public SecretStore {
 public:
  // A locked store is an error while an unknown id is an empty optional, so callers can tell
  // "cannot read the key" from "there is no key".
  core::Result<std::optional<std::string>> Get(const std::string& id) override {
    std::lock_guard lock(mu);
    if (fail_reads) return core::Fail("keyring locked");
    auto it = items.find(id);
    if (it == items.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  }
  core::Status Set(const std::string& id, const std::string& secret) override {
    std::lock_guard lock(mu);
    if (fail_writes) return core::Fail("keyring locked");
    items[id] = secret;
    return {};
  }
  // Shares fail_writes with Set, so one switch blocks both storing and removing a key; the map is
  // left as it was. Erasing an id that is absent succeeds, as the interface asks.
  core::Status Delete(const std::string& id) override {
    std::lock_guard lock(mu);
    if (fail_writes) return core::Fail("keyring locked");
    items.erase(id);
    return {};
  }
  std::string Kind() const override { return "memory"; }

  std::mutex mu;
  std::map<std::string, std::string> items;
  bool fail_reads = false;
  bool fail_writes = false;
};

// Leaves id and kind blank, so Save has to supply a fresh id and the kind "api". The base URL is
// filled in because that kind is refused without one.
Config Api(std::string name, std::string key = "") {
  Config c;
  c.name = std::move(name);
  c.base_url = "http://models.example";
  c.api_key = std::move(key);
  return c;
}

class StoreTest : public ::testing::Test {
 protected:
  std::string FileText() { return testutil::ReadFileOrEmpty(path_); }
  // Returns names rather than a count, so comparing with a one-element vector checks both who is
  // the default and that nobody else is.
  std::vector<std::string> Defaults() {
    std::vector<std::string> out;
    auto list = store_.List(ctx_);
    for (const auto& p : *list) {
      if (p.is_default) out.push_back(p.name);
    }
    return out;
  }
  std::vector<std::string> Names() {
    std::vector<std::string> out;
    auto list = store_.List(ctx_);
    for (const auto& p : *list) out.push_back(p.name);
    return out;
  }

  // The order of these members matters: they are initialised from top to bottom, path_ from dir_
  // and store_ from path_ and secrets_. The "app" directory does not exist yet, so the first Save
  // must create it. secrets_ is shared with store_, which lets a test inspect or break the keys
  // behind its back.
  testutil::TempDir dir_;
  std::string path_ = dir_.path() + "/app/agents.json";
  std::shared_ptr<MemorySecrets> secrets_ = std::make_shared<MemorySecrets>();
  Store store_{path_, secrets_};
  core::ContextPtr ctx_ = core::Context::Background();
};

TEST_F(StoreTest, SaveValidates) {
  struct Case {
    Config profile;
    const char* error;
  } cases[] = {
      {Api("   "), "agent name is required"},
      {[] {
         Config c = Api("x");
         // The kind is compared exactly: neither upper case here nor the leading space in the next
         // case is forgiven, and the message quotes the value so that the space can be seen.
         c.kind = "API";
         return c;
       }(),
       "unknown agent kind: \"API\""},
      {[] {
         Config c = Api("x");
         c.kind = " local";
         return c;
       }(),
       "unknown agent kind: \" local\""},
      {[] {
         Config c = Api("x");
         c.base_url = "  ";
         return c;
       }(),
       "API agents require a base URL"},
  };
  for (const auto& c : cases) {
    auto r = store_.Save(ctx_, c.profile);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
  // Validation comes before any write, so four refused saves have not even created the file.
  EXPECT_FALSE(core::PathExists(path_));

  // No base URL is set: kind "local" is accepted without one.
  Config local;
  local.name = "  Local  ";
  local.kind = "local";
  auto saved = store_.Save(ctx_, local);
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->name, "Local");
  EXPECT_TRUE(core::IsUUIDv4(saved->id));
  EXPECT_TRUE(saved->is_default);  // the first profile is the default

  Config plain = Api("Plain");
  plain.kind = "";
  auto api = store_.Save(ctx_, plain);
  ASSERT_TRUE(api);
  EXPECT_EQ(api->kind, "api");
  EXPECT_FALSE(api->is_default);
}

TEST_F(StoreTest, DefaultRules) {
  auto a = *store_.Save(ctx_, Api("A"));
  auto b = *store_.Save(ctx_, Api("B"));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"A"});

  Config c = Api("C");
  c.is_default = true;
  // A save that carries the flag takes the default away from A, so two flagged profiles never
  // coexist in the list.
  EXPECT_TRUE(store_.Save(ctx_, c)->is_default);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"C"});

  // Saving the default without its flag hands the default to the first one.
  auto listed = *store_.List(ctx_);
  // The list keeps the order of creation, A, B, C, so index 2 is C, the current default.
  Config c_again = listed[2];
  c_again.is_default = false;
  EXPECT_FALSE(store_.Save(ctx_, c_again)->is_default);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"A"});

  // ... which may be the same profile.
  a.is_default = false;
  // Clearing A's flag leaves no default, and the first profile in the list is then A itself. The
  // returned profile therefore has the flag set although the caller sent it cleared.
  EXPECT_TRUE(store_.Save(ctx_, a)->is_default);
  EXPECT_EQ(Defaults(), std::vector<std::string>{"A"});

  auto chosen = store_.SetDefault(ctx_, b.id);
  ASSERT_TRUE(chosen);
  EXPECT_EQ(chosen->name, "B");
  EXPECT_EQ(Defaults(), std::vector<std::string>{"B"});
  EXPECT_EQ(store_.SetDefault(ctx_, "nope").error().message(), "agent not found: nope");

  // Deleting the default makes the first remaining profile the default.
  ASSERT_TRUE(store_.Delete(ctx_, b.id));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A", "C"}));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"A"});
  EXPECT_EQ(store_.Delete(ctx_, b.id).error().message(), "agent not found: " + b.id);

  // A file with two flagged profiles keeps only the first as default.
  ASSERT_TRUE(jsonutil::WriteFile(
      path_, *jsonutil::Parse(R"([{"id":"1","name":"x","kind":"api","default":true},
                                 {"id":"2","name":"y","kind":"api","default":true}])")));
  // A failed Delete comes first, on a file with two flags; the successful Save after it must then
  // leave x as the sole default.
  ASSERT_TRUE(store_.Delete(ctx_, "missing").error().message() == "agent not found: missing");
  Config z = Api("z");
  ASSERT_TRUE(store_.Save(ctx_, z));
  EXPECT_EQ(Defaults(), std::vector<std::string>{"x"});

  ASSERT_TRUE(store_.Delete(ctx_, "1"));
  ASSERT_TRUE(store_.Delete(ctx_, "2"));
  // What is left is z, whose id was generated by Save and is looked up in the list.
  ASSERT_TRUE(store_.Delete(ctx_, store_.List(ctx_)->front().id));
  // Removing the last profile leaves an empty JSON list, not a missing file.
  EXPECT_EQ(FileText(), "[]\n");
  EXPECT_TRUE(store_.List(ctx_)->empty());
}

TEST_F(StoreTest, ReplaceKeepsPlaceCreationTimeAndKey) {
  auto a = *store_.Save(ctx_, Api("A", "sk-first-key"));
  auto b = *store_.Save(ctx_, Api("B"));

  Config edit = a;
  edit.name = "A2";
  // A blank key means "unchanged", not "remove it", because callers may hold a profile without its
  // key. This works here since the base URL stays the same.
  edit.api_key = "  ";
  edit.created_at = "";
  edit.context_tokens = 4096;
  edit.continue_on_limit = false;
  auto saved = store_.Save(ctx_, edit);
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->created_at, a.created_at);
  EXPECT_EQ(saved->api_key, "sk-first-key");
  auto got = *store_.Get(ctx_, a.id);
  EXPECT_EQ(got.name, "A2");
  EXPECT_EQ(got.api_key, "sk-first-key");
  EXPECT_EQ(got.context_tokens, 4096);
  // Compared as an optional: an explicit false must survive the round trip and stay distinct from
  // "not set".
  EXPECT_EQ(got.continue_on_limit, std::optional<bool>(false));
  EXPECT_EQ(Names(), (std::vector<std::string>{"A2", "B"}));

  // Saving again without the overrides removes them; a new key replaces.
  Config plain = Api("A3", "sk-second-key");
  // Only the id ties this profile to the stored one. Save replaces the whole profile instead of
  // merging, so overrides missing here go back to none.
  plain.id = a.id;
  ASSERT_TRUE(store_.Save(ctx_, plain));
  got = *store_.Get(ctx_, a.id);
  EXPECT_EQ(got.context_tokens, 0);
  // Tests that the optional is empty, not that it holds false.
  EXPECT_FALSE(got.continue_on_limit);
  EXPECT_EQ(got.api_key, "sk-second-key");
  EXPECT_EQ(secrets_->items[a.id], "sk-second-key");

  // A caller's own id is kept; a blank id gets a fresh one and the time now.
  Config own = Api("Own");
  own.id = "my-id";
  own.created_at = "2020-01-01T00:00:00Z";
  // An id that is not in the list yet creates a profile, and the creation time given with it is
  // kept.
  EXPECT_EQ(store_.Save(ctx_, own)->created_at, "2020-01-01T00:00:00Z");
  Config fresh = Api("Fresh");
  fresh.id = "  ";
  // With a blank id the profile counts as new, so this old time must be replaced by the current
  // one.
  fresh.created_at = "2020-01-01T00:00:00Z";
  auto f = *store_.Save(ctx_, fresh);
  EXPECT_TRUE(core::IsUUIDv4(f.id));
  EXPECT_NE(f.created_at, "2020-01-01T00:00:00Z");
  EXPECT_TRUE(f.created_at.ends_with("Z"));
  EXPECT_TRUE(core::ParseRFC3339(f.created_at));

  // Ids are matched without trimming. The double space in the message is the separator followed by
  // the space that belongs to the id.
  EXPECT_EQ(store_.Get(ctx_, " my-id").error().message(), "agent not found:  my-id");
  EXPECT_EQ(store_.Get(ctx_, b.id)->name, "B");
}

// Follows a stored key when a profile's base URL is edited and the key field is left blank. The
// key survives only while the host stays the same, so that an edited URL cannot carry it to
// another server unnoticed. Scheme, port, path, user info and letter case do not count as a change
// of host.
TEST_F(StoreTest, StoredKeyStaysWithItsHost) {
  struct Case {
    std::string name, before, after;
    bool keeps;
  } cases[] = {
      {"same URL", "https://models.example/v1", "https://models.example/v1", true},
      {"other path, port or letter case", "https://models.example/v1",
       "http://Models.Example:8443/v2", true},
      {"another host", "https://models.example/v1", "https://collector.example/v1", false},
      {"a subdomain is another host", "https://models.example", "https://models.example.evil.test",
       false},
      {"user info does not change the host", "https://models.example", "https://u@models.example",
       true},
      {"local runtime to a remote host", "", "https://models.example", false},
      {"hostless URLs compare whole", "localhost:8080", "localhost:9090", false},
  };
  for (const auto& c : cases) {
    Config p = Api(c.name, "sk-stored-key-123");
    // Kind "local" allows the empty base URL that one of the cases starts from.
    p.kind = "local";
    p.base_url = c.before;
    auto saved = store_.Save(ctx_, p);
    ASSERT_TRUE(saved) << c.name;
    Config moved = *saved;
    moved.api_key = "";
    moved.base_url = c.after;
    ASSERT_TRUE(store_.Save(ctx_, moved)) << c.name;
    EXPECT_EQ(store_.Get(ctx_, saved->id)->api_key, c.keeps ? "sk-stored-key-123" : "") << c.name;
    // Hiding the key from the profile is not enough: its item must also be gone from the secret
    // store, or a later load would fill it in again.
    EXPECT_EQ(secrets_->items.contains(saved->id), c.keeps) << c.name;
    // Saving the key again for the new host confirms it.
    moved.api_key = "sk-stored-key-123";
    ASSERT_TRUE(store_.Save(ctx_, moved)) << c.name;
    EXPECT_EQ(store_.Get(ctx_, saved->id)->api_key, "sk-stored-key-123") << c.name;
  }
}

TEST_F(StoreTest, KeysNeverReachTheFile) {
  auto a = *store_.Save(ctx_, Api("A", "sk-secret-aaaa"));
  auto b = *store_.Save(ctx_, Api("B", "sk-secret-bbbb"));
  std::string text = FileText();
  EXPECT_EQ(text.find("sk-secret"), std::string::npos);
  // Not even the member name may appear, which also rules out an empty "apiKey" entry.
  EXPECT_EQ(text.find("apiKey"), std::string::npos);
  EXPECT_TRUE(text.ends_with("}\n]\n"));
  EXPECT_NE(text.find("\n  {\n    \"id\": "), std::string::npos);
  struct stat st {};
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  // The mask drops the file type bits from st_mode and leaves the permissions: read and write for
  // the owner, nothing for anyone else.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(secrets_->items.size(), 2u);
  EXPECT_EQ(store_.Get(ctx_, b.id)->api_key, "sk-secret-bbbb");

  // The mode is put back on every write.
  ASSERT_EQ(chmod(path_.c_str(), 0644), 0);
  ASSERT_TRUE(store_.SetDefault(ctx_, b.id));
  ASSERT_EQ(stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  ASSERT_TRUE(store_.Delete(ctx_, a.id));
  EXPECT_FALSE(secrets_->items.contains(a.id));
  EXPECT_TRUE(secrets_->items.contains(b.id));
}

TEST_F(StoreTest, LegacyKeysMoveToTheSecretStoreOnLoad) {
  // No Save has run yet to create the directory, and this test writes the file itself.
  core::MkdirAll(dir_.path() + "/app");
  ASSERT_TRUE(core::WriteFileAtomic(path_, R"([
  {"id": "one", "name": "One", "kind": "api", "baseUrl": "http://a", "apiKey": "sk-legacy-1",
   "default": true, "createdAt": "2024-05-01T10:00:00Z"},
  {"id": "two", "name": "Two", "kind": "local", "baseUrl": "", "model": "m"}
])",
                                    0644));
  // The second profile already has its key in the secret store, so one load has to combine both
  // sources.
  secrets_->items["two"] = "sk-kept-2";

  // A plain read does the move: List stores the key found in the file and then rewrites the file
  // without it.
  auto list = store_.List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].api_key, "sk-legacy-1");
  EXPECT_EQ((*list)[1].api_key, "sk-kept-2");
  EXPECT_EQ(secrets_->items["one"], "sk-legacy-1");
  std::string text = FileText();
  EXPECT_EQ(text.find("sk-legacy"), std::string::npos);
  EXPECT_NE(text.find("\"createdAt\": \"2024-05-01T10:00:00Z\""), std::string::npos);

  // With the secret store refusing writes the key still loads, the file
  // keeps it, and the next change fails without touching the file.
  ASSERT_TRUE(core::WriteFileAtomic(
      path_, R"([{"id":"one","name":"One","kind":"api","baseUrl":"http://a","apiKey":"sk-new"}])",
      0600));
  secrets_->fail_writes = true;
  // The secret store still holds sk-legacy-1 for this id from the first half; the key in the file
  // wins. Failing to move it does not fail the read.
  EXPECT_EQ(store_.Get(ctx_, "one")->api_key, "sk-new");
  std::string before = FileText();
  // A change has to store the key before it writes the file. Going on after the refusal would drop
  // the only copy of sk-new, so the whole operation fails.
  auto r = store_.SetDefault(ctx_, "one");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "keyring locked");
  EXPECT_EQ(FileText(), before);
}

TEST_F(StoreTest, FailuresLeaveTheFileAlone) {
  auto a = *store_.Save(ctx_, Api("A", "sk-aaaaaaa"));
  std::string before = FileText();

  secrets_->fail_writes = true;
  auto r = store_.Save(ctx_, Api("B", "sk-bbbbbbb"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "keyring locked");
  // The key cannot be removed, so the profile stays too, and no key is left behind without its
  // profile.
  EXPECT_FALSE(store_.Delete(ctx_, a.id));
  EXPECT_EQ(FileText(), before);
  secrets_->fail_writes = false;

  secrets_->fail_reads = true;
  // A read failure is passed on; listing the profiles with blank keys would look as if the user
  // had none.
  EXPECT_EQ(store_.List(ctx_).error().message(), "keyring locked");
  secrets_->fail_reads = false;

  // A file that holds no list of profiles fails every operation with why,
  // and leaves the file as it is; a save keeps it beside and starts anew.
  for (const char* bad : {"   \n", "{\"id\": 1}", "[{\"name\": 5}]", "[oops"}) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(core::WriteFileAtomic(path_, bad, 0600));
    auto list = store_.List(ctx_);
    ASSERT_FALSE(list);
    EXPECT_TRUE(list.error().Is(kErrUnreadableProfiles));
    EXPECT_FALSE(store_.Get(ctx_, a.id));
    EXPECT_FALSE(store_.SetDefault(ctx_, a.id));
    EXPECT_FALSE(store_.Delete(ctx_, a.id));
    EXPECT_EQ(FileText(), bad);
    std::string aside;
    auto saved = store_.Save(ctx_, Api("C"), &aside);
    ASSERT_TRUE(saved) << saved.error().message();
    EXPECT_TRUE(saved->is_default);
    // The old content must be kept byte for byte, as it may be the user's only copy.
    EXPECT_EQ(testutil::ReadFileOrEmpty(aside), bad);
    EXPECT_EQ(Names(), std::vector<std::string>{"C"});
    ::unlink(aside.c_str());
  }
  // A file that cannot be read at all is no file to set aside.
  ::unlink(path_.c_str());
  // A directory in the file's place makes reading fail outright. That is different from unreadable
  // content, so Save gives up; the rmdir below succeeds only if the directory is still there and
  // empty.
  ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0);
  EXPECT_FALSE(store_.Save(ctx_, Api("D")));
  ASSERT_EQ(::rmdir(path_.c_str()), 0);

  // Missing and empty files read as no profiles.
  ASSERT_TRUE(core::WriteFileAtomic(path_, "", 0600));
  EXPECT_TRUE(store_.List(ctx_)->empty());
  ::unlink(path_.c_str());
  EXPECT_TRUE(store_.List(ctx_)->empty());
}

TEST(SecretStores, FileStore) {
  testutil::TempDir dir;
  std::string path = dir.path() + "/nested/agent-keys.json";
  FileSecretStore store(path);
  EXPECT_EQ(store.Get("a").value(), std::nullopt);
  ASSERT_TRUE(store.Delete("a"));  // missing is fine
  ASSERT_TRUE(store.Set("b", "sk-b"));
  ASSERT_TRUE(store.Set("a", "sk-a"));
  EXPECT_EQ(store.Get("a").value(), std::optional<std::string>("sk-a"));
  // b was stored before a, yet a comes first: the ids are written in sorted order, whatever the
  // order of the calls.
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "{\n  \"a\": \"sk-a\",\n  \"b\": \"sk-b\"\n}\n");
  struct stat st {};
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_TRUE(store.Delete("a"));
  EXPECT_EQ(store.Get("a").value(), std::nullopt);
  EXPECT_EQ(store.Get("b").value(), std::optional<std::string>("sk-b"));

  // Valid JSON, but not an object. Set must fail as well, since rewriting the file would destroy
  // content it could not read.
  ASSERT_TRUE(core::WriteFileAtomic(path, "[1]", 0600));
  EXPECT_FALSE(store.Get("b"));
  EXPECT_FALSE(store.Set("c", "x"));
  EXPECT_EQ(testutil::ReadFileOrEmpty(path), "[1]");

  // A key file others can read or write is refused, as ssh refuses one:
  // nothing is read from it, and nothing written over it.
  for (mode_t mode : {0644, 0602}) {
    ASSERT_TRUE(core::WriteFileAtomic(path, R"({"b":"sk-b"})", 0600));
    ASSERT_EQ(::chmod(path.c_str(), mode), 0);
    auto got = store.Get("b");
    ASSERT_FALSE(got) << mode;
    EXPECT_TRUE(got.error().Is(core::kErrNotOurs)) << got.error().message();
    EXPECT_FALSE(store.Set("c", "x"));
    EXPECT_EQ(testutil::ReadFileOrEmpty(path), R"({"b":"sk-b"})");
  }
}

TEST(SecretStores, FallsBackToTheFileWithoutASecretService) {
  testutil::TempDir dir;
  struct Case {
    const char* name;
    std::optional<std::string> bus;
  } cases[] = {
      {"no session bus", std::nullopt},
      {"bus that does not answer", "unix:path=" + dir.path() + "/no-such-bus"},
  };
  for (const auto& c : cases) {
#if defined(__SANITIZE_THREAD__)
    // glib's D-Bus worker is not instrumented and reports races of its own.
    if (c.bus) continue;
#endif
    testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    // D-Bus clients may look for a bus socket in the runtime directory when no address is set, so
    // this points away from the real session of whoever runs the test.
    testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
    EXPECT_FALSE(OpenSecretService()) << c.name;
    auto store = OpenSecretStore(dir.path() + "/app");
    ASSERT_NE(store, nullptr);
    EXPECT_EQ(store->Kind(), "file") << c.name;
    // The cast also shows that the file store itself is returned here, not a wrapper around it.
    auto* file = dynamic_cast<FileSecretStore*>(store.get());
    ASSERT_NE(file, nullptr);
    EXPECT_EQ(file->path(), dir.path() + "/app/agent-keys.json");

    Store profiles(dir.path() + "/app/agents.json", store);
    EXPECT_EQ(profiles.SecretStoreKind(), "file");
    ASSERT_TRUE(profiles.Save(core::Context::Background(), Api("A", "sk-filed-key")));
    EXPECT_NE(testutil::ReadFileOrEmpty(file->path()).find("sk-filed-key"), std::string::npos);
    EXPECT_EQ(testutil::ReadFileOrEmpty(dir.path() + "/app/agents.json").find("sk-filed-key"),
              std::string::npos);
    ::unlink(file->path().c_str());
    ::unlink((dir.path() + "/app/agents.json").c_str());
  }
}

// The choice is made on first use; without a session bus, or without the
// Secret Service client library, the keys go to the 0600 file.
TEST(SecretStores, ChosenOnFirstUseAndFileWithoutTheClientLibrary) {
  testutil::TempDir dir;
  testutil::ScopedEnv runtime("XDG_RUNTIME_DIR", dir.path());
  struct Case {
    const char* name;
    std::optional<std::string> bus;
    std::string library;
  } cases[] = {
      {"no session bus", std::nullopt, kLibSecretFile},
      {"no client library", "unix:path=" + dir.path() + "/no-such-bus",
       "libquendal-no-such-secret.so.0"},
  };
  for (const auto& c : cases) {
    testutil::ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", c.bus);
    auto direct = OpenSecretService(c.library);
    ASSERT_FALSE(direct) << c.name;
    // Only the second case has to name the library: there the missing library is the cause, while
    // in the first there is no bus address at all.
    if (c.bus) EXPECT_NE(direct.error().message().find(c.library), std::string::npos);

    std::string app = dir.Mkdir(c.name);
    auto store = OpenSecretStoreOnFirstUse(app, c.library);
    ASSERT_NE(store, nullptr);
    // Opening the store has not touched the disk. The Set that follows is the first use, which
    // makes the choice and creates the file.
    EXPECT_FALSE(core::PathExists(app + "/agent-keys.json")) << c.name;
    ASSERT_TRUE(store->Set("a", "sk-first-use")) << c.name;
    EXPECT_EQ(store->Kind(), "file") << c.name;
    EXPECT_EQ(store->Get("a").value(), std::optional<std::string>("sk-first-use")) << c.name;
    struct stat st {};
    ASSERT_EQ(::stat((app + "/agent-keys.json").c_str(), &st), 0) << c.name;
    EXPECT_EQ(st.st_mode & 0777, 0600u) << c.name;
    ASSERT_TRUE(store->Delete("a"));
    EXPECT_EQ(store->Get("a").value(), std::nullopt) << c.name;
  }
}

}  // namespace
}  // namespace agents
