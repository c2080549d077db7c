/*
 * Converts release metadata between JSON and structs in both directions, and loads the document
 * compiled into the program. Local gets its text from localJSON and decodes it into a Metadata,
 * whose FromJson hands on the desktop, models and packages members. Each FromJson checks for an
 * object first and then returns the status its reader gathered. Keys must match between a type's
 * ToJson and FromJson, or a document written here would not read back whole.
 */
#include "internal/quendaldesktop/release/release.h"

#include "internal/shared/embedfs/embedfs.h"

namespace embedfs {
FS ReleaseDataFS();
}

namespace release {
namespace {

// The type name goes into the error, so a failure deep in the document says which struct was
// expected, as with a number in place of a release.Model.
core::Status ExpectObject(const jsonutil::Json& j, std::string_view type) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, type));
  return {};
}

}  // namespace

// An empty sha256 is still written as "", while an empty legacy_asset leaves no key at all.
jsonutil::Json ToJson(const Build& b) {
  return jsonutil::Object()
      .Put("name", b.name)
      .Put("asset", b.asset)
      .PutOmitEmpty("legacyAsset", b.legacy_asset)
      .Put("sha256", b.sha256);
}

jsonutil::Json ToJson(const Desktop& d) { return jsonutil::Object().Put("macos", d.macos); }

jsonutil::Json ToJson(const Model& m) {
  return jsonutil::Object()
      .Put("id", m.id)
      .Put("name", m.name)
      .Put("runtime", m.runtime)
      .Put("format", m.format)
      .Put("asset", m.asset)
      .Put("sha256", m.sha256);
}

jsonutil::Json ToJson(const PackageRef& p) {
  return jsonutil::Object()
      .Put("id", p.id)
      .Put("type", p.type)
      .Put("version", p.version)
      .Put("source", p.source)
      .PutOmitEmpty("manifest", p.manifest);
}

// With no models the output has "models":[], but with no packages the key is absent.
jsonutil::Json ToJson(const Metadata& m) {
  return jsonutil::Object()
      .Put("version", m.version)
      .Put("desktop", m.desktop)
      .Put("models", m.models)
      .PutOmitEmpty("packages", m.packages);
}

core::Status FromJson(const jsonutil::Json& j, Build& b) {
  TRY(ExpectObject(j, "release.Build"));
  jsonutil::ObjectReader r(j);
  r("name", b.name)("asset", b.asset)("legacyAsset", b.legacy_asset)("sha256", b.sha256);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, Desktop& d) {
  TRY(ExpectObject(j, "release.Desktop"));
  jsonutil::ObjectReader r(j);
  r("macos", d.macos);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, Model& m) {
  TRY(ExpectObject(j, "release.Model"));
  jsonutil::ObjectReader r(j);
  r("id", m.id)("name", m.name)("runtime", m.runtime)("format", m.format)("asset", m.asset)(
      "sha256", m.sha256);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, PackageRef& p) {
  TRY(ExpectObject(j, "release.PackageRef"));
  jsonutil::ObjectReader r(j);
  r("id", p.id)("type", p.type)("version", p.version)("source", p.source)("manifest", p.manifest);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, Metadata& m) {
  TRY(ExpectObject(j, "release.Metadata"));
  jsonutil::ObjectReader r(j);
  r("version", m.version)("desktop", m.desktop)("models", m.models)("packages", m.packages);
  return r.status();
}

// A failed read turns into empty text here, so callers get no separate read error.
std::string_view localJSON() {
  return embedfs::ReleaseDataFS().ReadFile("release/release.json").value_or("");
}

core::Result<Metadata> Local() {
  Metadata m;
  // Decoding fills a local value, so a document that fails halfway never reaches the caller partly
  // filled.
  if (auto st = jsonutil::Unmarshal(localJSON(), m); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace release
