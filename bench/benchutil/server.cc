/*
 * Starts a program or nginx on a free loopback port, talks to it over plain sockets, and reads
 * /proc for what it costs. Both constructors pick the port, spawn the process and poll with
 * Exchange and Status until a 200 arrives; the destructors signal the process group and wait.
 * Exchange keeps the raw reply, which Status and Body then take apart, while Fetch only counts
 * bytes as they pass. A request that cannot connect or be sent yields an empty reply or status 0,
 * whereas failed setup ends the benchmark through Die.
 */
#include "bench/benchutil/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <fmt/core.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/strings.h"
#include "program_path.h"

namespace benchutil {
namespace {

using namespace std::chrono_literals;

// Gives a connected descriptor that the caller must close, or -1. Refusal is ordinary here: the
// constructors poll before their server listens.
int Connect(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

}  // namespace

// Binding with sin_port left at 0 makes the kernel choose a port, which getsockname reads back.
// The socket is closed before returning so that the spawned server can bind the same number.
int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    Die("no free port");
  }
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string ProgramPath() {
  // The quoted name is an environment variable; the bare one below is the built-in path, used when
  // the variable is empty.
  std::string chosen = core::Getenv("QD_BENCH_PROGRAM");
  return chosen.empty() ? QD_BENCH_PROGRAM : chosen;
}

std::string LoadAverage() {
  std::string text = core::ReadFile("/proc/loadavg").value_or("");
  std::vector<std::string> fields = core::Fields(text);
  if (fields.size() < 3) return "unknown";
  return fields[0] + " " + fields[1] + " " + fields[2];
}

// Reads every process into a map first, then walks down from `root` by parent id. A root that has
// already gone adds nothing itself.
double CpuSeconds(pid_t root) {
  static const double ticks = static_cast<double>(::sysconf(_SC_CLK_TCK));
  struct Proc {
    pid_t ppid = 0;
    double cpu = 0;
  };
  std::map<pid_t, Proc> procs;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return 0;
  while (dirent* e = ::readdir(d)) {
    // Names that are not numbers, such as "self", turn into 0 and are skipped.
    const pid_t pid = static_cast<pid_t>(std::atoi(e->d_name));
    if (pid <= 0) continue;
    std::string text = core::ReadFile(fmt::format("/proc/{}/stat", pid)).value_or("");
    // The fields after the name, which may hold spaces and parentheses.
    size_t close = text.rfind(')');
    // A process that ended since the folder was read leaves no text, so it is passed over.
    if (close == std::string::npos) continue;
    // For "42 (a) b) S 7 ..." the split starts at S, so f[0] is the state and f[1] the parent, 7.
    // With 250 user and 50 system ticks at 100 ticks a second, cpu is 3.0.
    std::vector<std::string> f = core::Fields(text.substr(close + 1));
    if (f.size() < 13) continue;
    // state ppid ... utime (12th after the name) stime (13th)
    procs[pid] = {static_cast<pid_t>(std::atoi(f[1].c_str())),
                  (std::atof(f[11].c_str()) + std::atof(f[12].c_str())) / ticks};
  }
  ::closedir(d);
  double sum = 0;
  std::vector<pid_t> pending = {root};
  while (!pending.empty()) {
    pid_t p = pending.back();
    pending.pop_back();
    if (auto it = procs.find(p); it != procs.end()) sum += it->second.cpu;
    for (const auto& [pid, proc] : procs) {
      if (proc.ppid == p) pending.push_back(pid);
    }
  }
  return sum;
}

// Callers use a result right after the check that calls this, so it must not return.
void Die(const std::string& why) {
  fmt::print(stderr, "bench: {}\n", why);
  std::exit(1);
}

void RunSetup(const std::string& dir, std::vector<std::string> argv) {
  process::Spec spec;
  // The lookup has to come before the move below, which empties `argv`; the failure message reads
  // spec.argv for the same reason.
  spec.path = *process::LookPath(argv[0]);
  spec.argv = std::move(argv);
  spec.cwd = dir;
  spec.env = core::EnvironWith({"GIT_CONFIG_GLOBAL=/dev/null", "GIT_CONFIG_NOSYSTEM=1"});
  auto r = process::RunCapture(core::Context::Background(), spec);
  if (!r || r->exit_code != 0) Die("setup command failed: " + spec.argv[0] + " " + spec.argv[1]);
}

Server::Server(const std::string& program, const std::string& workspace, const std::string& app_dir,
               std::vector<std::string> extra_env) {
  ::signal(SIGPIPE, SIG_IGN);
  // Chosen before the spawn because the program learns its port from the environment.
  port_ = FreePort();
  process::Spec spec;
  spec.path = program;
  spec.argv = {program, "--workspace", workspace};
  extra_env.push_back("QUENDAL_DESKTOP_CONFIG_DIR=" + app_dir);
  extra_env.push_back("QUENDAL_DESKTOP_WEBVIEW=false");
  extra_env.push_back("QUENDAL_DESKTOP_PORT=" + std::to_string(port_));
  spec.env = core::EnvironWith(extra_env);
  std::string log_path = core::Getenv("QD_BENCH_SERVER_LOG");
  // O_TRUNC empties the log at each start, so servers run one after another leave only the last
  // one's output.
  int log = ::open(log_path.empty() ? "/dev/null" : log_path.c_str(),
                   O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  spec.stdout_fd = log;
  spec.stderr_fd = log;
  auto child = process::Spawn(spec);
  ::close(log);
  if (!child) Die("start " + program + ": " + child.error().message());
  child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  // Until the program listens, Exchange gives "" and Status turns that into 0, so a refused
  // connection just means another try.
  while (Status(Exchange(port_, "GET", "/health")) != 200) {
    if (std::chrono::steady_clock::now() > deadline) Die("the server did not answer /health");
    std::this_thread::sleep_for(5ms);
  }
}

Server::~Server() {
  child_.SignalGroup(SIGTERM);
  child_.Wait();
}

Nginx::Nginx(const std::string& www, const std::string& work_dir, const std::string& probe) {
  ::signal(SIGPIPE, SIG_IGN);
  auto nginx = process::LookPath("nginx");
  // An ordinary user's PATH often lacks /usr/sbin, where nginx is commonly installed.
  if (!nginx) nginx = process::LookPath("nginx", "/usr/sbin");
  if (!nginx) Die("nginx is not installed (./scripts/setup.sh nginx-light)");
  port_ = FreePort();
  (void)core::MkdirAll(work_dir);
  const std::string conf = work_dir + "/nginx.conf";
  // {0} is the work folder, {1} the port, {2} the served folder and {3} the optional user line;
  // doubled braces come out as single ones. "daemon off" keeps the master as the spawned child, so
  // pid() and SIGTERM reach it. All temporary paths point into the work folder, so no system
  // folder is needed.
  auto written = core::WriteFileAtomic(
      conf,
      fmt::format("daemon off;\n{3}worker_processes 1;\npid {0}/nginx.pid;\nerror_log "
                  "{0}/error.log;\nevents {{ worker_connections 1024; }}\nhttp {{\n  access_log "
                  "{0}/access.log;\n  sendfile on;\n  tcp_nopush on;\n  client_body_temp_path "
                  "{0};\n  proxy_temp_path {0};\n  "
                  "fastcgi_temp_path {0};\n  uwsgi_temp_path {0};\n  scgi_temp_path {0};\n  "
                  "server {{\n    listen 127.0.0.1:{1};\n    root {2};\n    default_type "
                  "application/json;\n  }}\n}}\n",
                  work_dir, port_, www,
                  // As root the workers would run as nobody, who may not
                  // enter a private temporary folder.
                  ::geteuid() == 0 ? "user root;\n" : ""));
  if (!written) Die("write " + conf + ": " + written.error().message());
  process::Spec spec;
  spec.path = *nginx;
  // -e covers errors raised before the configuration is read, which would otherwise go to nginx's
  // built-in log path.
  spec.argv = {*nginx, "-e", work_dir + "/error.log", "-c", conf, "-p", work_dir};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spec.stdout_fd = devnull;
  spec.stderr_fd = devnull;
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) Die("start nginx: " + child.error().message());
  child_ = std::move(*child);
  auto deadline = std::chrono::steady_clock::now() + 30s;
  while (Status(Exchange(port_, "GET", probe)) != 200) {
    if (std::chrono::steady_clock::now() > deadline) Die("nginx did not answer " + probe);
    std::this_thread::sleep_for(5ms);
  }
}

Nginx::~Nginx() {
  child_.SignalGroup(SIGTERM);
  child_.Wait();
}

std::string Exchange(int port, const std::string& method, const std::string& target,
                     const std::string& body, const std::function<void(const std::string&)>& seen) {
  int fd = Connect(port);
  if (fd < 0) return "";
  std::string req = fmt::format(
      "{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      method, target, port, body.size(), body);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return "";
  }
  std::string got;
  char buf[65536];
  while (true) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    // "Connection: close" makes the server's close mark the end, so no length is parsed. A read
    // error also ends the loop, and what arrived so far is returned.
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
    // Passing everything so far, not just the new piece, lets a caller find a marker that was
    // split across two reads.
    if (seen) seen(got);
  }
  ::close(fd);
  return got;
}

