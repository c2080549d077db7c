/*
 * Gives tests throwaway files, a view of processes through /proc, and process-wide settings that
 * are undone again. The process checks share StatFields: Know notes a pid with its start time, and
 * ProcessAlive later compares the two. The classes here take a resource or change a setting in the
 * constructor and put it back in the destructor, so objects that touch the same setting must end
 * in reverse order of their making. VirtualDisplay builds on ScopedEnv in this way, and its
 * environment changes end before its server does.
 */
#include "internal/shared/testutil/testutil.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "internal/shared/core/environ.h"
#include "internal/shared/core/files.h"
#include "internal/shared/core/filestamp.h"
#include "internal/shared/core/log.h"
#include "internal/shared/process/process.h"
#include "qd_test_paths.h"

namespace testutil {

TempDir::TempDir() {
  char tmpl[] = "/tmp/qd-test-XXXXXX";
  const char* p = ::mkdtemp(tmpl);
  // No test can go on without its folder, so a failure ends the whole program.
  if (!p) std::abort();
  // Resolve /tmp links so paths compare equal to resolved ones.
  path_ = std::filesystem::canonical(p).string();
}

TempDir::~TempDir() {
  std::error_code ec;
  // Restore permissions a test may have taken away so removal works.
  for (auto it = std::filesystem::recursive_directory_iterator(
           path_, std::filesystem::directory_options::skip_permission_denied, ec);
       !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
    // The mode is repaired before the iterator steps on, so a folder of mode 0000 can be entered
    // next. is_directory and chmod both follow links: without the symlink test, a link to a folder
    // elsewhere would have that folder's mode changed.
    if (it->is_directory(ec) && !it->is_symlink(ec)) ::chmod(it->path().c_str(), 0755);
  }
  std::filesystem::remove_all(path_, ec);
}

std::string TempDir::Write(const std::string& rel, const std::string& content,
                           unsigned mode) const {
  std::string p = path_ + "/" + rel;
  (void)core::MkdirAll(core::DirName(p));
  // The unnamed stream is flushed and closed at the end of this statement. The mode is set after
  // that, so a read-only one such as 0444 does not stop the write.
  std::ofstream(p, std::ios::binary) << content;
  ::chmod(p.c_str(), mode);
  return p;
}

std::string TempDir::Mkdir(const std::string& rel) const {
  std::string p = path_ + "/" + rel;
  (void)core::MkdirAll(p);
  return p;
}

std::string WriteScript(const std::string& path, const std::string& body) {
  (void)core::MkdirAll(core::DirName(path));
  // The stream is closed by the end of the statement; running a script that is still open for
  // writing can fail with "text file busy".
  std::ofstream(path) << "#!/bin/sh\n" << body << "\n";
  ::chmod(path.c_str(), 0755);
  return path;
}

std::string ReadFileOrEmpty(const std::string& path) {
  auto r = core::ReadFile(path);
  return r ? *r : std::string();
}

void Backdate(const std::string& path, int seconds) {
  timeval tv[2];
  gettimeofday(&tv[0], nullptr);
  tv[0].tv_sec -= seconds;
  // Index 0 is the access time and index 1 the modification time. lutimes changes a link itself,
  // not its target.
  tv[1] = tv[0];
  ASSERT_EQ(lutimes(path.c_str(), tv), 0) << path;
}

std::vector<pid_t> ChildProcesses(pid_t pid, const std::string& name) {
  std::vector<pid_t> out;
  std::string tasks = "/proc/" + std::to_string(pid) + "/task";
  std::error_code ec;
  // Linux lists a child under the thread that started it, so the threads of pid are gone through
  // one by one. If pid is gone, ec is set and the loop has no rounds.
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream children(task.path() / "children");
    pid_t child;
    while (children >> child) {
      std::ifstream comm("/proc/" + std::to_string(child) + "/comm");
      std::string c;
      std::getline(comm, c);
      // An owner is looked through, not reported, unless the caller asks for owners by name.
      if (c == "qd-owner" && name != c) {
        for (pid_t owned : ChildProcesses(child, name)) out.push_back(owned);
      } else if (!c.empty() && name.compare(0, c.size(), c) == 0 && ProcessAlive(child)) {
        // The kernel's name may be cut, so it has to be a prefix of the wanted one:
        // "web-content-pro" matches a search for "web-content-process".
        out.push_back(child);
      }
    }
  }
  return out;
}

std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv) {
  std::string want;
  // The kernel ends each argument in cmdline with a NUL, so {"sleep", "5"} becomes sleep, NUL, 5,
  // NUL. Adding the literal "\0" would append nothing, hence the one-character string.
  for (const auto& a : argv) want += a + std::string(1, '\0');
  std::vector<pid_t> found;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    pid_t pid = std::atoi(name.c_str());
    if (ReadFileOrEmpty("/proc/" + name + "/cmdline") == want && ProcessAlive(pid)) {
      found.push_back(pid);
    }
  }
  return found;
}

