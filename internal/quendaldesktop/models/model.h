// The catalog item as the API shows it, and the default catalog compiled
// into the program.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::models {

struct Model {
  std::string id;
  std::string name;
  std::string version;
  std::string runtime;  // "llama.cpp" for entries built from providers
  std::string format;   // "gguf"
  std::string source;
  std::string url;    // download URL; an entry without one is not offered
  std::string asset;  // file name to download to
  std::string sha256;
  int64_t size_bytes = 0;
  std::string family;
  std::string parameter_size;
  std::string quantization;
  std::string description;
  std::vector<std::string> tags;
  // Set by the catalog routes.
  bool installed = false;
  std::string installed_path;
  std::string install_status;

  // True when the entry names a download URL.
  bool Downloadable() const;
};

jsonutil::Json ToJson(const Model& m);
core::Status FromJson(const jsonutil::Json& j, Model& m);

// The default catalog compiled into the program (a JSON null is an empty
// list), or the decoding error.
core::Result<std::vector<Model>> DefaultCatalog();

}  // namespace quendaldesktop::models
