// The manifest of a data-only package ("zorvak.package.json"): its record,
// its validation and its two text forms. The account's package sync hashes
// the compact form, so member order and omissions are part of the format.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/core/hash.h"
#include "internal/shared/jsonutil/json.h"

namespace packages {

inline constexpr std::string_view kManifestFile = "zorvak.package.json";
inline constexpr std::string_view kSchemaVersion = "zorvak.package.v1";

// Package types. Installable ones first, then those reserved for code
// packages that are never installed.
using Type = std::string;
inline constexpr std::string_view supportedTypes[] = {"model",       "personality",   "dataset",
                                                      "prompt-pack", "loop-template", "agent-pack"};
inline constexpr std::string_view futureCodeTypes[] = {"panel-extension", "tool-extension"};

bool IsKnownType(std::string_view t);
bool IsReservedType(std::string_view t);

// Where an installed package came from.
using Source = std::string;
inline constexpr std::string_view kSourceLocal = "local";
inline constexpr std::string_view kSourceRegistry = "zorvak-registry";

// Every installed package is data only.
using TrustLevel = std::string;
inline constexpr std::string_view kTrustDataOnly = "data-only";

struct Author {
  std::string name;
  std::string url;
  bool operator==(const Author&) const = default;
};

struct Compatibility {
  std::string zorvak_tidewell;  // version range of this program, ">=0.1.0"
  std::vector<std::string> runtimes;
  bool operator==(const Compatibility&) const = default;
};

// One data file of the package; "sha256" is informational only.
struct Artifact {
  std::string name;
  std::string path;  // relative, "/" separators
  std::string kind;
  std::string sha256;
  bool operator==(const Artifact&) const = default;
};

struct Entrypoint {
  std::string kind;
  std::string path;
  bool operator==(const Entrypoint&) const = default;
};

struct Manifest {
  std::string schema_version;
  std::string id;
  std::string name;
  std::string version;
  Type type;
  std::string description;
  Author author;
  std::string license;
  std::string homepage;
  std::string repository;
  std::vector<std::string> tags;
  Compatibility compatibility;
  std::vector<Artifact> artifacts;
  Entrypoint entrypoint;
  bool operator==(const Manifest&) const = default;

  // Schema, required members and type, first failure wins.
  core::Status Validate() const;
};

jsonutil::Json ToJson(const Author& a);
jsonutil::Json ToJson(const Compatibility& c);
jsonutil::Json ToJson(const Artifact& a);
jsonutil::Json ToJson(const Entrypoint& e);
jsonutil::Json ToJson(const Manifest& m);
core::Status FromJson(const jsonutil::Json& j, Author& a);
core::Status FromJson(const jsonutil::Json& j, Compatibility& c);
core::Status FromJson(const jsonutil::Json& j, Artifact& a);
core::Status FromJson(const jsonutil::Json& j, Entrypoint& e);
core::Status FromJson(const jsonutil::Json& j, Manifest& m);

// The stored file: two-space indentation and a final newline.
std::string IndentedManifest(const Manifest& m);
// No white space at all: what ManifestHash is taken over.
std::string CompactManifest(const Manifest& m);
// Parses manifest text; a parse or type error is returned as it is.
core::Result<Manifest> ParseManifest(std::string_view text);

// 64 lowercase hex characters of SHA-256.
using core::SHA256Hex;
inline std::string ManifestHash(std::string_view text) { return SHA256Hex(text); }

}  // namespace packages