Fetched Fetch(int port, const std::string& target) {
  Fetched out;
  int fd = Connect(port);
  if (fd < 0) return out;
  std::string req = fmt::format(
      "GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", target, port);
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  // One 256 KiB buffer per thread, reused so that timed calls do not allocate it again.
  static thread_local std::vector<char> buf(1 << 18);
  while (true) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n <= 0) break;
    // Only the first read can hold the status line, and at most 16 bytes of it are copied. The
    // byte count includes the headers.
    if (out.bytes == 0) out.status = Status(std::string(buf.data(), std::min<size_t>(n, 16)));
    out.bytes += static_cast<size_t>(n);
  }
  ::close(fd);
  return out;
}

int Status(const std::string& response) {
  // "HTTP/1.1 " takes 9 characters and the code 3, hence the minimum of 12.
  if (!response.starts_with("HTTP/1.1 ") || response.size() < 12) return 0;
  return std::atoi(response.substr(9, 3).c_str());
}

std::string Body(const std::string& response) {
  size_t end = response.find("\r\n\r\n");
  if (end == std::string::npos) return "";
  // Header names ignore case, so the search runs on a lowered copy; the leading line break in the
  // pattern ties the match to the start of a header line.
  std::string head = core::ToLowerASCII(response.substr(0, end));
  std::string body = response.substr(end + 4);
  if (head.find("\r\ntransfer-encoding: chunked") == std::string::npos) return body;
  std::string out;
  size_t pos = 0;
  while (pos < body.size()) {
    size_t eol = body.find("\r\n", pos);
    if (eol == std::string::npos) break;
    // For "5\r\nhello\r\n0\r\n\r\n" the first size line ends at 1, 5 bytes are taken from 3, and
    // pos moves to 10, where size 0 stops the loop. strtoul stops at the first character that is
    // not hexadecimal, so an extension after the size is ignored.
    size_t len = std::strtoul(body.substr(pos, eol - pos).c_str(), nullptr, 16);
    if (len == 0) break;
    out.append(body, eol + 2, len);
    pos = eol + 2 + len + 2;
  }
  return out;
}

}  // namespace benchutil
