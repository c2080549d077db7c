// What leaves the forge: dataset reports, JSONL lines and the files and
// manifests of personality and dataset packages.
#include <fmt/core.h>

#include "internal/quendaldesktop/modelforge/redact.h"
#include "internal/quendaldesktop/modelforge/store.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace modelforge {
namespace {

// Stamped on the manifests of both package kinds whatever the record holds, so editing a record
// does not change its package version.
constexpr std::string_view kPackageVersion = "0.1.0";
constexpr std::string_view kCompatibleWith = ">=0.1.0";

// The match is exact and case-sensitive: "user" passes, "User" does not.
bool validRole(std::string_view role) {
  for (auto r : validRoles) {
    if (r == role) return true;
  }
  return false;
}

// Writes one JSON object per example, each ended by a newline, so a dataset without examples gives
// "". ExportJSONL and DatasetPackage both come through here, which keeps their lines byte for byte
// the same.
std::string jsonlOf(const Dataset& d) {
  std::string out;
  for (const auto& e : d.examples) {
    // Starting from an array makes an example without messages print [] and not null.
    jsonutil::Json messages = jsonutil::Json::array();
    for (const auto& m : e.messages) {
      // AddExample masks content before storing it, but a datasets file can hold text that did not
      // come in that way, so content is masked again here.
      messages.push_back(
          jsonutil::Object().Put("role", m.role).Put("content", RedactSecrets(m.content)).Build());
    }
    // An untagged example keeps its "tags" key with the value null; the stored form leaves the key
    // out instead.
    jsonutil::Json tags = e.tags.empty() ? jsonutil::Json(nullptr) : jsonutil::Encode(e.tags);
    out += jsonutil::Marshal(
        jsonutil::Object()
            .Put("messages", messages)
            .Put(
                "metadata",
                jsonutil::Object().Put("personalityId", d.personality_id).Put("tags", tags).Build())
            .Build());
    out += '\n';
  }
  return out;
}

// The manifest both package kinds share.
packages::Manifest forgeManifest(std::string_view record_id, std::string_view name,
                                 std::string_view type, std::string description,
                                 const std::vector<std::string>& tags, std::string_view file,
                                 std::string_view bytes) {
  packages::Manifest m;
  m.schema_version = packages::kSchemaVersion;
  // The id comes from the name first; record_id is the fallback for a name that has no slug.
  m.id = packageID(record_id, name);
  m.name = name;
  m.version = kPackageVersion;
  m.type = type;
  m.description = std::move(description);
  m.tags = tags;
  m.compatibility.zorvak_tidewell = kCompatibleWith;
  for (auto r : packageRuntimes) m.compatibility.runtimes.emplace_back(r);
  // The digest is taken over bytes, so the caller must put exactly these bytes in the package
  // under file. The README is not listed as an artifact.
  m.artifacts.push_back(
      {std::string(file), std::string(file), std::string(type), packages::SHA256Hex(bytes)});
  m.entrypoint = {std::string(type), std::string(file)};
  return m;
}

}  // namespace

// Joins the runs of a-z and 0-9 in the lowered text with single dashes. The dash is held back
// until the next kept character, so separators at either end leave none: "a__b..c" gives "a-b-c"
// and "---" gives "".
std::string slug(std::string_view text) {
  std::string lower = core::ToLower(core::TrimSpace(text));
  std::string out;
  bool gap = false;
  // Bytes of characters outside ASCII are all separators.
  for (char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      if (gap && !out.empty()) out.push_back('-');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  return out;
}

// The result is not empty, even when neither argument has a slug. It is not unique either: "My
// Pack" and "my pack" both give "my-pack".
std::string packageID(std::string_view id, std::string_view name) {
  if (std::string s = slug(name); !s.empty()) return s;
  if (std::string s = slug(id); !s.empty()) return s;
  return "package";
}

// Problems in the data are returned as issues in a successful result; the call itself fails when
// the dataset can't be loaded or found.
core::Result<ValidationResult> Store::ValidateDataset(std::string_view id) {
  Dataset d = TRY(GetDataset(id));
  ValidationResult r;
  r.examples_count = static_cast<int64_t>(d.examples.size());
  if (d.examples.empty()) r.issues.push_back("dataset has no examples");
  for (size_t i = 0; i < d.examples.size(); ++i) {
    const auto& e = d.examples[i];
    // Issues count examples from 1, so index 0 is reported as "example 1".
    size_t n = i + 1;
    if (e.messages.empty()) {
      r.issues.push_back(fmt::format("example {} has no messages", n));
      continue;
    }
    for (const auto& m : e.messages) {
      // Both checks run for each message, so one message can add two issues. They name the
      // example, not the message.
      if (!validRole(m.role)) {
        r.issues.push_back(fmt::format("example {} has invalid role {}", n, core::GoQuote(m.role)));
      }
      if (core::TrimSpace(m.content).empty()) {
        r.issues.push_back(fmt::format("example {} has an empty message", n));
      }
    }
  }
  r.ok = r.issues.empty();
  return r;
}

// Does not validate first: examples with unknown roles or no messages are exported too.
core::Result<std::string> Store::ExportJSONL(std::string_view id) {
  Dataset d = TRY(GetDataset(id));
  return jsonlOf(d);
}

core::Result<Package> Store::PersonalityPackage(std::string_view id) {
  Personality p = TRY(GetPersonality(id));
  Package pkg;
  std::string json = jsonutil::MarshalFile(ToJson(p));
  std::string readme = fmt::format("# {}\n\n", p.name);
  if (!p.role.empty()) readme += fmt::format("**Role:** {}\n\n", p.role);
  if (!p.tone.empty()) readme += fmt::format("**Tone:** {}\n\n", p.tone);
  readme +=
      "Zorvak Tidewell personality package (data only). Zorvak will not run code from "
      "packages.\n";
  // The role doubles as the description. The manifest has to be built before json is moved into
  // the files below, because it hashes that text.
  pkg.manifest =
      forgeManifest(p.id, p.name, "personality", p.role, p.tags, "personality.json", json);
  pkg.files["personality.json"] = std::move(json);
  pkg.files["README.md"] = std::move(readme);
  return pkg;
}

core::Result<Package> Store::DatasetPackage(std::string_view id) {
  Dataset d = TRY(GetDataset(id));
  std::string jsonl = jsonlOf(d);
  size_t n = d.examples.size();
  Package pkg;
  // Hashes jsonl while it is still intact; it is moved into the files at the end.
  pkg.manifest = forgeManifest(d.id, d.name, "dataset", fmt::format("{} training example(s)", n),
                               d.tags, "dataset.jsonl", jsonl);
  pkg.files["README.md"] = fmt::format(
      "# {}\n\n{} example(s). Zorvak Tidewell dataset package (data only, secrets redacted).\n",
      d.name, n);
  pkg.files["dataset.jsonl"] = std::move(jsonl);
  return pkg;
}

}  // namespace modelforge