pid_t ParentOf(pid_t pid) {
  if (!ProcessAlive(pid)) return 0;
  std::string line = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  // The command name may itself hold spaces and parentheses, so fields are counted from the last
  // ')'.
  size_t close = line.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(line.substr(close + 1));
  std::string state;
  pid_t ppid = 0;
  fields >> state >> ppid;
  return ppid;
}

std::string DescribeProcess(pid_t pid) {
  std::string line = ReadFileOrEmpty("/proc/" + std::to_string(pid) + "/stat");
  size_t close = line.rfind(')');
  if (close == std::string::npos) return std::to_string(pid) + " (gone)";
  // After the name: state, ppid, pgrp and session.
  size_t end = close + 1;
  // end starts at the space after the name and moves on one space per round. From "7 (sh) S 1 7 7
  // 0" four rounds leave "7 (sh) S 1 7 7". On a shorter line end becomes npos and the whole line
  // is returned.
  for (int field = 0; field < 4 && end != std::string::npos; ++field) {
    end = line.find(' ', end + 1);
  }
  return line.substr(0, end);
}

namespace {

// The fields of /proc/<pid>/stat after the command name (the state first);
// empty when there is no such process.
std::vector<std::string> StatFields(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!stat || !std::getline(stat, line)) return {};
  size_t close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;) fields.push_back(f);
  return fields;
}

// StatFields begins with field 3, the state, so field 22 is at index 22 - 3 = 19.
constexpr size_t kStartField = 19;  // starttime, the 22nd field of the line

}  // namespace

bool ProcessAlive(pid_t pid) {
  std::vector<std::string> f = StatFields(pid);
  return !f.empty() && f[0] != "Z" && f[0] != "X";
}

KnownProcess Know(pid_t pid) {
  KnownProcess known{pid, 0};
  std::vector<std::string> f = StatFields(pid);
  // A zombie still has a stat line with its start time; it is left at start 0, the same as a pid
  // nobody has.
  if (f.size() > kStartField && f[0] != "Z" && f[0] != "X") {
    known.start = std::stoull(f[kStartField]);
  }
  return known;
}

bool ProcessAlive(const KnownProcess& process) {
  // Know gives 0 for a process that is gone, so without this test an unknown process would equal a
  // dead one and count as alive.
  if (process.start == 0) return false;
  KnownProcess now = Know(process.pid);
  return now.start == process.start;
}

std::string RecordLastJob(const std::string& path) {
  // The start is the 22nd field of /proc/<pid>/stat (the job's name, sh or
  // what it runs, holds no space). The tools by their full paths: a test may
  // give the shell a PATH of stand-ins only.
  return "echo $! $(/usr/bin/cut -d' ' -f22 /proc/$!/stat) > \"" + path + ".tmp\" && /bin/mv \"" +
         path + ".tmp\" \"" + path + "\"";
}

KnownProcess KnownIn(const std::string& path) {
  KnownProcess known;
  // A missing or empty file leaves both numbers at 0, which ProcessAlive takes as not running.
  std::istringstream(ReadFileOrEmpty(path)) >> known.pid >> known.start;
  return known;
}

