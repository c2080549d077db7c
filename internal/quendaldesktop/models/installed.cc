/*
 * Converts installed-model records to and from JSON, and loads or saves the whole list as one
 * file, with small text helpers for ids, extensions and defaults. No lock is held between a read
 * and a later write, so callers changing the list must serialise that sequence themselves.
 */
#include "internal/quendaldesktop/models/installed.h"

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::models {

jsonutil::Json ToJson(const InstalledModel& m) {
  return jsonutil::Object()
      .Put("id", m.id)
      .Put("name", m.name)
      .Put("path", m.path)
      .Put("runtime", m.runtime)
      .PutOmitEmpty("format", m.format)
      .Put("source", m.source)
      .PutOmitEmpty("sha256", m.sha256)
      .PutOmitEmpty("sizeBytes", m.size_bytes)
      .Put("copied", m.copied)
      .Put("installedAt", m.installed_at)
      .Put("available", m.available);
}

core::Status FromJson(const jsonutil::Json& j, InstalledModel& m) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "models.InstalledModel"));
  jsonutil::ObjectReader r(j);
  r("id", m.id)("name", m.name)("path", m.path)("runtime", m.runtime)("format", m.format)(
      "source", m.source)("sha256", m.sha256)("sizeBytes", m.size_bytes)("copied", m.copied)(
      "installedAt", m.installed_at)("available", m.available);
  return r.status();
}

std::string slug(std::string_view text) {
  std::string lower = core::ToLowerASCII(core::TrimSpace(text));
  std::string out;
  bool last_dash = false;
  for (unsigned char c : lower) {
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(static_cast<char>(c));
      last_dash = false;
    } else if (!out.empty() && !last_dash) {
      // Written at the first byte of a run, so "a__b" gives "a-b"; a multi-byte UTF-8 letter also
      // falls into such a run.
      out.push_back('-');
      last_dash = true;
    }
  }
  // Leading dashes never get in while out is empty, so this only drops a trailing one: "a!" has
  // become "a-" here.
  return std::string(core::TrimChars(out, "-"));
}

bool IsGGUF(std::string_view path) {
  return core::EqualFoldASCII(core::Extension(core::TrimSpace(path)), ".gguf");
}

std::string orDefault(std::string_view value, std::string_view def) {
  // Trimming only decides emptiness: " v " comes back with its spaces.
  return std::string(core::TrimSpace(value).empty() ? def : value);
}

core::Result<std::vector<InstalledModel>> ReadRegistryFile(const std::string& path) {
  auto text = core::ReadFile(path);
  if (!text) {
    // Other read errors must reach the caller, or an unreadable list would pass for an empty one
    // and could be overwritten.
    if (text.error().Is(core::kNotExist)) return std::vector<InstalledModel>{};
    return std::unexpected(text.error());
  }
  std::vector<InstalledModel> list;
  // Zero bytes are not valid JSON, so this has to precede the parse.
  if (text->empty()) return list;
  TRY(jsonutil::Unmarshal(*text, list));
  return list;
}

core::Status WriteRegistryFile(const std::string& path, const std::vector<InstalledModel>& list) {
  TRY(core::MkdirAll(core::DirName(path), 0755));
  return jsonutil::WriteFile(path, jsonutil::Encode(list), 0644);
}

}  // namespace quendaldesktop::models
