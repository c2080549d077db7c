// Downloads of catalog entries: one task per model, owned by the Manager.
// The body goes to "<file>.partial" while it is hashed; only a complete file
// with the expected digest is named by the models folder's rule and recorded.
#include <sys/stat.h>

#include <cerrno>
#include <charconv>

#include "internal/quendaldesktop/models/manager.h"
#include "internal/quendaldesktop/models/sha256.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/core/timefmt.h"
#include "internal/shared/httpclient/httpclient.h"

namespace quendaldesktop::models {
namespace {

// Error bodies of a failed download are not kept beyond this.
constexpr size_t kMaxErrorBody = 64 << 10;

// The file name to download to: the asset's base name, else the URL's last
// element. Names that would leave the models folder are refused.
core::Result<std::string> DownloadFilename(const Model& model, std::string_view url) {
  std::string name;
  if (!model.asset.empty()) {
    name = core::BaseName(model.asset);
  } else {
    std::string_view u = core::TrimRightChars(url, "/");
    size_t slash = u.rfind('/');
    name = std::string(slash == std::string_view::npos ? u : u.substr(slash + 1));
  }
  bool bad = name.empty() || name == "." || name == "/" || name == ".." ||
             name.find('/') != std::string::npos;
  for (unsigned char c : name) bad = bad || c < 0x20 || c == 0x7f;
  if (bad) return core::Fail("could not determine a download filename");
  return name;
}

int64_t ContentLength(const httpclient::Reply& r) {
  std::string v(core::TrimSpace(r.Header("Content-Length")));
  int64_t n = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (ec != std::errc() || p != v.data() + v.size()) return -1;
  return n;
}

int64_t FileSize(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? static_cast<int64_t>(st.st_size) : 0;
}

}  // namespace

core::Result<DownloadState> Manager::StartDownload(const Model& model) {
  std::string url(core::TrimSpace(model.url));
  if (url.empty()) return core::Fail("this catalog item has no downloadable asset");
  std::string filename = TRY(DownloadFilename(model, model.url));

  std::lock_guard lock(mu_);
  if (closed_) return core::Fail("model downloads are shut down");
  auto it = downloads_.find(model.id);
  if (it != downloads_.end() && it->second.status == "downloading") {
    return core::Fail("a download for this model is already running");
  }
  // An earlier task of this id has recorded its end and is only returning.
  tasks_.Wait(model.id);
  DownloadState& state = downloads_[model.id];
  state = DownloadState{model.id, model.name, "downloading", 0, model.size_bytes, ""};
  // The request that asked for the download does not bound it.
  bool started =
      tasks_.Start(model.id, [this, dir = dir_, filename, model](const core::ContextPtr& ctx) {
        runDownload(ctx, dir, filename, model.id, model);
      });
  if (!started) {
    state.status = "failed";
    state.error = "could not start the download";
    return core::Fail(state.error);
  }
  return state;
}

std::vector<DownloadState> Manager::Downloads() const {
  std::lock_guard lock(mu_);
  std::vector<DownloadState> out;
  for (const auto& [id, state] : downloads_) out.push_back(state);
  return out;
}

core::Status Manager::Cancel(const std::string& id) {
  std::lock_guard lock(mu_);
  if (!downloads_.contains(id)) return core::Fail("no active download for that model");
  tasks_.RequestStop(id);
  return {};
}

void Manager::Shutdown() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  tasks_.Stop();
  tasks_.Wait();
}

Manager::~Manager() { Shutdown(); }

void Manager::setDownload(const std::string& id,
                          const std::function<void(DownloadState&)>& change) {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(id);
  if (it != downloads_.end()) change(it->second);
}

