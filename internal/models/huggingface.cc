/*
 * Lists the GGUF files of the configured Hugging Face repositories as catalog entries.
 * NewHuggingFaceProvider cleans the configuration once, and the rest relies on that: repository
 * names without outer slashes, quantizations in upper case with underscores, a base address
 * without a trailing slash. ListModels then asks the model API for one repository after another,
 * and listRepo combines the repository's own data with what the file name tells. The small helpers
 * between them clean names, tags and addresses and keep no state.
 */
#include "internal/models/huggingface.h"

#include <fmt/core.h>

#include <set>

#include "internal/models/github.h"
#include "internal/models/metadata.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/unicase.h"
#include "internal/shared/httpclient/httpclient.h"
#include "internal/shared/secrets/secrets.h"

namespace models {
namespace {

struct CardData {
  std::string base_model;
  std::string license;
  std::vector<std::string> tags;
};

core::Status FromJson(const jsonutil::Json& j, CardData& c) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "struct"));
  jsonutil::ObjectReader r(j);
  r("base_model", c.base_model)("license", c.license)("tags", c.tags);
  return r.status();
}

struct GGUFInfo {
  std::string architecture;
  int64_t context_length = 0;
  int64_t total = 0;
  int64_t total_file_size = 0;
};

core::Status FromJson(const jsonutil::Json& j, GGUFInfo& g) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "struct"));
  jsonutil::ObjectReader r(j);
  r("architecture", g.architecture)("context_length", g.context_length)("total", g.total)(
      "totalFileSize", g.total_file_size);
  return r.status();
}

struct Sibling {
  std::string rfilename;
};

core::Status FromJson(const jsonutil::Json& j, Sibling& s) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "struct"));
  jsonutil::ObjectReader r(j);
  r("rfilename", s.rfilename);
  return r.status();
}

struct RepoInfo {
  std::string id;
  // Kept as raw JSON because the value may be a boolean or a string; hfModelGated reads both.
  jsonutil::Json gated;
  bool disabled = false;
  std::string last_modified;
  std::string created_at;
  std::vector<std::string> tags;
  CardData card_data;
  GGUFInfo gguf;
  std::vector<Sibling> siblings;
};

core::Status FromJson(const jsonutil::Json& j, RepoInfo& info) {
  if (!j.is_object()) return std::unexpected(jsonutil::TypeError(j, "struct"));
  jsonutil::ObjectReader r(j);
  r("id", info.id)("gated", info.gated)("disabled", info.disabled)(
      "lastModified", info.last_modified)("createdAt", info.created_at)("tags", info.tags)(
      "cardData", info.card_data)("gguf", info.gguf)("siblings", info.siblings);
  return r.status();
}

// The modification time comes first; the creation time is used when the former is empty or does
// not parse. With neither, the entries get no time, which is not an error.
std::optional<core::SystemTime> RepoTime(const RepoInfo& info) {
  for (const std::string* text : {&info.last_modified, &info.created_at}) {
    if (text->empty()) continue;
    if (auto t = core::ParseRFC3339(*text)) return *t;
  }
  return std::nullopt;
}

}  // namespace

// " /org/model/ " becomes "org/model". Blank items and repeats are dropped and the first
// occurrence keeps its place, so the catalog follows the configured order. Case counts:
// "Org/model" and "org/model" are two repositories.
std::vector<std::string> normalizeHFRepos(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    std::string repo(core::TrimChars(core::TrimSpace(item), "/"));
    if (repo.empty() || !seen.insert(repo).second) continue;
    out.push_back(repo);
  }
  return out;
}

// "q4-k-m" and "Q4_K_M" both become "Q4_K_M" and are kept once. hfAllowedQuant brings the file's
// quantization to the same form, so the two must change together.
std::vector<std::string> normalizeHFQuants(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    std::string q = core::ToUpper(core::ReplaceAll(core::TrimSpace(item), "-", "_"));
    if (q.empty() || !seen.insert(q).second) continue;
    out.push_back(q);
  }
  return out;
}

// The list must already have gone through normalizeHFQuants, as only the file's side is normalized
// here. An empty list lets every file pass; with a list set, a file whose name shows no
// quantization is refused.
bool hfAllowedQuant(std::string_view filename, const std::vector<std::string>& allowed) {
  if (allowed.empty()) return true;
  std::string q = firstQuant(filename);
  if (q.empty()) return false;
  q = core::ToUpper(core::ReplaceAll(q, "-", "_"));
  for (const auto& a : allowed) {
    if (a == q) return true;
  }
  return false;
}

