/*
 * Turns a catalog entry into JSON and back, with the same keys both ways. The creation time is the
 * one field that changes form: an entry without one is written as 0001-01-01T00:00:00Z, and that
 * text is read back as no time, so the two functions have to agree on it.
 */
#include "internal/models/catalog.h"

namespace models {

jsonutil::Json ToJson(const ModelRelease& m) {
  // A missing time is written as Go writes its zero time.
  std::string created =
      m.created_at ? core::FormatRFC3339Nano(*m.created_at, true) : "0001-01-01T00:00:00Z";
  return jsonutil::Object()
      .Put("id", m.id)
      .Put("name", m.name)
      .Put("displayName", m.display_name)
      .Put("provider", m.provider)
      .Put("source", m.source)
      .Put("version", m.version)
      .Put("filename", m.filename)
      .Put("downloadUrl", m.download_url)
      .Put("sourceUrl", m.source_url)
      .Put("sizeBytes", m.size_bytes)
      .PutOmitEmpty("sha256", m.sha256)
      .PutOmitEmpty("family", m.family)
      .PutOmitEmpty("parameterSize", m.parameter_size)
      .PutOmitEmpty("quantization", m.quantization)
      .Put("format", m.format)
      .PutOmitEmpty("tags", m.tags)
      .PutOmitEmpty("description", m.description)
      .Put("createdAt", created);
}

core::Status FromJson(const jsonutil::Json& j, ModelRelease& m) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "models.ModelRelease"));
  std::string created;
  jsonutil::ObjectReader r(j);
  r("id", m.id)("name", m.name)("displayName", m.display_name)("provider", m.provider)(
      "source", m.source)("version", m.version)("filename", m.filename)(
      "downloadUrl", m.download_url)("sourceUrl", m.source_url)("sizeBytes", m.size_bytes)(
      "sha256", m.sha256)("family", m.family)("parameterSize", m.parameter_size)(
      "quantization", m.quantization)("format", m.format)("tags", m.tags)(
      "description", m.description)("createdAt", created);
  TRY(r.status());
  // Cleared first, since m may come in with a time already set. A text that is empty, the zero
  // time or not parsable then leaves no time, and the read still succeeds.
  m.created_at.reset();
  if (!created.empty() && created != "0001-01-01T00:00:00Z") {
    if (auto t = core::ParseRFC3339(created)) m.created_at = *t;
  }
  return {};
}

}  // namespace models
