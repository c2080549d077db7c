#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/quendaldesktop/leftovers/leftovers.h"
#include "internal/shared/core/log.h"

namespace leftovers {
namespace {

// The sweep lock, taken once no other server holds it; -1 when the context
// ended first (or there is no lock to take).
int takeLock(const std::string& path, std::chrono::milliseconds poll, const core::ContextPtr& ctx) {
  if (path.empty()) return -1;
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    core::Logf("leftovers: open {}: {}", path, std::strerror(errno));
    return -1;
  }
  bool said = false;
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno != EWOULDBLOCK && errno != EINTR) {
      core::Logf("leftovers: lock {}: {}", path, std::strerror(errno));
      break;  // sweep anyway: each kind keeps what a living process holds
    }
    if (!said) core::Logf("leftovers: another server is sweeping; waiting for it");
    said = true;
    if (ctx->WaitFor(poll)) {
      ::close(fd);
      return -1;
    }
  }
  return fd;
}

}  // namespace

Sweeper::Sweeper(std::vector<Kind> kinds, Options opts)
    : kinds_(std::move(kinds)), opts_(std::move(opts)), tasks_("leftovers") {}

Sweeper::~Sweeper() { Stop(); }

void Sweeper::Start() {
  tasks_.Start("sweep", [this](const core::ContextPtr& ctx) { run(ctx); });
}

void Sweeper::Stop() {
  tasks_.Stop();
  tasks_.Wait();
}

void Sweeper::Wait() { tasks_.Wait(); }

void Sweeper::run(const core::ContextPtr& ctx) {
  int lock = takeLock(opts_.lock_path, opts_.lock_poll, ctx);
  for (const auto& kind : kinds_) {
    if (ctx->Done()) break;
    size_t n = kind.sweep(ctx);
    if (n > 0) core::Logf("removed {} leftover {}", n, kind.name);
  }
  if (lock >= 0) ::close(lock);
}

}  // namespace leftovers
