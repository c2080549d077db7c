#include "internal/shared/container/container.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/strings.h"
#include "internal/shared/process/process.h"
#include "internal/shared/secrets/secrets.h"

namespace container {
namespace {

// The command line holds "-e NAME=VALUE" pairs: named secrets are masked
// too.
std::string redacted(std::string_view text, const std::vector<std::string>& values) {
  return secrets::MaskOutput(text, values);
}

}  // namespace

core::Result<Runtime> Detect() {
  for (const char* name : {"podman", "docker"}) {
    if (auto path = process::LookPath(name)) return Runtime{name, *path};
  }
  return core::Fail(std::string(kNoRuntimeMessage));
}

core::Status Run(const core::ContextPtr& ctx, const Runtime& rt,
                 const std::vector<std::string>& args, CommandResult& out, const RunOptions& opts) {
  out = CommandResult{};
  if (rt.path.empty()) return core::Fail("container runtime path is empty");
  const std::string shown = redacted(rt.name + " " + core::Join(args, " "), opts.redact);

  core::ScopedContext limited(core::WithTimeout(ctx, opts.timeout));
  process::Spec spec;
  spec.path = rt.path;
  spec.argv.push_back(rt.name);
  spec.argv.insert(spec.argv.end(), args.begin(), args.end());
  // A started container is the container tool's, not ours: podman leaves
  // its monitor running outside the tool's session on purpose (docker's
  // daemon is no child of ours at all), and the container runs until the
  // user stops or destroys the deployment, also past the server's end.
  // Every other step is owned, so nothing it leaves outlives the server.
  if (!args.empty() && args.front() == "run") spec.tree = process::Tree::kGroup;
  if (!opts.env.empty()) spec.env = core::EnvironWith(opts.env);
  // However much the tool writes (a build can write gigabytes), only a
  // bounded tail of each stream is held.
  process::CaptureOptions cap;
  cap.max_stdout = opts.max_output;
  cap.max_stderr = opts.max_output;
  cap.keep_tail = true;
  auto run = process::RunCapture(limited.get(), spec, cap);

  std::string failure;
  if (!run) {
    failure = run.error().message();
  } else {
    out.stdout_text = std::move(run->stdout_data);
    out.stderr_text = std::move(run->stderr_data);
    if (run->stdout_truncated) out.stdout_text.insert(0, kCutMarker);
    if (run->stderr_truncated) out.stderr_text.insert(0, kCutMarker);
    auto err = limited.get()->Err();
    if (err && err->Is(core::kDeadlineExceeded) && !ctx->Done()) {
      return core::Fail(shown + " timed out");
    }
    if (run->context_ended && err) {
      failure = err->message();
    } else if (run->signaled) {
      failure = "signal: killed";
    } else if (run->exit_code != 0) {
      failure = "exit status " + std::to_string(run->exit_code);
    }
  }
  if (failure.empty()) return {};
  std::string why(core::TrimSpace(out.stderr_text));
  if (why.empty()) why = core::TrimSpace(out.stdout_text);
  if (why.empty()) why = failure;
  return core::Fail(shown + ": " + redacted(why, opts.redact));
}

core::Result<std::string> Version(const core::ContextPtr& ctx, const Runtime& rt) {
  CommandResult out;
  RunOptions opts;
  opts.timeout = std::chrono::minutes(1);
  const std::string format = rt.name == "docker" ? "{{.Server.Version}}" : "{{.Client.Version}}";
  TRY(Run(ctx, rt, {"version", "--format", format}, out, opts));
  std::string v(core::TrimSpace(out.stdout_text));
  if (v.empty() || !std::isdigit(static_cast<unsigned char>(v[0]))) {
    return core::Fail(rt.name + " did not tell its version");
  }
  return v;
}

bool MountSourcesConfined(const Runtime& rt, std::string_view version) {
  // The leading numbers of "major.minor.patch[-suffix]".
  std::vector<int> have;
  for (const auto& part : core::Split(version.substr(0, version.find_first_of("-+ ")), ".")) {
    if (part.empty() || !std::isdigit(static_cast<unsigned char>(part[0]))) break;
    have.push_back(std::atoi(part.c_str()));
    if (have.size() == 3) break;
  }
  if (have.empty()) return false;
  have.resize(3, 0);
  std::vector<int> fixed;
  if (rt.name == "podman") {
    fixed = {5, 0, 1};
  } else if (rt.name == "docker") {
    fixed = {25, 0, 2};
  } else {
    return false;
  }
  return have >= fixed;
}

core::Result<int> FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return core::Fail(core::ErrnoError("listen tcp", "127.0.0.1:0", errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 1) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    int e = errno;
    ::close(fd);
    return core::Fail(core::ErrnoError("listen tcp", "127.0.0.1:0", e));
  }
  int port = ntohs(addr.sin_port);
  ::close(fd);
  return port;
}

}  // namespace container