// A string other than blank or "false" in any case counts as gated, so "manual" is gated and
// "False" is not. Null, a missing value or a number counts as open.
bool hfModelGated(const jsonutil::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_string()) {
    std::string_view s = core::TrimSpace(value.get_ref<const std::string&>());
    return !s.empty() && !core::EqualFoldASCII(s, "false");
  }
  return false;
}

std::string pathEscape(std::string_view segment) { return core::PathEscape(segment); }

// Split before escaping, so the slash between owner and name stays a separator while each part is
// escaped by itself.
std::string repoPath(std::string_view repo) {
  std::vector<std::string> parts = core::Split(core::TrimChars(repo, "/"), "/");
  for (auto& p : parts) p = pathEscape(p);
  return core::Join(parts, "/");
}

std::string hfDownloadURL(std::string_view base_url, std::string_view repo,
                          std::string_view filename) {
  return fmt::format("{}/{}/resolve/main/{}?download=true", core::TrimRightChars(base_url, "/"),
                     repoPath(repo), pathEscape(filename));
}

// Tags with a colon are dropped, so "license:mit" from the repository goes. listRepo adds its own
// "ctx:" and "license:" tags, which therefore must not pass through here.
std::vector<std::string> sanitizeTags(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const auto& item : list) {
    std::string t = core::ToLower(core::TrimSpace(item));
    if (t.empty() || core::Contains(t, ":") || t.starts_with("arxiv")) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Keeps the first of equal strings in the order given, comparing them trimmed but with their case.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& item : list) {
    std::string t(core::TrimSpace(item));
    if (t.empty() || !seen.insert(t).second) continue;
    out.push_back(std::move(t));
  }
  return out;
}

// Only the part after the last slash is used: "org/My_Model" is handed on as "My-Model".
std::string humanizeHFRepo(std::string_view repo) {
  std::string_view id = core::TrimSpace(repo);
  if (id.empty()) return "";
  size_t slash = id.rfind('/');
  if (slash != std::string_view::npos) id = id.substr(slash + 1);
  return humanizeFilename(core::ReplaceAll(id, "_", "-"));
}

// The dash keeps digits at the end of the repository name from running into digits at the start of
// the file name. A found number "7" gives "7B"; none gives an empty string.
std::string inferParameterSize(std::string_view repo, std::string_view filename) {
  std::string n = firstSizeNumber(std::string(repo) + "-" + std::string(filename));
  if (n.empty()) return "";
  return core::ToUpper(n + "B");
}

// Each sentence is left out when its value is missing, so the result may be empty.
std::string hfDescription(std::string_view label, std::string_view base_model,
                          int64_t context_length) {
  std::vector<std::string> parts;
  if (!label.empty()) parts.push_back(fmt::format("Hugging Face GGUF build from {}.", label));
  if (std::string_view b = core::TrimSpace(base_model); !b.empty()) {
    parts.push_back(fmt::format("Base model: {}.", b));
  }
  if (context_length > 0) parts.push_back(fmt::format("Context: {} tokens.", context_length));
  return core::Join(parts, " ");
}

// Blank values are skipped, but the chosen one is returned as it is, untrimmed.
std::string firstNonEmpty(const std::vector<std::string>& values) {
  for (const auto& v : values) {
    if (!core::TrimSpace(v).empty()) return v;
  }
  return "";
}

HuggingFaceProvider::HuggingFaceProvider(HuggingFaceConfig cfg) : cfg_(std::move(cfg)) {
  // The access token it sends is masked wherever text leaves the program.
  secrets::Hold(cfg_.token);
}

// Gives null when the source is disabled or no repository is left after cleaning, so callers must
// check the pointer.
std::shared_ptr<HuggingFaceProvider> NewHuggingFaceProvider(HuggingFaceConfig cfg) {
  if (!cfg.enabled) return nullptr;
  cfg.repos = normalizeHFRepos(cfg.repos);
  if (cfg.repos.empty()) return nullptr;
  cfg.allowed_quants = normalizeHFQuants(cfg.allowed_quants);
  cfg.base_url = std::string(core::TrimRightChars(core::TrimSpace(cfg.base_url), "/"));
  if (cfg.base_url.empty()) cfg.base_url = std::string(kHuggingFaceHubRoot);
  return std::make_shared<HuggingFaceProvider>(std::move(cfg));
}

