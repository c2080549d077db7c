// The model catalog: GGUF files that the local runtime can download, as
// catalog providers list them. A provider returns its whole list or an
// error, never part of a list.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/shared/core/context.h"
#include "internal/shared/core/error.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/jsonutil/json.h"

namespace models {

// One catalog entry.
struct ModelRelease {
  std::string id;            // unique across providers
  std::string name;          // display name
  std::string display_name;  // same as name for both providers
  std::string provider;      // "quendal" or "huggingface"
  std::string source;        // "quendal" or "hugging-face"
  std::string version;       // release tag, or the Hugging Face repository id
  std::string filename;
  std::string download_url;
  std::string source_url;
  int64_t size_bytes = 0;
  std::string sha256;  // expected digest, hexadecimal; "" when unknown
  std::string family;
  std::string parameter_size;  // "7B"
  std::string quantization;    // "Q4_K_M"
  std::string format;          // always "gguf"
  std::vector<std::string> tags;
  std::string description;
  // Hugging Face only: last modification (or creation) time.
  std::optional<core::SystemTime> created_at;

  bool operator==(const ModelRelease&) const = default;
};

jsonutil::Json ToJson(const ModelRelease& m);
// Reads what ToJson writes (Go's zero time reads as no time).
core::Status FromJson(const jsonutil::Json& j, ModelRelease& m);

class Provider {
 public:
  virtual ~Provider() = default;
  virtual core::Result<std::vector<ModelRelease>> ListModels(const core::ContextPtr& ctx) = 0;
  virtual std::string Name() const = 0;
};

using ProviderPtr = std::shared_ptr<Provider>;

}  // namespace models
