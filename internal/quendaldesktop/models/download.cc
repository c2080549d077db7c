// Downloads of catalog entries: one task per model, owned by the Manager.
// The body goes to "<file>.partial" while it is hashed; only a complete file
// with the expected digest is named by the models folder's rule and recorded.
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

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

// Streams the body into the partial file, the hash and the progress. On
// failure the partial file is gone.
core::Status Manager::fetchToFile(const core::ContextPtr& ctx, const std::string& id,
                                  const Model& model, std::string& partial, std::string& digest,
                                  int& locked_fd) {
  int fd = -1;
  const std::string first = partial;
  // "<file>.partial", else "<file>.<n>.partial" when another download of
  // the same file name holds that one.
  auto open_partial = [&]() -> core::Status {
    if (fd >= 0) return {};
    const std::string stem = first.substr(0, first.size() - kPartialSuffix.size());
    for (int n = 0, tries = 0; n < 1000 && tries < 10000; ++tries) {
      partial = n == 0 ? first : stem + "." + std::to_string(n) + std::string(kPartialSuffix);
      fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
      if (fd < 0) return core::Fail(core::ErrnoError("open", partial, errno));
      // The lock tells the clean-up at start (of this or another process)
      // and other downloads that the file is in use; it is truncated only
      // once held.
      if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        ::close(fd);
        fd = -1;
        ++n;
        continue;
      }
      // A download that has just finished with the file may have moved it
      // into place: only the file that still has the name is ours.
      if (!core::StillNamed(fd, partial)) {
        ::close(fd);
        fd = -1;
        continue;
      }
      if (::ftruncate(fd, 0) != 0) return core::Fail(core::ErrnoError("truncate", partial, errno));
      return {};
    }
    partial = first;
    return core::Fail("no free partial file name for " + core::BaseName(first));
  };
  // Removed while still locked, so no one else can take it meanwhile. A
  // file another download holds is not ours to remove.
  auto discard = [&] {
    if (fd < 0) return;
    ::unlink(partial.c_str());
    ::close(fd);
    fd = -1;
  };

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
    TRY(core::WriteAll(fd, data, partial));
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
  // Handed over still open: the lock stays until the file is in place.
  locked_fd = fd;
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
  std::string partial = core::JoinPath(dir, filename) + std::string(kPartialSuffix);

  std::string digest;
  int fd = -1;
  if (auto st = fetchToFile(ctx, id, model, partial, digest, fd); !st) return fail(st.error());
  // From here on the context is not watched: a late cancel lets it finish.
  if (!model.sha256.empty() && !core::EqualFoldASCII(digest, model.sha256)) {
    ::unlink(partial.c_str());
    ::close(fd);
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
  auto recorded = placeAndRecord(dir, filename, partial, partial, entry_for, false);
  // Closed only now: the lock kept the partial file from a clean-up. The
  // file is in place and recorded, so a late close failure changes nothing.
  (void)::close(fd);
  if (!recorded) return fail(recorded.error());

  setDownload(id, [&](DownloadState& s) {
    s.status = "installed";
    s.bytes_downloaded = size;
    if (s.bytes_total <= 0) s.bytes_total = size;
  });
}

}  // namespace quendaldesktop::models
