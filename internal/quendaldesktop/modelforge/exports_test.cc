/*
 * Runs the store's validation, JSONL export and package building against a temporary forge folder
 * and compares the output with exact strings. The fixture writes the JSON files by hand, so the
 * records can hold things the store's own create calls would refuse or mask. A plain table test
 * covers the slug and package id rules without a folder. Since the expected text is byte exact, a
 * change in key order, escaping or spacing in the JSON code shows up here.
 */
#include <gtest/gtest.h>

#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/shared/testutil/testutil.h"

namespace modelforge {
namespace {

// A forge folder with fixed records, so exports can be compared byte for
// byte.
class ExportsTest : public ::testing::Test {
 protected:
  // The records cover the edge cases: "d1" has characters that get escaped, a secret, an unknown
  // role, a blank message and an untagged example; "d2" has no examples; "d3" has a name without a
  // slug, an example without messages and a role in the wrong case. The second personality has an
  // empty id and neither role nor tone.
  void SetUp() override {
    dir_.Write("forge/datasets.json", R"([
  {"id": "d1", "name": "Support & Sales", "personalityId": "p1", "tags": ["s"],
   "examples": [
     {"id": "e1", "messages": [{"role": "system", "content": "Be <nice>"},
                               {"role": "user", "content": "key is API_KEY=abc"}], "tags": ["x", "y"]},
     {"id": "e2", "messages": [{"role": "tool", "content": "ok"}, {"role": "assistant", "content": "  "}]}
   ], "createdAt": "c", "updatedAt": "u"},
  {"id": "d2", "name": "Empty", "examples": [], "createdAt": "c", "updatedAt": "u"},
  {"id": "d3", "name": "---", "examples": [{"id": "e3", "messages": []},
     {"id": "e4", "messages": [{"role": "User", "content": "hi"}]}], "createdAt": "c", "updatedAt": "u"}
])");
    dir_.Write("forge/personalities.json", R"([
  {"id": "p1", "name": "Hello, World!", "role": "a guide", "tone": "warm", "rules": ["r1"],
   "systemPrompt": "", "tags": ["t1"], "createdAt": "2024-01-02T03:04:05Z", "updatedAt": "2024-01-02T03:04:05Z"},
  {"id": "", "name": "--", "systemPrompt": "S", "createdAt": "c", "updatedAt": "u"}
])");
  }

  // Must stay declared before store_, whose initializer takes its path from this folder.
  testutil::TempDir dir_;
  // Built before SetUp writes the files. That works because the store reads its file on each call
  // and keeps no records in memory.
  Store store_{dir_.Sub("forge")};
};

// In "d1" the two messages of the second example break one rule each: "tool" is no valid role, and
// the two spaces of the other message count as empty. That makes two issues, both for example 2.
TEST_F(ExportsTest, ValidateDataset) {
  struct Case {
    std::string id;
    std::string want;
  } cases[] = {
      {"d1", R"({"ok":false,"examplesCount":2,"issues":["example 2 has invalid role \"tool\"",)"
             R"("example 2 has an empty message"]})"},
      {"d2", R"({"ok":false,"examplesCount":0,"issues":["dataset has no examples"]})"},
      {"d3", R"({"ok":false,"examplesCount":2,"issues":["example 1 has no messages",)"
             R"("example 2 has invalid role \"User\""]})"},
  };
  for (const auto& c : cases) {
    auto r = store_.ValidateDataset(c.id);
    ASSERT_TRUE(r) << c.id;
    EXPECT_EQ(jsonutil::Marshal(ToJson(*r)), c.want);
  }
  EXPECT_EQ(store_.ValidateDataset("nope").error().message(), "dataset not found");
  // Replaces the whole file during the test; the next call sees the new content because nothing is
  // cached. The record leaves out the timestamps, which still loads.
  dir_.Write("forge/datasets.json", R"([{"id":"ok","name":"n","examples":[{"id":"e",)"
                                    R"("messages":[{"role":"user","content":"x"}]}]}])");
  EXPECT_EQ(jsonutil::Marshal(ToJson(*store_.ValidateDataset("ok"))),
            R"({"ok":true,"examplesCount":1,"issues":[]})");
}

TEST_F(ExportsTest, ExportJSONL) {
  EXPECT_EQ(*store_.ExportJSONL("d1"),
            R"({"messages":[{"role":"system","content":"Be \u003cnice\u003e"},)"
            R"({"role":"user","content":"key is API_KEY= ••••"}],)"
            R"("metadata":{"personalityId":"p1","tags":["x","y"]}})"
            "\n"
            R"({"messages":[{"role":"tool","content":"ok"},{"role":"assistant","content":"  "}],)"
            R"("metadata":{"personalityId":"p1","tags":null}})"
            "\n");
  // No examples means no lines at all, not even a newline.
  EXPECT_EQ(*store_.ExportJSONL("d2"), "");
  EXPECT_EQ(
      *store_.ExportJSONL("d3"),
      R"({"messages":[],"metadata":{"personalityId":"","tags":null}})"
      "\n"
      R"({"messages":[{"role":"User","content":"hi"}],"metadata":{"personalityId":"","tags":null}})"
      "\n");
  EXPECT_EQ(store_.ExportJSONL("nope").error().message(), "dataset not found");
}

