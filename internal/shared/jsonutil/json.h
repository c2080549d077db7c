// JSON with Go's encoding rules, because stored files and the front-end rely
// on them: members in declared order, map keys sorted, "<", ">", "&", U+2028
// and U+2029 escaped, invalid UTF-8 written as \ufffd, numbers printed as Go
// prints them, and on reading member names matched case-insensitively with
// unknown members ignored and null leaving the target unchanged.
//
// Records provide two free functions found by argument-dependent lookup:
//   jsonutil::Json ToJson(const T&);
//   core::Status FromJson(const jsonutil::Json&, T&);
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "internal/shared/core/error.h"

namespace jsonutil {

using Json = nlohmann::ordered_json;

// Compact text.
std::string Marshal(const Json& v);
// Appends `s` as a JSON string exactly as Marshal writes one, for replies
// written out directly instead of through a tree of values.
void AppendString(std::string& out, std::string_view s);
// Two-space indentation, no trailing newline.
std::string MarshalIndent(const Json& v);
// Two-space indentation and a trailing newline: the form of every JSON file.
std::string MarshalFile(const Json& v);
// Parses one JSON value; trailing data other than white space is an error.
core::Result<Json> Parse(std::string_view text);
// Reads a JSON file; a missing or empty file gives nullopt.
core::Result<std::optional<Json>> ReadFile(const std::string& path);
// The same for a file of the program's below `base`, read by core's read
// rule (core::ReadFileBelow): a link on the way reads as missing.
core::Result<std::optional<Json>> ReadFileBelow(const std::string& base, std::string_view rel);
// Writes MarshalFile(v) atomically with the given mode.
core::Status WriteFile(const std::string& path, const Json& v, unsigned mode = 0644);

// Member lookup: exact name first, then ASCII case-insensitive.
const Json* Find(const Json& obj, std::string_view key);

// Go's name for a JSON value's kind in decoding errors ("number", "string"...).
std::string KindName(const Json& j);

// ---- Encoding -------------------------------------------------------------

inline Json Encode(const Json& v) { return v; }
inline Json Encode(const std::string& v) { return Json(v); }
inline Json Encode(std::string_view v) { return Json(std::string(v)); }
inline Json Encode(const char* v) { return Json(std::string(v)); }
inline Json Encode(bool v) { return Json(v); }
template <typename T>
requires(std::is_arithmetic_v<T> && !std::is_same_v<T, bool>) Json Encode(T v) { return Json(v); }
template <typename T>
Json Encode(const std::optional<T>& v);
template <typename T>
Json Encode(const std::vector<T>& v);
template <typename T>
Json Encode(const std::map<std::string, T>& v);
template <typename T>
requires requires(const T& t) { ToJson(t); }
Json Encode(const T& v) { return ToJson(v); }

template <typename T>
Json Encode(const std::optional<T>& v) {
  return v ? Encode(*v) : Json(nullptr);
}
template <typename T>
Json Encode(const std::vector<T>& v) {
  Json a = Json::array();
  for (const auto& e : v) a.push_back(Encode(e));
  return a;
}
template <typename T>
Json Encode(const std::map<std::string, T>& v) {
  Json o = Json::object();  // std::map iterates in byte order, as Go sorts keys
  for (const auto& [k, e] : v) o[k] = Encode(e);
  return o;
}

// Emptiness as Go's omitempty sees it.
inline bool IsEmpty(const std::string& v) { return v.empty(); }
inline bool IsEmpty(bool v) { return !v; }
template <typename T>
requires std::is_arithmetic_v<T>
bool IsEmpty(T v) { return v == 0; }
template <typename T>
bool IsEmpty(const std::vector<T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const std::map<std::string, T>& v) {
  return v.empty();
}
template <typename T>
bool IsEmpty(const std::optional<T>& v) {
  return !v.has_value();
}
inline bool IsEmpty(const Json& v) {
  return v.is_null() || ((v.is_object() || v.is_array() || v.is_string()) && v.empty());
}

// Object builder keeping insertion order.
class Object {
 public:
  Object() : j_(Json::object()) {}
  template <typename T>
  Object& Put(std::string_view key, const T& v) & {
    j_[std::string(key)] = Encode(v);
    return *this;
  }
  template <typename T>
  Object&& Put(std::string_view key, const T& v) && {
    j_[std::string(key)] = Encode(v);
    return std::move(*this);
  }
  template <typename T>
  Object& PutOmitEmpty(std::string_view key, const T& v) & {
    if (!IsEmpty(v)) j_[std::string(key)] = Encode(v);
    return *this;
  }
  template <typename T>
  Object&& PutOmitEmpty(std::string_view key, const T& v) && {
    if (!IsEmpty(v)) j_[std::string(key)] = Encode(v);
    return std::move(*this);
  }
  Json& json() { return j_; }
  operator Json() && { return std::move(j_); }  // NOLINT: builder converts to its value.
  Json Build() && { return std::move(j_); }