core::Result<std::vector<ModelRelease>> HuggingFaceProvider::ListModels(
    const core::ContextPtr& ctx) {
  std::vector<ModelRelease> out;
  for (const auto& repo : cfg_.repos) {
    // An error in any repository ends the whole call, and the entries gathered so far are
    // discarded.
    auto part = TRY(listRepo(ctx, repo));
    out.insert(out.end(), std::make_move_iterator(part.begin()),
               std::make_move_iterator(part.end()));
  }
  return out;
}

core::Result<std::vector<ModelRelease>> HuggingFaceProvider::listRepo(const core::ContextPtr& ctx,
                                                                      const std::string& repo) {
  httpclient::Request req;
  req.url = cfg_.base_url + "/api/models/" + repoPath(repo);
  req.headers = {"Accept: application/json", "User-Agent: zorvak-tidewell"};
  // The token is optional; without one the request goes out with no Authorization header.
  if (std::string_view token = core::TrimSpace(cfg_.token); !token.empty()) {
    req.headers.push_back("Authorization: Bearer " + std::string(token));
  }
  req.timeout = kProviderTimeout;
  auto reply = TRY(httpclient::Do(ctx, req));
  if (reply.status != 200) {
    return core::Fail("hugging face model API: " +
                      StatusDetail(req, reply.status_line, reply.body));
  }
  if (reply.body_error) return core::Fail(*reply.body_error);

  RepoInfo info;
  TRY(jsonutil::Unmarshal(reply.body, info));
  // A disabled or gated repository gives an empty list, not an error, because an error would make
  // ListModels drop the other repositories as well.
  if (info.disabled || hfModelGated(info.gated)) return std::vector<ModelRelease>{};

  std::optional<core::SystemTime> when = RepoTime(info);
  int64_t size = info.gguf.total_file_size;
  if (size < 1) size = info.gguf.total;
  std::string label = humanizeHFRepo(repo);

  std::vector<ModelRelease> out;
  for (const auto& sib : info.siblings) {
    std::string filename(core::TrimSpace(sib.rfilename));
    if (!isModelAsset(filename) || !hfAllowedQuant(filename, cfg_.allowed_quants)) continue;
    std::string base(core::TrimSuffix(filename, ".gguf"));
    ModelMetadata md = parseModelMetadata(base);
    std::string family = md.family;
    // The architecture from the API only stands in when the file name gave no family; a family
    // read from the name is kept.
    if (family == "unknown" && !core::TrimSpace(info.gguf.architecture).empty()) {
      family = core::ToLower(core::TrimSpace(info.gguf.architecture));
    }
    std::string display = md.name.empty() ? humanizeFilename(base) : md.name;
    // The label is added only where the name lacks it, ignoring case: with label "Foo", "foo 7B"
    // stays as it is and "Bar 7B" becomes "Bar 7B (Foo)".
    if (!label.empty() && !core::Contains(core::ToLower(display), core::ToLower(label))) {
      display += " (" + label + ")";
    }
    // The order matters, since uniqueStrings keeps the first of equal tags: those from the file
    // name lead, then the repository's, then the card's.
    std::vector<std::string> tags = md.tags;
    tags.push_back("huggingface");
    for (auto& t : sanitizeTags(info.tags)) tags.push_back(std::move(t));
    for (auto& t : sanitizeTags(info.card_data.tags)) tags.push_back(std::move(t));
    if (info.gguf.context_length > 0) {
      tags.push_back(fmt::format("ctx:{}", info.gguf.context_length));
    }
    if (std::string lic = core::ToLower(core::TrimSpace(info.card_data.license)); !lic.empty()) {
      tags.push_back("license:" + lic);
    }

    ModelRelease m;
    // The repository is part of the id because two repositories may hold files of the same name.
    m.id = fmt::format("hf_{}_{}", slugID(repo), slugID(base));
    m.name = display;
    m.display_name = display;
    m.provider = "huggingface";
    m.source = "hugging-face";
    m.version = repo;
    m.filename = filename;
    m.download_url = hfDownloadURL(cfg_.base_url, repo, filename);
    m.source_url = cfg_.base_url + "/" + repo;
    m.size_bytes = size;
    m.family = family;
    // A size read by parseModelMetadata wins; the guess from repository and file name only fills a
    // blank.
    m.parameter_size = firstNonEmpty({md.parameter_size, inferParameterSize(repo, filename)});
    m.quantization = md.quantization;
    m.tags = uniqueStrings(tags);
    m.description = hfDescription(label, info.card_data.base_model, info.gguf.context_length);
    m.created_at = when;
    m.format = "gguf";
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace models
