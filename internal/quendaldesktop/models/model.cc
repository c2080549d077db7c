/*
 * Converts catalog models to and from JSON and loads the catalog built into the program.
 * DefaultCatalog reads the embedded text and decodes it into a new list on each call. ToJson and
 * FromJson use the same keys, so a field added to one must be added to the other or it is lost on
 * the way through.
 */
#include "internal/quendaldesktop/models/model.h"

#include "internal/shared/core/strings.h"
#include "internal/shared/embedfs/embedfs.h"

namespace embedfs {
FS ModelsDataFS();
}

namespace quendaldesktop::models {

// A url of nothing but blanks counts as none.
bool Model::Downloadable() const { return !core::TrimSpace(url).empty(); }

// Optional fields are left out when empty, while "installed" is written even when false.
jsonutil::Json ToJson(const Model& m) {
  return jsonutil::Object()
      .Put("id", m.id)
      .Put("name", m.name)
      .PutOmitEmpty("version", m.version)
      .Put("runtime", m.runtime)
      .PutOmitEmpty("format", m.format)
      .Put("source", m.source)
      .PutOmitEmpty("url", m.url)
      .PutOmitEmpty("asset", m.asset)
      .PutOmitEmpty("sha256", m.sha256)
      .PutOmitEmpty("sizeBytes", m.size_bytes)
      .PutOmitEmpty("family", m.family)
      .PutOmitEmpty("parameterSize", m.parameter_size)
      .PutOmitEmpty("quantization", m.quantization)
      .PutOmitEmpty("description", m.description)
      .PutOmitEmpty("tags", m.tags)
      .Put("installed", m.installed)
      .PutOmitEmpty("installedPath", m.installed_path)
      .PutOmitEmpty("installStatus", m.install_status);
}

core::Status FromJson(const jsonutil::Json& j, Model& m) {
  // Checked first, so that a value of another kind is reported as a type error naming
  // models.Model.
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "models.Model"));
  jsonutil::ObjectReader r(j);
  r("id", m.id)("name", m.name)("version", m.version)("runtime", m.runtime)("format", m.format)(
      "source", m.source)("url", m.url)("asset", m.asset)("sha256", m.sha256)(
      "sizeBytes", m.size_bytes)("family", m.family)("parameterSize", m.parameter_size)(
      "quantization", m.quantization)("description", m.description)("tags", m.tags)(
      "installed", m.installed)("installedPath", m.installed_path)("installStatus",
                                                                   m.install_status);
  return r.status();
}

core::Result<std::vector<Model>> DefaultCatalog() {
  auto text = embedfs::ModelsDataFS().ReadFile("models/default-catalog.json");
  if (!text) return core::Fail("default catalog missing");
  std::vector<Model> out;
  // A catalog that does not decode returns the error, never a partly filled list.
  TRY(jsonutil::Unmarshal(*text, out));
  return out;
}

}  // namespace quendaldesktop::models