// In "Café Ünïcode 2" the bytes of é, the space and Ü form a single gap, so one dash stands
// between "caf" and "n". In "ÀB" the gap comes before any kept character and leaves no dash.
TEST(SlugTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  Hello, World!  ", "hello-world"},
      {"---", ""},
      {"Café Ünïcode 2", "caf-n-code-2"},
      {"ÀB", "b"},
      {"a__b..c", "a-b-c"},
      {"ABC123", "abc123"},
  };
  for (const auto& c : cases) EXPECT_EQ(slug(c.in), c.want) << c.in;
  // The three steps in order: the name's slug, then the id's slug when the name has none, then the
  // fixed word.
  EXPECT_EQ(packageID("id-1", "My Pack"), "my-pack");
  EXPECT_EQ(packageID("ID 1", "---"), "id-1");
  EXPECT_EQ(packageID("", "--"), "package");
}

TEST_F(ExportsTest, PersonalityPackage) {
  auto pkg = store_.PersonalityPackage("p1");
  ASSERT_TRUE(pkg) << pkg.error().message();
  // The file form is indented and ends with a newline. Unset fields such as emoji and strengths
  // are missing, while the empty systemPrompt stays.
  const std::string json =
      "{\n  \"id\": \"p1\",\n  \"name\": \"Hello, World!\",\n  \"role\": \"a guide\",\n"
      "  \"tone\": \"warm\",\n  \"rules\": [\n    \"r1\"\n  ],\n  \"systemPrompt\": \"\",\n"
      "  \"tags\": [\n    \"t1\"\n  ],\n  \"createdAt\": \"2024-01-02T03:04:05Z\",\n"
      "  \"updatedAt\": \"2024-01-02T03:04:05Z\"\n}\n";
  EXPECT_EQ(pkg->files.size(), 2u);
  EXPECT_EQ(pkg->files["personality.json"], json);
  EXPECT_EQ(pkg->files["README.md"],
            "# Hello, World!\n\n**Role:** a guide\n\n**Tone:** warm\n\n"
            "Zorvak Tidewell personality package (data only). Zorvak will not run code from "
            "packages.\n");
  // The digest is computed from the expected text above, so this also checks that the manifest
  // hashes the same bytes that the package carries.
  EXPECT_EQ(
      packages::CompactManifest(pkg->manifest),
      R"({"schemaVersion":"zorvak.package.v1","id":"hello-world","name":"Hello, World!",)"
      R"("version":"0.1.0","type":"personality","description":"a guide","author":{"name":""},)"
      R"("tags":["t1"],"compatibility":{"zorvakTidewell":"\u003e=0.1.0",)"
      R"("runtimes":["openai-compatible","llama.cpp"]},"artifacts":[{"name":"personality.json",)"
      R"("path":"personality.json","kind":"personality","sha256":")" +
          packages::SHA256Hex(json) +
          R"("}],"entrypoint":{"kind":"personality","path":"personality.json"}})");

  // Without role and tone: title and the data-only sentence, no description;
  // a name and id without slug give "package".
  auto bare = store_.PersonalityPackage("");
  // The empty id is looked up like any other and matches the fixture's second personality.
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->files["README.md"],
            "# --\n\nZorvak Tidewell personality package (data only). Zorvak will not run code "
            "from packages.\n");
  EXPECT_EQ(bare->manifest.id, "package");
  EXPECT_EQ(bare->manifest.description, "");
  // The manifest must pass validation even with an empty description and the fallback id.
  EXPECT_TRUE(bare->manifest.Validate());
  EXPECT_EQ(store_.PersonalityPackage("nope").error().message(), "personality not found");
}

TEST_F(ExportsTest, DatasetPackage) {
  auto pkg = store_.DatasetPackage("d1");
  ASSERT_TRUE(pkg);
  // The package must carry the same lines as the plain export, so the export serves as the
  // expected value.
  const std::string jsonl = *store_.ExportJSONL("d1");
  EXPECT_EQ(pkg->files["dataset.jsonl"], jsonl);
  EXPECT_EQ(pkg->files["README.md"],
            "# Support & Sales\n\n2 example(s). Zorvak Tidewell dataset package (data only, "
            "secrets redacted).\n");
  // One piece uses the raw string delimiter x because its text contains a closing parenthesis
  // followed by a quote, which would end a plain raw string early.
  EXPECT_EQ(packages::CompactManifest(pkg->manifest),
            R"({"schemaVersion":"zorvak.package.v1","id":"support-sales",)"
            R"("name":"Support \u0026 Sales","version":"0.1.0","type":"dataset",)"
            R"x("description":"2 training example(s)","author":{"name":""},"tags":["s"],)x"
            R"("compatibility":{"zorvakTidewell":"\u003e=0.1.0",)"
            R"("runtimes":["openai-compatible","llama.cpp"]},"artifacts":[{"name":"dataset.jsonl",)"
            R"("path":"dataset.jsonl","kind":"dataset","sha256":")" +
                packages::SHA256Hex(jsonl) +
                R"("}],"entrypoint":{"kind":"dataset","path":"dataset.jsonl"}})");
  // A dataset without examples still makes a package, with an empty dataset.jsonl.
  auto empty = store_.DatasetPackage("d2");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->manifest.description, "0 training example(s)");
  EXPECT_EQ(empty->files["dataset.jsonl"], "");
  EXPECT_EQ(store_.DatasetPackage("nope").error().message(), "dataset not found");
}

}  // namespace
}  // namespace modelforge
