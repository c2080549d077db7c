/*
 * Derives catalog data from a model file's name alone, with two regular expressions and substring
 * tests; the file itself is not opened. modelFromFilename cuts the extension, passes the rest to
 * parseModelMetadata, and copies the result into a release entry with the caller's version, URL,
 * size and digest. The functions depend on their arguments alone; the two compiled expressions are
 * built on first use and then only read.
 */
#include "internal/models/metadata.h"

#include <re2/re2.h>

#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"

namespace models {
namespace {

// A digit must follow the Q, so "Qwen" is passed over. No word boundary is asked for: "IQ4_XS"
// gives "Q4_XS".
const RE2& reQuant() {
  static const RE2 re(R"((?i)(Q\d+[_A-Z0-9]*))");
  return re;
}

// The number counts only with a "b" after it: in "Qwen2.5-Coder-7B" the 2.5 is followed by "-", so
// 7 is found.
const RE2& reSize() {
  static const RE2 re(R"((?i)(\d+(?:\.\d+)?)\s*[bB])");
  return re;
}

// The first character in upper case, the rest unchanged.
std::string UpperFirst(std::string_view s) {
  if (s.empty()) return "";
  // Cuts after a whole character, not a byte, so a multi-byte first letter is not split.
  auto r = core::DecodeRune(s, 0);
  return core::ToUpper(s.substr(0, r.size)) + std::string(s.substr(r.size));
}

}  // namespace

std::string firstQuant(std::string_view text) {
  std::string m;
  if (!RE2::PartialMatch(text, reQuant(), &m)) return "";
  return m;
}

std::string firstSizeNumber(std::string_view text) {
  std::string m;
  if (!RE2::PartialMatch(text, reSize(), &m)) return "";
  return m;
}

bool isModelAsset(std::string_view name) {
  std::string lower = core::ToLower(name);
  return lower.ends_with(".gguf") && !lower.starts_with("source");
}

std::string parseDigest(std::string_view digest) {
  std::string_view d = core::TrimSpace(digest);
  return std::string(core::TrimPrefix(d, "sha256:"));
}

std::string slugID(std::string_view text) {
  std::string out = core::ToLower(text);
  for (char& c : out) {
    if (c == '.' || c == '_') c = '-';
  }
  return out;
}

std::string humanizeFilename(std::string_view base) {
  std::vector<std::string> parts = core::Split(base, "-");
  for (auto& part : parts) {
    // Empty parts stay in the list, so "-odd--name" keeps its leading and doubled gaps as spaces.
    if (part.empty()) continue;
    std::string upper = core::ToUpper(part);
    if (upper == "IT" || upper == "Q8_0" || upper == "Q4_K_M") {
      part = upper;
    } else if (core::EqualFoldASCII(part, "gpt2")) {
      part = "GPT-2";
    } else {
      part = UpperFirst(part);
    }
  }
  return core::Join(parts, " ");
}

std::string inferFamily(std::string_view lower) {
  for (std::string_view word :
       {"deepseek", "gemma", "qwen", "llama", "phi", "mistral", "gpt2", "tinyllama"}) {
    // The first word in list order wins, wherever it stands in the name. The words are lower case,
    // so the caller must lower the text first.
    if (core::Contains(lower, word)) return std::string(word);
  }
  size_t dash = lower.find('-');
  std::string_view first = dash == std::string_view::npos ? lower : lower.substr(0, dash);
  if (!first.empty()) return std::string(first);
  return "unknown";
}

ModelMetadata parseModelMetadata(std::string_view base) {
  ModelMetadata md;
  std::string lower = core::ToLower(base);
  md.quantization = core::ToUpper(firstQuant(base));
  // The helper returns the bare number, so the unit is put back: "0.5b" gives "0.5", then "0.5B".
  if (std::string n = firstSizeNumber(base); !n.empty()) md.parameter_size = core::ToUpper(n + "B");
  md.family = inferFamily(lower);
  md.name = humanizeFilename(base);

  auto has = [&](std::string_view w) { return core::Contains(lower, w); };
  auto& t = md.tags;
  t = {"quendal", "gguf", "llama.cpp"};
  if (has("code")) t.insert(t.end(), {"code", "frontend", "backend"});
  // Adds a second "backend" when the name also has "code"; tags are not made unique here.
  if (has("deepseek")) t.push_back("backend");
  if (has("instruct") || has("chat") || has("-it") || has("it-")) {
    t.insert(t.end(), {"chat", "talking"});
  }
  if (has("instruct") && !has("coder")) t.push_back("design");
  if (has("gemma") || has("phi")) t.push_back("design");
  if (!md.parameter_size.empty()) {
    if (core::ToLower(md.parameter_size).starts_with("0.") || has("tiny") || has("small")) {
      t.push_back("small");
    }
  } else if (has("gpt2") || has("tiny")) {
    t.push_back("small");
  }
  return md;
}

ModelRelease modelFromFilename(std::string_view filename, std::string_view version,
                               std::string_view download_url, int64_t size,
                               std::string_view digest) {
  std::string base(filename);
  std::string ext = core::Extension(filename);
  base.resize(base.size() - ext.size());

  std::string_view bare_version = version;
  // The id drops one "v", while m.version below keeps the version as given.
  if (bare_version.starts_with("v")) bare_version.remove_prefix(1);
  ModelMetadata md = parseModelMetadata(base);

  ModelRelease m;
  m.id = "quendal_" + slugID(base) + "_" + std::string(bare_version);
  m.name = md.name;
  m.display_name = md.name;
  m.provider = "quendal";
  m.source = "quendal";
  m.version = std::string(version);
  m.filename = std::string(filename);
  m.download_url = std::string(download_url);
  m.source_url = std::string(download_url);
  m.size_bytes = size;
  // Stored as passed: the caller strips any "sha256:" first, with parseDigest.
  m.sha256 = std::string(digest);
  m.family = md.family;
  m.parameter_size = md.parameter_size;
  m.quantization = md.quantization;
  m.tags = md.tags;
  m.format = "gguf";
  return m;
}

}  // namespace models