 private:
  Json j_;
};

// ---- Decoding -------------------------------------------------------------

core::Status Decode(const Json& j, std::string& out);
core::Status Decode(const Json& j, bool& out);
core::Status Decode(const Json& j, double& out);
core::Status Decode(const Json& j, float& out);
core::Status Decode(const Json& j, int64_t& out);
core::Status Decode(const Json& j, int& out);
core::Status Decode(const Json& j, uint64_t& out);
inline core::Status Decode(const Json& j, Json& out) {
  out = j;
  return {};
}
template <typename T>
core::Status Decode(const Json& j, std::optional<T>& out);
template <typename T>
core::Status Decode(const Json& j, std::vector<T>& out);
template <typename T>
core::Status Decode(const Json& j, std::map<std::string, T>& out);
template <typename T>
requires requires(const Json& j, T& t) { FromJson(j, t); }
core::Status Decode(const Json& j, T& out) {
  if (j.is_null()) return {};
  return FromJson(j, out);
}

core::Error TypeError(const Json& j, std::string_view go_type);

template <typename T>
core::Status Decode(const Json& j, std::optional<T>& out) {
  if (j.is_null()) {
    out.reset();
    return {};
  }
  T v = out.value_or(T{});
  auto st = Decode(j, v);
  if (!st) return st;
  out = std::move(v);
  return {};
}

template <typename T>
core::Status Decode(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array()) return std::unexpected(TypeError(j, "slice"));
  std::vector<T> v;
  v.reserve(j.size());
  for (const auto& e : j) {
    T item{};
    auto st = Decode(e, item);
    if (!st) return st;
    v.push_back(std::move(item));
  }
  out = std::move(v);
  return {};
}

template <typename T>
core::Status Decode(const Json& j, std::map<std::string, T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_object()) return std::unexpected(TypeError(j, "map"));
  for (auto it = j.begin(); it != j.end(); ++it) {
    T item{};
    auto st = Decode(it.value(), item);
    if (!st) return st;
    out[it.key()] = std::move(item);
  }
  return {};
}

// Reads members of one object into fields, keeping the first error and
// going on like Go's decoder does.
class ObjectReader {
 public:
  explicit ObjectReader(const Json& j);
  template <typename T>
  ObjectReader& operator()(std::string_view key, T& out) {
    if (!obj_) return *this;
    const Json* m = Find(*obj_, key);
    if (!m) return *this;
    // Decode handles null: optional values, lists and maps become empty,
    // every other target keeps its value.
    auto st = Decode(*m, out);
    if (!st && status_) status_ = std::unexpected(st.error().Wrap(std::string(key)));
    return *this;
  }
  bool has(std::string_view key) const { return obj_ && Find(*obj_, key); }
  const core::Status& status() const { return status_; }

 private:
  const Json* obj_ = nullptr;
  core::Status status_;
};

// Parses text and decodes it into `out`.
template <typename T>
core::Status Unmarshal(std::string_view text, T& out) {
  auto j = Parse(text);
  if (!j) return std::unexpected(j.error());
  return Decode(*j, out);
}

}  // namespace jsonutil