// Streams the body into a partial file, the hash and the progress. On
// failure the partial file is gone.
core::Status Manager::fetchToFile(const core::ContextPtr& ctx, const std::string& id,
                                  const Model& model, const std::string& target,
                                  std::optional<Partial>& partial, std::string& digest) {
  // "<file>.partial", else "<file>.<n>.partial" when that name is taken (by
  // another download of the same file name, or by a file of someone else's).
  auto open_partial = [&]() -> core::Status {
    if (partial) return {};
    const std::string dir = core::DirName(target);
    const std::string file = core::BaseName(target);
    auto made = Partial::Make(
        partialsDir(), dir,
        [&](int n) {
          return n == 0 ? file + std::string(kPartialSuffix)
                        : file + "." + std::to_string(n) + std::string(kPartialSuffix);
        },
        1000);
    if (!made) return std::unexpected(made.error());
    partial.emplace(std::move(*made));
    return {};
  };
  auto discard = [&] { partial.reset(); };

  Sha256 hash;
  int64_t written = 0;
  httpclient::Request req;
  req.url = model.url;
  req.follow_redirects = true;  // release assets and the hub redirect to storage hosts
  req.max_body = kMaxErrorBody;
  req.on_response = [&](const httpclient::Reply& reply) -> core::Status {
    int64_t total = model.size_bytes;
    if (total < 1) {
      int64_t length = ContentLength(reply);
      total = length > 0 ? length : model.size_bytes;
    }
    setDownload(id, [&](DownloadState& s) { s.bytes_total = total; });
    return open_partial();
  };
  auto reply = httpclient::Do(ctx, req, [&](std::string_view data) -> core::Result<bool> {
    TRY(open_partial());
    TRY(core::WriteAll(partial->fd(), data, partial->path()));
    hash.Update(data);
    written += static_cast<int64_t>(data.size());
    setDownload(id, [&](DownloadState& s) { s.bytes_downloaded = written; });
    return false;
  });
  if (!reply) {
    discard();
    return std::unexpected(reply.error());
  }
  if (reply->status >= 300) {
    discard();
    return core::Failf("download failed: HTTP {}", reply->status);
  }
  if (reply->body_error) {
    discard();
    return core::Fail(*reply->body_error);
  }
  if (auto st = open_partial(); !st) {  // an empty body
    discard();
    return st;
  }
  digest = hash.HexDigest();
  return {};
}

void Manager::runDownload(const core::ContextPtr& ctx, const std::string& dir,
                          const std::string& filename, const std::string& id, const Model& model) {
  auto fail = [&](const core::Error& err) {
    bool cancelled = ctx->Done();
    setDownload(id, [&](DownloadState& s) {
      s.status = cancelled ? "cancelled" : "failed";
      s.error = cancelled ? "" : err.message();
    });
  };
  if (auto st = core::MkdirAll(dir, 0755); !st) return fail(st.error());

  std::string digest;
  std::optional<Partial> partial;
  auto fetched = fetchToFile(ctx, id, model, core::JoinPath(dir, filename), partial, digest);
  if (!fetched) return fail(fetched.error());
  // From here on the context is not watched: a late cancel lets it finish.
  if (!model.sha256.empty() && !core::EqualFoldASCII(digest, model.sha256)) {
    partial->Discard();
    return fail(core::Error("sha256 mismatch — download discarded"));
  }
  // Named by the folder's rule: never over another model's file; a file
  // there that already holds these bytes is used instead.
  int64_t size = 0;
  auto entry_for = [&](const std::string& path) {
    size = FileSize(path);
    InstalledModel entry;
    entry.id = model.id;
    entry.name = model.name;
    entry.path = path;
    entry.runtime = orDefault(model.runtime, "llama.cpp");
    entry.format = orDefault(model.format, "gguf");
    entry.source = orDefault(model.source, "custom-url");
    entry.sha256 = model.sha256;
    entry.size_bytes = size;
    entry.copied = true;
    entry.installed_at = core::FormatRFC3339(core::Now());
    entry.available = true;
    return entry;
  };
  // The lock kept the partial file from a clean-up until it is in place.
  auto recorded = placeAndRecord(dir, filename, partial->path(), &*partial, entry_for, false);
  if (!recorded) return fail(recorded.error());

  setDownload(id, [&](DownloadState& s) {
    s.status = "installed";
    s.bytes_downloaded = size;
    if (s.bytes_total <= 0) s.bytes_total = size;
  });
}

}  // namespace quendaldesktop::models
