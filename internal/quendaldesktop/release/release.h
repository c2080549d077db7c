// The program's own release: version, desktop builds per processor
// architecture, and the models and packages published with it, compiled
// into the program as JSON text.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/shared/core/error.h"
#include "internal/shared/jsonutil/json.h"

namespace release {

// The program version that node info, pairing and telemetry report.
inline constexpr std::string_view kVersion = "2.0.0";

struct Build {
  std::string name;
  std::string asset;
  std::string legacy_asset;  // the same build under its former name
  std::string sha256;        // lower-case hex; "" when not published
};

struct Desktop {
  std::map<std::string, Build> macos;  // by architecture ("arm64", "amd64")
};

struct Model {
  std::string id;
  std::string name;
  std::string runtime;
  std::string format;
  std::string asset;
  std::string sha256;
};

struct PackageRef {
  std::string id;
  std::string type;
  std::string version;
  std::string source;
  std::string manifest;
};

struct Metadata {
  std::string version;
  Desktop desktop;
  std::vector<Model> models;
  std::vector<PackageRef> packages;
};

jsonutil::Json ToJson(const Build& b);
jsonutil::Json ToJson(const Desktop& d);
jsonutil::Json ToJson(const Model& m);
jsonutil::Json ToJson(const PackageRef& p);
jsonutil::Json ToJson(const Metadata& m);
core::Status FromJson(const jsonutil::Json& j, Build& b);
core::Status FromJson(const jsonutil::Json& j, Desktop& d);
core::Status FromJson(const jsonutil::Json& j, Model& m);
core::Status FromJson(const jsonutil::Json& j, PackageRef& p);
core::Status FromJson(const jsonutil::Json& j, Metadata& m);

// The compiled-in document as text.
std::string_view localJSON();
// Parses the compiled-in document on every call; a parse error comes with
// empty metadata.
core::Result<Metadata> Local();

}  // namespace release
