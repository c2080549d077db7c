// For benchmarks that drive the real quendal-desktop over HTTP: the program
// started headless on a workspace with a private settings folder, and one
// request at a time over a fresh loopback connection.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/shared/process/process.h"

namespace benchutil {

// The quendal-desktop this build made, or $QD_BENCH_PROGRAM (to compare
// another build).
std::string ProgramPath();

class Server {
 public:
  // Starts the program on `workspace` and waits for its first 200 on
  // /health; exits the benchmark with a message when it does not come up.
  // The server's log goes to $QD_BENCH_SERVER_LOG when that is set.
  Server(const std::string& program, const std::string& workspace, const std::string& app_dir,
         std::vector<std::string> extra_env = {});
  ~Server();  // SIGTERM, then wait
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  process::Child child_;
  int port_ = 0;
};

// nginx (Debian's nginx-light, installed by scripts/setup.sh) serving the
// files of `www` on a loopback port with an access log and sendfile, as
// Debian's own configuration has it, with one worker process (a single
// process serves, as in quendal-desktop): the reference for serving the
// same bytes. Exits the benchmark with a message when nginx
// is missing or does not come up; `probe` is a path it must answer 200 on.
class Nginx {
 public:
  Nginx(const std::string& www, const std::string& work_dir, const std::string& probe);
  ~Nginx();  // SIGTERM, then wait
  int port() const { return port_; }
  pid_t pid() const { return child_.pid(); }

 private:
  process::Child child_;
  int port_ = 0;
};

// One request with "Connection: close"; gives the whole raw response
// ("" when the connection failed). `seen` is called with everything read so
// far after each read.
std::string Exchange(int port, const std::string& method, const std::string& target,
                     const std::string& body = "",
                     const std::function<void(const std::string&)>& seen = nullptr);

// A GET with "Connection: close" that keeps nothing of the response but
// its status and size: a client whose own cost stays small beside the
// server's when replies are large (the same for every server timed).
struct Fetched {
  int status = 0;
  size_t bytes = 0;
};
Fetched Fetch(int port, const std::string& target);

// The body of a raw response (after the headers, chunked framing removed).
std::string Body(const std::string& response);
// The status code of a raw response, 0 when there is none.
int Status(const std::string& response);

[[noreturn]] void Die(const std::string& why);

// A loopback port nothing listens on at the moment of asking.
int FreePort();

// Runs a setup command (`argv[0]` found on PATH) in `dir`, with git kept
// away from the user's and the system's configuration; exits the benchmark
// when it fails.
void RunSetup(const std::string& dir, std::vector<std::string> argv);

// The processor time (user and system, in seconds) a process and every
// process below it have used so far, as /proc counts it; for a figure that
// the machine's other load moves less than the time on the clock.
double CpuSeconds(pid_t root);

// The machine's load averages over 1, 5 and 15 minutes, as /proc/loadavg
// gives them, for a benchmark to print beside its figures.
std::string LoadAverage();

}  // namespace benchutil
