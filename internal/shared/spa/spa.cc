/*
 * Maps a request path to a file of an embedded tree and writes it out, falling back to the index
 * page. Handler checks the folder once and returns a closure; for a request, that closure strips
 * the prefix, tests the name with ValidName, reads the file and passes its bytes to ServeContent.
 * ServeContent picks the content type, has ParseRange resolve the Range header against the size,
 * and answers with the whole content, one part, a multipart body or 416. The closure changes none
 * of the values it captures, so requests share no mutable state here.
 */
#include "internal/shared/spa/spa.h"

#include <algorithm>
#include <cstdint>
#include <optional>
#include <vector>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/uuid.h"
#include "internal/shared/httpserver/request.h"

namespace spa {
namespace {

// A valid name inside the tree: no empty, "." or ".." elements, no leading
// or trailing "/".
bool ValidName(std::string_view name) {
  if (name.empty()) return false;
  for (const auto& el : core::Split(name, "/")) {
    if (el.empty() || el == "." || el == "..") return false;
  }
  return true;
}

// Already resolved against the content: start + length stays within the size, whichever form the
// header used, so ServeContent can cut the data without further checks.
struct ByteRange {
  uint64_t start, length;
};

// Parses a Range header against a size. nullopt: ignore the header (serve
// everything); an empty list: unsatisfiable.
std::optional<std::vector<ByteRange>> ParseRange(std::string_view header, uint64_t size,
                                                 bool& invalid) {
  invalid = false;
  if (header.empty()) return std::nullopt;
  // Another unit counts as malformed, and ServeContent then sends the whole content with 200
  // instead of an error.
  if (!header.starts_with("bytes=")) {
    invalid = true;
    return std::nullopt;
  }
  std::vector<ByteRange> out;
  bool no_overlap = false;
  for (const auto& part : core::Split(header.substr(6), ",")) {
    std::string_view ra = core::TrimSpace(part);
    // Empty list elements are skipped, so "bytes=0-1,,4-5" gives two ranges.
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) {
      invalid = true;
      return std::nullopt;
    }
    std::string_view s = core::TrimSpace(ra.substr(0, dash));
    std::string_view e = core::TrimSpace(ra.substr(dash + 1));
    // Takes digits only: "bytes=--5" leaves "-5" as the end and is malformed.
    auto num = [](std::string_view v, uint64_t& n) {
      if (v.empty()) return false;
      n = 0;
      for (char c : v) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + static_cast<uint64_t>(c - '0');
      }
      return true;
    };
    ByteRange r{};
    if (s.empty()) {
      uint64_t n;
      if (e.empty() || !num(e, n)) {
        invalid = true;
        return std::nullopt;
      }
      // A suffix counts from the end: "bytes=-3" of 15 bytes gives start 12, length 3. Cutting n
      // to the size keeps the subtraction from wrapping below zero.
      if (n > size) n = size;
      r.start = size - n;
      r.length = n;
    } else {
      uint64_t a;
      if (!num(s, a)) {
        invalid = true;
        return std::nullopt;
      }
      // A start past the end drops only this range: "bytes=0-0,100-200" of 15 bytes still yields
      // the first byte. Getting past this check also means size is at least 1, which size - 1
      // below relies on.
      if (a >= size) {
        no_overlap = true;
        continue;
      }
      r.start = a;
      if (e.empty()) {
        r.length = size - a;
      } else {
        uint64_t b;
        if (!num(e, b) || a > b) {
          invalid = true;
          return std::nullopt;
        }
        // The end is inclusive and may lie past the content: "bytes=10-99" of 15 bytes ends at 14,
        // length 5.
        if (b >= size) b = size - 1;
        r.length = b - a + 1;
      }
    }
    out.push_back(r);
  }
  if (no_overlap && out.empty()) return std::vector<ByteRange>{};
  return out;
}

