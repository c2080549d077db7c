/*
 * Checks the compiled-in release document and the decoding rules for its types. The first test
 * loads the real document, compares its fields and writes it back, so a change to the release data
 * has to be matched here. The second uses small inline documents, including ones with a wrong type
 * inside a nested member.
 */
#include "internal/quendaldesktop/release/release.h"

#include <gtest/gtest.h>

namespace release {
namespace {

TEST(Release, Local) {
  auto m = Local();
  ASSERT_TRUE(m) << m.error().message();
  // Ties the document to the header's constant: raising one version without the other fails here.
  EXPECT_EQ(m->version, kVersion);
  // Stops the test on a wrong count, before the at() calls below, which throw on a missing key.
  ASSERT_EQ(m->desktop.macos.size(), 2u);
  const Build& arm = m->desktop.macos.at("arm64");
  EXPECT_EQ(arm.name, "Zorvak Tidewell macOS Apple Silicon");
  EXPECT_EQ(arm.asset, "zorvak-tidewell-darwin-arm64.zip");
  EXPECT_EQ(arm.legacy_asset, "quendal-desktop-darwin-arm64.zip");
  EXPECT_EQ(arm.sha256, "");
  EXPECT_EQ(m->desktop.macos.at("amd64").asset, "zorvak-tidewell-darwin-amd64.zip");
  EXPECT_TRUE(m->models.empty());

  // Written back: legacy names kept, no "packages", models an empty array.
  EXPECT_EQ(jsonutil::Marshal(ToJson(*m)),
            R"({"version":"2.0.0","desktop":{"macos":{"amd64":{"name":"Zorvak Tidewell macOS )"
            R"(Intel","asset":"zorvak-tidewell-darwin-amd64.zip","legacyAsset":)"
            R"("quendal-desktop-darwin-amd64.zip","sha256":""},"arm64":{"name":"Zorvak )"
            R"(Tidewell macOS Apple Silicon","asset":"zorvak-tidewell-darwin-arm64.zip",)"
            R"("legacyAsset":"quendal-desktop-darwin-arm64.zip","sha256":""}}},"models":[]})");
  // Stored as indented text.
  EXPECT_NE(localJSON().find("\n  \"version\": \"2.0.0\""), std::string_view::npos);
}

TEST(Release, Decoding) {
  Metadata m;
  auto st = jsonutil::Unmarshal(
      R"({"version":"1","models":[{"id":"a","asset":"a.gguf"}],)"
      R"("packages":[{"id":"p","type":"t","version":"1","source":"s","manifest":"m"}]})",
      m);
  ASSERT_TRUE(st);
  EXPECT_EQ(m.models.at(0).asset, "a.gguf");
  EXPECT_EQ(jsonutil::Marshal(ToJson(m.packages.at(0))),
            R"({"id":"p","type":"t","version":"1","source":"s","manifest":"m"})");
  // A wrong type one level down, in a list element or a map value, must fail the whole decode.
  EXPECT_FALSE(jsonutil::Unmarshal(R"({"models":[5]})", m));
  EXPECT_FALSE(jsonutil::Unmarshal(R"({"desktop":{"macos":{"arm64":"x"}}})", m));
}

}  // namespace
}  // namespace release
