// The installed models: model files the local runtime can serve, kept in
// "installed-models.json" as a JSON array in insertion order.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace quendaldesktop::models {

struct InstalledModel {
  std::string id;  // slug of the name for registered files; catalog id for downloads
  std::string name;
  std::string path;
  std::string runtime;  // "llama.cpp"
  std::string format;   // "gguf"
  std::string source;   // "local-path", the catalog source, or "custom-url"
  std::string sha256;   // the catalog's expected digest (downloads only)
  int64_t size_bytes = 0;
  bool copied = false;  // placed in the models folder by the program
  std::string installed_at;
  bool available = false;  // recomputed on every listing
};

jsonutil::Json ToJson(const InstalledModel& m);
core::Status FromJson(const jsonutil::Json& j, InstalledModel& m);

// Lower-case ASCII letters and digits, every other run of characters one
// "-", no "-" at either end ("Local Qwen 2.5" gives "local-qwen-2-5").
std::string slug(std::string_view text);
// The extension is ".gguf" in any letter case.
bool IsGGUF(std::string_view path);
std::string orDefault(std::string_view value, std::string_view def);

// A missing or zero-byte file is an empty list.
core::Result<std::vector<InstalledModel>> ReadRegistryFile(const std::string& path);
// Writes the whole list (mode 0644; the folder is made with 0755).
core::Status WriteRegistryFile(const std::string& path, const std::vector<InstalledModel>& list);

}  // namespace quendaldesktop::models