void ServeContent(httpserver::ResponseWriter& w, httpserver::Request& r, std::string_view name,
                  std::string_view data) {
  // The extension decides first; the bytes are sniffed only when it is unknown, and substr copes
  // with content shorter than 512.
  std::string ctype = TypeByExtension(core::Extension(name));
  if (ctype.empty()) ctype = httpserver::DetectContentType(data.substr(0, 512));
  uint64_t size = data.size();
  bool invalid = false;
  auto ranges = ParseRange(r.Header("Range"), size, invalid);
  // Ranges that add up to more than the content get the whole of it, so repeated ranges cannot
  // swell the reply: "bytes=0-9,0-9" of 15 bytes asks for 20.
  if (invalid || (ranges && !ranges->empty() && [&] {
        uint64_t sum = 0;
        for (auto& x : *ranges) sum += x.length;
        return sum > size;
      }())) {
    ranges.reset();  // serve the whole content
  }
  w.Header().Set("Accept-Ranges", "bytes");
  if (ranges && ranges->empty()) {
    w.Header().Set("Content-Range", "bytes */" + std::to_string(size));
    httpserver::TextError(w, 416, "invalid range: failed to overlap");
    return;
  }
  // HEAD gets the same status and headers as GET, Content-Length included, but no body.
  bool head = r.method() == "HEAD";
  if (!ranges || ranges->empty()) {
    w.Header().Set("Content-Type", ctype);
    w.Header().Set("Content-Length", std::to_string(size));
    w.WriteHeader(200);
    if (!head) (void)w.Write(data);
    return;
  }
  if (ranges->size() == 1) {
    const ByteRange& br = ranges->front();
    w.Header().Set("Content-Type", ctype);
    // The last position is inclusive, hence the - 1: start 0 with length 7 reads "bytes 0-6/15".
    w.Header().Set("Content-Range", "bytes " + std::to_string(br.start) + "-" +
                                        std::to_string(br.start + br.length - 1) + "/" +
                                        std::to_string(size));
    w.Header().Set("Content-Length", std::to_string(br.length));
    w.WriteHeader(206);
    if (!head) (void)w.Write(data.substr(br.start, br.length));
    return;
  }
  std::string boundary = core::NewUUID();
  boundary.erase(std::remove(boundary.begin(), boundary.end(), '-'), boundary.end());
  // Built in full before sending, because Content-Length has to count the boundaries and part
  // headers too.
  std::string body;
  for (const auto& br : *ranges) {
    body += "--" + boundary + "\r\nContent-Range: bytes " + std::to_string(br.start) + "-" +
            std::to_string(br.start + br.length - 1) + "/" + std::to_string(size) +
            "\r\nContent-Type: " + ctype + "\r\n\r\n";
    body.append(data.substr(br.start, br.length));
    body += "\r\n";
  }
  body += "--" + boundary + "--\r\n";
  w.Header().Set("Content-Type", "multipart/byteranges; boundary=" + boundary);
  w.Header().Set("Content-Length", std::to_string(body.size()));
  w.WriteHeader(206);
  if (!head) (void)w.Write(body);
}

}  // namespace

// Expects the leading dot and ignores ASCII case, so ".JS" finds ".js".
std::string TypeByExtension(std::string_view ext) {
  std::string e = core::ToLowerASCII(ext);
  static const std::pair<const char*, const char*> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/vnd.microsoft.icon"},
      {".wasm", "application/wasm"},
      {".ttf", "font/ttf"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".txt", "text/plain; charset=utf-8"},
  };
  for (const auto& [k, v] : kTypes) {
    if (e == k) return v;
  }
  return "";
}

// A well-formed dir that is not in the tree is no failure here; it shows up as a 500 once the
// index cannot be read.
core::Result<httpserver::Handler> Handler(const embedfs::FS& fs, Options opts) {
  if (!opts.dir.empty() && opts.dir != "." && !ValidName(opts.dir)) {
    return core::Failf("spa: invalid dir {}", core::GoQuote(opts.dir));
  }
  embedfs::FS root = (opts.dir.empty() || opts.dir == ".") ? fs : fs.Sub(opts.dir);
  std::string index = opts.index.empty() ? "index.html" : opts.index;
  std::string prefix = opts.prefix;
  return httpserver::Handler(
      [root, index, prefix](httpserver::ResponseWriter& w, httpserver::Request& r) {
        std::string path = r.path();
        if (!prefix.empty() && path.starts_with(prefix)) path = path.substr(prefix.size());
        std::string name = path.starts_with("/") ? path.substr(1) : path;
        if (name.empty()) name = index;
        // Names with empty, "." or ".." elements are never looked up; like missing files, they
        // fall through to the index page.
        if (ValidName(name)) {
          if (auto data = root.ReadFile(name)) {
            // The file server sends ".../index.html" back to its folder.
            if (path.ends_with("/index.html")) {
              // The test above is on the path, not the name: "/" also has the index as its name
              // but must be served, or it would redirect to itself.
              w.Header().Set("Location", "./");
              w.WriteHeader(301);
              return;
            }
            ServeContent(w, r, name, *data);
            return;
          }
        }
        auto idx = root.ReadFile(index);
        if (!idx) {
          httpserver::TextError(w, 500, index + " not found in filesystem");
          return;
        }
        // The fixed name gives the HTML content type whatever opts.index is called.
        ServeContent(w, r, "index.html", *idx);
      });
}

}  // namespace spa
