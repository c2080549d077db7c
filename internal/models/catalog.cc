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

}  // namespace models
