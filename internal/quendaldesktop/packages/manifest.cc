/*
 * Converts manifests between JSON text and structs, and checks their required values. Both text
 * forms come from the same ToJson(Manifest), so reordering or omitting a member there changes the
 * stored file and the hashed text alike. ParseManifest fills the structs through the FromJson
 * overloads but does not call Validate, which is left to the caller. The two directions list their
 * members separately; one added to only one of them is lost on a round trip.
 */
#include "internal/quendaldesktop/packages/manifest.h"

#include <algorithm>

#include "internal/shared/core/strings.h"

namespace packages {

bool IsReservedType(std::string_view t) {
  return std::ranges::find(futureCodeTypes, t) != std::end(futureCodeTypes);
}

// Reserved types count as known, so Validate accepts "tool-extension"; install code has to ask
// IsReservedType as well.
bool IsKnownType(std::string_view t) {
  return std::ranges::find(supportedTypes, t) != std::end(supportedTypes) || IsReservedType(t);
}

// Trimming serves the emptiness test only: an id of " notes " passes and keeps its spaces.
core::Status Manifest::Validate() const {
  if (schema_version != kSchemaVersion) {
    return core::Failf("unsupported schemaVersion {} (want {})", core::GoQuote(schema_version),
                       core::GoQuote(kSchemaVersion));
  }
  if (core::TrimSpace(id).empty()) return core::Fail("manifest id is required");
  if (core::TrimSpace(name).empty()) return core::Fail("manifest name is required");
  if (core::TrimSpace(version).empty()) return core::Fail("manifest version is required");
  if (!IsKnownType(type)) return core::Failf("unknown package type {}", core::GoQuote(type));
  return {};
}

// Put writes the member even when it is empty, PutOmitEmpty leaves it out: an empty author becomes
// {"name":""}.
jsonutil::Json ToJson(const Author& a) {
  return jsonutil::Object().Put("name", a.name).PutOmitEmpty("url", a.url);
}

jsonutil::Json ToJson(const Compatibility& c) {
  return jsonutil::Object()
      .PutOmitEmpty("zorvakTidewell", c.zorvak_tidewell)
      .PutOmitEmpty("runtimes", c.runtimes);
}

jsonutil::Json ToJson(const Artifact& a) {
  return jsonutil::Object()
      .Put("name", a.name)
      .Put("path", a.path)
      .Put("kind", a.kind)
      .PutOmitEmpty("sha256", a.sha256);
}

jsonutil::Json ToJson(const Entrypoint& e) {
  return jsonutil::Object().Put("kind", e.kind).Put("path", e.path);
}

// The order of the calls is the order in the text. The author, compatibility and entrypoint
// objects appear even when nothing in them is set.
jsonutil::Json ToJson(const Manifest& m) {
  return jsonutil::Object()
      .Put("schemaVersion", m.schema_version)
      .Put("id", m.id)
      .Put("name", m.name)
      .Put("version", m.version)
      .Put("type", m.type)
      .PutOmitEmpty("description", m.description)
      .Put("author", m.author)
      .PutOmitEmpty("license", m.license)
      .PutOmitEmpty("homepage", m.homepage)
      .PutOmitEmpty("repository", m.repository)
      .PutOmitEmpty("tags", m.tags)
      .Put("compatibility", m.compatibility)
      .PutOmitEmpty("artifacts", m.artifacts)
      .Put("entrypoint", m.entrypoint);
}

core::Status FromJson(const jsonutil::Json& j, Author& a) {
  jsonutil::ObjectReader rd(j);
  rd("name", a.name)("url", a.url);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, Compatibility& c) {
  jsonutil::ObjectReader rd(j);
  rd("zorvakTidewell", c.zorvak_tidewell)("runtimes", c.runtimes);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, Artifact& a) {
  jsonutil::ObjectReader rd(j);
  rd("name", a.name)("path", a.path)("kind", a.kind)("sha256", a.sha256);
  return rd.status();
}

core::Status FromJson(const jsonutil::Json& j, Entrypoint& e) {
  jsonutil::ObjectReader rd(j);
  rd("kind", e.kind)("path", e.path);
  return rd.status();
}

// Members absent from the text keep the value the struct already had, so callers pass a fresh
// Manifest.
core::Status FromJson(const jsonutil::Json& j, Manifest& m) {
  jsonutil::ObjectReader rd(j);
  rd("schemaVersion", m.schema_version)("id", m.id)("name", m.name)("version", m.version)(
      "type", m.type)("description", m.description)("author", m.author)("license", m.license)(
      "homepage", m.homepage)("repository", m.repository)("tags", m.tags)(
      "compatibility", m.compatibility)("artifacts", m.artifacts)("entrypoint", m.entrypoint);
  return rd.status();
}

std::string IndentedManifest(const Manifest& m) { return jsonutil::MarshalFile(ToJson(m)); }

std::string CompactManifest(const Manifest& m) { return jsonutil::Marshal(ToJson(m)); }

core::Result<Manifest> ParseManifest(std::string_view text) {
  Manifest m;
  // On failure the partly filled manifest is dropped and only the error goes back.
  if (auto st = jsonutil::Unmarshal(text, m); !st) return std::unexpected(st.error());
  return m;
}

}  // namespace packages
