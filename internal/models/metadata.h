// What a model file's name says about it: family, parameter count,
// quantisation, a readable name and search tags.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "internal/models/catalog.h"

namespace models {

struct ModelMetadata {
  std::string name;
  std::string family;
  std::string parameter_size;
  std::string quantization;
  std::vector<std::string> tags;
};

// The first quantisation name in the text ("Q4_K_M"), as written; "" when
// none.
std::string firstQuant(std::string_view text);
// The first parameter count in billions ("7", "0.5"); "" when none.
std::string firstSizeNumber(std::string_view text);

// A ".gguf" file that is not one of the source archives GitHub adds to
// every release.
bool isModelAsset(std::string_view name);
// The digest without a leading "sha256:".
std::string parseDigest(std::string_view digest);
// Lower case with "." and "_" turned into "-".
std::string slugID(std::string_view text);
std::string humanizeFilename(std::string_view base);
std::string inferFamily(std::string_view lower);
ModelMetadata parseModelMetadata(std::string_view base);
// The entry for one release asset.
ModelRelease modelFromFilename(std::string_view filename, std::string_view version,
                               std::string_view download_url, int64_t size,
                               std::string_view digest);

}  // namespace models
