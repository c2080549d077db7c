#include "internal/quendaldesktop/files/json.h"

namespace files {
namespace {

void PutSearchMembers(jsonutil::Object& o, const SearchRequest& v) {
  o.Put("query", v.query)
      .PutOmitEmpty("path", v.path)
      .PutOmitEmpty("caseSensitive", v.case_sensitive)
      .PutOmitEmpty("wholeWord", v.whole_word)
      .PutOmitEmpty("useRegex", v.use_regex)
      .PutOmitEmpty("include", v.include)
      .PutOmitEmpty("exclude", v.exclude)
      .PutOmitEmpty("useIgnoreFiles", v.use_ignore_files)
      .PutOmitEmpty("maxResults", v.max_results);
}

void ReadSearchMembers(jsonutil::ObjectReader& r, SearchRequest& v) {
  r("query", v.query)("path", v.path)("caseSensitive", v.case_sensitive)("wholeWord", v.whole_word)(
      "useRegex", v.use_regex)("include", v.include)("exclude", v.exclude)(
      "useIgnoreFiles", v.use_ignore_files)("maxResults", v.max_results);
}

}  // namespace

std::string ListReply(const std::vector<TreeItem>& items, std::string_view path) {
  std::string out;
  size_t size = 32 + path.size();
  for (const auto& v : items) size += 64 + 2 * v.path.size() + v.modified_at.size();
  out.reserve(size);
  auto member = [&](std::string_view key, std::string_view value) {
    out += key;
    jsonutil::AppendString(out, value);
  };
  out += "{\"items\":[";
  for (size_t i = 0; i < items.size(); ++i) {
    const TreeItem& v = items[i];
    if (i > 0) out += ',';
    member("{\"path\":", v.path);
    member(",\"name\":", v.name);
    member(",\"kind\":", v.kind);
    if (v.size != 0) out += ",\"size\":" + std::to_string(v.size);
    if (!v.modified_at.empty()) member(",\"modifiedAt\":", v.modified_at);
    if (v.is_blocked) out += ",\"isBlocked\":true";
    if (!v.reason.empty()) member(",\"reason\":", v.reason);
    if (v.ignored) out += ",\"ignored\":true";
    out += '}';
  }
  member("],\"path\":", path);
  out += '}';
  return out;
}

jsonutil::Json ToJson(const TreeItem& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("kind", v.kind)
      .PutOmitEmpty("size", v.size)
      .PutOmitEmpty("modifiedAt", v.modified_at)
      .PutOmitEmpty("isBlocked", v.is_blocked)
      .PutOmitEmpty("reason", v.reason)
      .PutOmitEmpty("ignored", v.ignored);
}

jsonutil::Json ToJson(const Preview& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("name", v.name)
      .Put("kind", v.kind)
      .PutOmitEmpty("language", v.language)
      .PutOmitEmpty("content", v.content)
      .PutOmitEmpty("size", v.size)
      .PutOmitEmpty("modifiedAt", v.modified_at)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason);
}

jsonutil::Json ToJson(const SearchRequest& v) {
  jsonutil::Object o;
  PutSearchMembers(o, v);
  return std::move(o).Build();
}

jsonutil::Json ToJson(const SearchMatch& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("line", v.line)
      .Put("column", v.column)
      .Put("preview", v.preview)
      .Put("matchText", v.match_text);
}

jsonutil::Json ToJson(const SearchResponse& v) {
  return jsonutil::Object()
      .Put("results", v.results)
      .Put("filesScanned", v.files_scanned)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason);
}

jsonutil::Json ToJson(const ReplaceRequest& v) {
  jsonutil::Object o;
  PutSearchMembers(o, v);
  o.Put("replacement", v.replacement).PutOmitEmpty("preserveCase", v.preserve_case);
  return std::move(o).Build();
}

jsonutil::Json ToJson(const ReplaceResponse& v) {
  return jsonutil::Object()
      .Put("filesChanged", v.files_changed)
      .Put("replacements", v.replacements)
      .PutOmitEmpty("truncated", v.truncated)
      .PutOmitEmpty("reason", v.reason);
}

jsonutil::Json ToJson(const ReplaceFilePreview& v) {
  return jsonutil::Object()
      .Put("path", v.path)
      .Put("content", v.content)
      .Put("replacements", v.replacements);
}

jsonutil::Json ToJson(const FileMatch& v) {
  return jsonutil::Object().Put("path", v.path).Put("name", v.name);
}

core::Status FromJson(const jsonutil::Json& j, SearchRequest& v) {
  jsonutil::ObjectReader r(j);
  ReadSearchMembers(r, v);
  return r.status();
}

core::Status FromJson(const jsonutil::Json& j, ReplaceRequest& v) {
  jsonutil::ObjectReader r(j);
  ReadSearchMembers(r, v);
  r("replacement", v.replacement)("preserveCase", v.preserve_case);
  return r.status();
}

}  // namespace files