bool Eventually(const std::function<bool()>& cond, std::chrono::milliseconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (cond()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // One last look after the limit: the condition may have come true during the final sleep, and
  // with a limit of 0 it is still tried once.
  return cond();
}

bool ReturnsWithoutAWriter(const std::vector<std::string>& fifos, const std::function<void()>& fn) {
  std::atomic<bool> done{false};
  std::thread run([&] {
    fn();
    done = true;
  });
  // The verdict is taken before the pipes are touched; a return that the loop below brings about
  // does not count.
  const bool by_itself = Eventually([&] { return done.load(); });
  while (!done) {
    for (const auto& fifo : fifos) {
      // Goes through only while a reader has the pipe open.
      int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // The thread uses fn and done by reference, and destroying a std::thread that was not joined
  // ends the program.
  run.join();
  return by_itself;
}

// The granule starts one second (1'000'000'000 ns) ago, so nearly the full hour is left for the
// test's own changes.
CoarseStampTimes::CoarseStampTimes() : origin_(core::StampClock() - 1'000'000'000) {
  // The clock function keeps a pointer to this object, so it must not be called once the object is
  // gone.
  core::SetStampTimesForTesting(kGranule, origin_, [this] {
    const int64_t now = now_.load();
    if (now != 0) return now;
    timespec t;
    ::clock_gettime(CLOCK_REALTIME, &t);
    return int64_t{t.tv_sec} * 1'000'000'000 + t.tv_nsec;
  });
}

CoarseStampTimes::~CoarseStampTimes() {
  core::SetStampTimesForTesting(std::chrono::nanoseconds(0));
}

StderrCapture::StderrCapture() {
  char tmpl[] = "/tmp/qd-stderr-XXXXXX";
  file_ = ::mkstemp(tmpl);
  if (file_ < 0) std::abort();
  ::unlink(tmpl);
  // The real standard error has to be duplicated before dup2 replaces it, or the destructor would
  // have nothing to put back. The file has no name by now and vanishes with its last descriptor.
  saved_ = ::dup(STDERR_FILENO);
  ::dup2(file_, STDERR_FILENO);
}

StderrCapture::~StderrCapture() {
  ::dup2(saved_, STDERR_FILENO);
  ::close(saved_);
  ::close(file_);
}

std::string StderrCapture::Text() const {
  // Lines other threads left for the log's writer thread count as written.
  core::FlushLog();
  std::string out;
  char buf[65536];
  for (off_t at = 0;;) {
    // file_ and standard error share one file offset after dup2. pread leaves it alone; a plain
    // read with a seek would move the place where the next line is written.
    ssize_t n = ::pread(file_, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

ScopedEnv::ScopedEnv(std::string key, std::optional<std::string> value) : key_(std::move(key)) {
  // An empty optional means the variable was unset, which the destructor keeps apart from one set
  // to an empty string.
  old_ = core::LookupEnv(key_);
  if (value) {
    core::Setenv(key_, *value);
  } else {
    core::Unsetenv(key_);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    core::Setenv(key_, *old_);
  } else {
    core::Unsetenv(key_);
  }
}

std::string BinaryDir() {
  std::string d = core::Getenv("QD_TEST_BINARY_DIR");
  return d.empty() ? std::string(QD_BINARY_DIR) : d;
}

std::string Sh(const std::string& script, const std::string& cwd) {
  process::Spec spec;
  spec.path = "/bin/sh";
  spec.argv = {"sh", "-c", script};
  spec.cwd = cwd;
  auto r = process::RunCapture(core::Context::Background(), spec);
  // Neither check stops the test: a shell that could not be run gives "", while a non-zero exit
  // still hands back what was printed.
  EXPECT_TRUE(r.has_value()) << script;
  if (!r) return "";
  EXPECT_EQ(r->exit_code, 0) << script << "\n" << r->stderr_data;
  return r->stdout_data;
}

FileSizeLimit::FileSizeLimit(off_t bytes) {
  struct rlimit rl;
  ::getrlimit(RLIMIT_FSIZE, &rl);
  old_soft_ = rl.rlim_cur;
  // By default SIGXFSZ ends the process, so it is ignored before the limit drops, and the
  // destructor raises the limit before the handler returns.
  old_handler_ = std::signal(SIGXFSZ, SIG_IGN);
  // Lowering the soft limit alone lets the destructor raise it again without privileges.
  rl.rlim_cur = static_cast<rlim_t>(bytes);
  if (::setrlimit(RLIMIT_FSIZE, &rl) != 0) ADD_FAILURE() << "setrlimit(RLIMIT_FSIZE) failed";
}

FileSizeLimit::~FileSizeLimit() {
  struct rlimit rl;
  ::getrlimit(RLIMIT_FSIZE, &rl);
  rl.rlim_cur = static_cast<rlim_t>(old_soft_);
  ::setrlimit(RLIMIT_FSIZE, &rl);
  std::signal(SIGXFSZ, old_handler_);
}

VirtualDisplay::VirtualDisplay() {
  auto bin = process::LookPath("Xvfb");
  if (!bin) {
    problem_ = "Xvfb is not installed";
    return;
  }
  process::Spec spec;
  spec.path = *bin;
  // -displayfd picks a free display number and writes it to our pipe;
  // -noreset keeps the server from resetting (and refusing connections for
  // a moment) whenever its last client leaves.
  spec.argv = {*bin,       "-displayfd", "1", "-nolisten",   "tcp",
               "-noreset", "-screen",    "0", "1280x1024x24"};
  int devnull = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  spec.stderr_fd = devnull;
  auto child = process::Spawn(spec);
  ::close(devnull);
  if (!child) {
    problem_ = child.error().message();
    return;
  }
  std::string number;
  int fd = child->stdout_fd();
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (number.find('\n') == std::string::npos && std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Short waits let the loop look at the deadline again even if the server stays silent.
    if (::poll(&p, 1, 200) <= 0) continue;
    char buf[32];
    ssize_t n = ::read(fd, buf, sizeof buf);
    // End of file here means the server closed the pipe, usually by exiting, so waiting longer is
    // pointless.
    if (n <= 0) break;
    number.append(buf, static_cast<size_t>(n));
  }
  number = number.substr(0, number.find('\n'));
  if (number.empty()) {
    problem_ = "Xvfb did not report a display";
    child->SignalGroup(SIGKILL);
    child->Wait();
    return;
  }
  // From here on the destructor ends the server; the failure path above had to kill and reap it
  // itself.
  child_ = std::make_unique<process::Child>(std::move(*child));
  display_ = ":" + number;
  env_display_.emplace("DISPLAY", display_);
  // GTK could otherwise pick a running Wayland session and open the test's windows there instead
  // of on Xvfb.
  env_wayland_.emplace("WAYLAND_DISPLAY", std::nullopt);
  env_backend_.emplace("GDK_BACKEND", "x11");
}

VirtualDisplay::~VirtualDisplay() {
  // The variables go back first, so DISPLAY no longer names this server when it is stopped.
  env_backend_.reset();
  env_wayland_.reset();
  env_display_.reset();
  if (child_) {
    child_->SignalGroup(SIGTERM);
    child_->Wait();
  }
}

}  // namespace testutil
