/*
 * Pins the exact JSON text of manifests, what parsing accepts, the wording and order of validation
 * errors, and known digests. The manifest tests start from Minimal() and change single members, so
 * an edit to that helper shifts several expectations at once. The expected texts are compared byte
 * for byte, because hashes are taken over the compact form and a changed order, escape or omission
 * would change them.
 */
#include "internal/quendaldesktop/packages/manifest.h"

#include <gtest/gtest.h>

#include <functional>

namespace packages {
namespace {

// Sets just the members Validate requires; the rest stay empty, which lets the tests see what is
// omitted.
Manifest Minimal() {
  Manifest m;
  m.schema_version = kSchemaVersion;
  m.id = "notes";
  m.name = "Notes";
  m.version = "1.0.0";
  m.type = "dataset";
  return m;
}

// Shows both rules for empty members: the author keeps its empty name but loses its url, and
// compatibility shrinks to {}.
TEST(ManifestTest, MinimalManifestKeepsTheAlwaysWrittenObjects) {
  EXPECT_EQ(IndentedManifest(Minimal()),
            "{\n"
            "  \"schemaVersion\": \"zorvak.package.v1\",\n"
            "  \"id\": \"notes\",\n"
            "  \"name\": \"Notes\",\n"
            "  \"version\": \"1.0.0\",\n"
            "  \"type\": \"dataset\",\n"
            "  \"author\": {\n"
            "    \"name\": \"\"\n"
            "  },\n"
            "  \"compatibility\": {},\n"
            "  \"entrypoint\": {\n"
            "    \"kind\": \"\",\n"
            "    \"path\": \"\"\n"
            "  }\n"
            "}\n");
}

TEST(ManifestTest, FullManifestCompactFormAndRoundTrip) {
  Manifest m = Minimal();
  m.description = "a <b> & c";
  m.author = {"Ann", "https://ann.example"};
  m.license = "MIT";
  m.homepage = "https://h.example";
  m.repository = "https://r.example";
  m.tags = {"x", "y"};
  m.compatibility = {">=0.1.0", {"llama.cpp"}};
  // The second artifact has an empty sha256, so its object must end after "kind".
  m.artifacts = {{"data", "data/a.jsonl", "dataset", "abc"}, {"more", "b.json", "dataset", ""}};
  m.entrypoint = {"dataset", "data/a.jsonl"};
  EXPECT_EQ(CompactManifest(m),
            R"({"schemaVersion":"zorvak.package.v1","id":"notes","name":"Notes",)"
            R"("version":"1.0.0","type":"dataset","description":"a \u003cb\u003e \u0026 c",)"
            R"("author":{"name":"Ann","url":"https://ann.example"},"license":"MIT",)"
            R"("homepage":"https://h.example","repository":"https://r.example",)"
            R"("tags":["x","y"],"compatibility":{"zorvakTidewell":"\u003e=0.1.0",)"
            R"("runtimes":["llama.cpp"]},"artifacts":[{"name":"data","path":"data/a.jsonl",)"
            R"("kind":"dataset","sha256":"abc"},{"name":"more","path":"b.json","kind":"dataset"}],)"
            R"("entrypoint":{"kind":"dataset","path":"data/a.jsonl"}})");
  // Goes through the indented form, so the round trip also covers undoing the escapes.
  auto back = ParseManifest(IndentedManifest(m));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, m);

  // Names match without regard to case; unknown members are ignored.
  auto loose = ParseManifest(
      R"({"SCHEMAVERSION":"zorvak.package.v1","Id":"notes","NAME":"Notes","version":"1.0.0",)"
      R"("type":"dataset","extra":{"x":1}})");
  ASSERT_TRUE(loose);
  EXPECT_EQ(*loose, Minimal());
  EXPECT_FALSE(ParseManifest("{not json"));
  // Well-formed JSON of the wrong type, a string where a list is wanted, must fail as malformed
  // text does.
  EXPECT_FALSE(ParseManifest(R"({"tags":"x"})"));
}

TEST(ManifestTest, ValidateFirstFailureWins) {
  struct Case {
    std::function<void(Manifest&)> change;
    std::string want;  // "" for valid
  } cases[] = {
      {[](Manifest&) {}, ""},
      {[](Manifest& m) { m.schema_version = "zorvak.package.V1"; },
       R"(unsupported schemaVersion "zorvak.package.V1" (want "zorvak.package.v1"))"},
      {[](Manifest& m) {
         // Two members are bad at once; expecting the schema message proves that it is checked
         // before the id.
         m.schema_version = "";
         m.id = "";
       },
       R"(unsupported schemaVersion "" (want "zorvak.package.v1"))"},
      {[](Manifest& m) { m.id = " \t"; }, "manifest id is required"},
      {[](Manifest& m) {
         // Likewise, the name is reported ahead of the version.
         m.name = " ";
         m.version = "";
       },
       "manifest name is required"},
      {[](Manifest& m) { m.version = " "; }, "manifest version is required"},
      {[](Manifest& m) { m.type = "Dataset"; }, R"(unknown package type "Dataset")"},
      {[](Manifest& m) { m.type = ""; }, R"(unknown package type "")"},
      {[](Manifest& m) { m.type = "tool-extension"; }, ""},
      {[](Manifest& m) { m.type = "agent-pack"; }, ""},
  };
  for (const auto& c : cases) {
    // A fresh manifest for each case keeps one change from leaking into the next.
    Manifest m = Minimal();
    c.change(m);
    auto st = m.Validate();
    // Success maps to an empty string, so one comparison covers valid and failing cases.
    EXPECT_EQ(st ? "" : st.error().message(), c.want);
  }
}

TEST(ManifestTest, HashesAreLowercaseSHA256) {
  EXPECT_EQ(SHA256Hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(ManifestHash(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  // A reserved type is known even though it cannot be installed.
  EXPECT_TRUE(IsKnownType("panel-extension"));
  EXPECT_FALSE(IsKnownType("plugin"));
}

}  // namespace
}  // namespace packages
