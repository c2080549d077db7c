/*
 * Reports which container tool is present and builds the names that a deployment's image and
 * container go by. ImageTag and ContainerName both join slug(name) with the start of the id, so
 * deployments that share a name are told apart by their ids. ValidContainerName also accepts names
 * of other shapes than ContainerName gives.
 */
#include "internal/quendaldesktop/deployments/runtime.h"

#include "internal/shared/container/container.h"
#include "internal/shared/core/strings.h"

namespace quendaldesktop::deployments {
namespace {

constexpr size_t kMaxSlug = 32;

bool slugChar(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// An id shorter than eight characters is taken whole.
std::string idPrefix(std::string_view id) { return std::string(id.substr(0, 8)); }

}  // namespace

jsonutil::Json ToJson(const RuntimeStatus& v) {
  return jsonutil::Object()
      .Put("available", v.available)
      .PutOmitEmpty("name", v.name)
      .PutOmitEmpty("path", v.path)
      .PutOmitEmpty("message", v.message);
}

RuntimeStatus DetectRuntime() {
  auto rt = container::Detect();
  if (!rt) return RuntimeStatus{false, "", "", rt.error().message()};
  return RuntimeStatus{true, rt->name, rt->path, ""};
}

std::string slug(std::string_view name) {
  // A run of other characters becomes one "-" only between kept ones, which
  // is the same as replacing every run and trimming "-" at both ends.
  std::string out;
  bool gap = false;
  for (char c : core::ToLowerASCII(core::TrimSpace(name))) {
    if (!slugChar(c)) {
      // Bytes outside ASCII count as well, so the two bytes of "é" make one gap.
      gap = true;
      continue;
    }
    if (gap && !out.empty()) out += '-';
    gap = false;
    out += c;
  }
  if (out.empty()) return "app";
  // The cut can land on a "-": 31 letters and "-yz" give 32 bytes ending in "-", which are trimmed
  // back to 31.
  if (out.size() > kMaxSlug) out = std::string(core::TrimRightChars(out.substr(0, kMaxSlug), "-"));
  return out;
}

std::string ImageTag(std::string_view name, std::string_view id) {
  return "zorvak-local-" + slug(name) + ":" + idPrefix(id);
}

std::string ContainerName(std::string_view name, std::string_view id) {
  return "zorvak-" + slug(name) + "-" + idPrefix(id);
}

bool ValidContainerName(std::string_view name) {
  auto alnum = [](char c) { return slugChar(c) || (c >= 'A' && c <= 'Z'); };
  if (name.empty() || !alnum(name.front())) return false;
  for (char c : name) {
    if (!alnum(c) && c != '_' && c != '.' && c != '-') return false;
  }
  return true;
}

}  // namespace quendaldesktop::deployments
