// Small helpers shared by the test programs.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace process {
class Child;
}

namespace testutil {

// A fresh folder under /tmp, removed with its contents when the object dies.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Path of a child, with parents created when `make_parents` is set.
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }
  // Writes a file (parents created) and returns its absolute path.
  std::string Write(const std::string& rel, const std::string& content, unsigned mode = 0644) const;
  std::string Mkdir(const std::string& rel) const;

 private:
  std::string path_;
};

// Writes an executable script with a "#!/bin/sh" line in front of `body`.
std::string WriteScript(const std::string& path, const std::string& body);

std::string ReadFileOrEmpty(const std::string& path);

// Sets a file's (or link's own) access and modification times `seconds`
// into the past; a failure fails the test.
void Backdate(const std::string& path, int seconds);

// True while the process exists and is not a zombie (orphans may wait for a
// reaper that never comes inside containers).
bool ProcessAlive(pid_t pid);

// A process as a test knew it: its pid and when it started. Under load the
// programs beside a test go through every pid in seconds, so the pid of a
// process that ended may already name another one; a check that a known
// process has ended compares the start as well.
struct KnownProcess {
  pid_t pid = 0;
  unsigned long long start = 0;  // clock ticks after boot; 0: none was running
};
// The process running as `pid` now (start 0 when none is).
KnownProcess Know(pid_t pid);
// True while that very process exists and is not a zombie.
bool ProcessAlive(const KnownProcess& process);
// Shell text that records the shell's last background job ($!) in `path`
// as "pid start", in one step (a reader sees all or nothing), for a test
// that may look only after the job has ended. `path` goes in double quotes:
// the shell expands what it holds.
std::string RecordLastJob(const std::string& path);
// The process a file holding "pid start" names (start 0 when it holds none).
KnownProcess KnownIn(const std::string& path);

// The parent of a living process (as /proc shows it), or 0 when it is gone.
pid_t ParentOf(pid_t pid);

// A process as /proc shows it, for a failure message: "pid (name) state
// ppid pgrp session", or "pid (gone)".
std::string DescribeProcess(pid_t pid);

// The living child processes of `pid` whose command name (as /proc shows
// it, cut to 15 characters) begins `name`. A program started through
// process::Spawn runs under an owner ("qd-owner"): the owner's children
// count as children of `pid`.
std::vector<pid_t> ChildProcesses(pid_t pid, const std::string& name);

// The living processes, anywhere on the machine, whose argument list is
// exactly `argv` (a unique argument finds a test's own processes, also in
// another pid namespace).
std::vector<pid_t> ProcessesRunning(const std::vector<std::string>& argv);

// Polls `cond` until it holds; false when it still does not after `limit`.
// The default is one only a hang reaches: on a busy machine starting a web
// engine alone can take half a minute.
bool Eventually(const std::function<bool()>& cond,
                std::chrono::milliseconds limit = std::chrono::minutes(2));

// Runs `fn` on a thread of its own and tells whether it came back by
// itself while the named pipes `fifos` had no writer. Code that opens or
// reads one of them as a file waits there for a writer for ever: once
// Eventually gives up, the pipes are opened and closed for writing until
// `fn` has returned (its open goes through, its read sees the end), so a
// test of such code fails instead of hanging.
bool ReturnsWithoutAWriter(const std::vector<std::string>& fifos, const std::function<void()>& fn);

// While alive, this process's standard error goes to a file whose text a
// test can read at any time, so that it can wait for a line written by
// another thread (gtest's capture gives the text only once it ends).
// Reading needs no new descriptor.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  StderrCapture(const StderrCapture&) = delete;
  StderrCapture& operator=(const StderrCapture&) = delete;
  // Everything written so far.
  std::string Text() const;

 private:
  int file_ = -1;
  int saved_ = -1;
};

// Sets (or unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, std::optional<std::string> value);
  ~ScopedEnv();

 private:
  std::string key_;
  std::optional<std::string> old_;
};

// While alive, every stamp's times are cut to granules of an hour counted
// from a second before it was made (core::SetStampTimesForTesting): every
// change a test makes falls in one granule, as the changes of one second do
// on a file system of whole-second times, and a stamp's times do not tell
// them apart. `SetNow` moves the clock stamps are judged by (0: the real
// one).
class CoarseStampTimes {
 public:
  CoarseStampTimes();
  ~CoarseStampTimes();
  CoarseStampTimes(const CoarseStampTimes&) = delete;
  CoarseStampTimes& operator=(const CoarseStampTimes&) = delete;
  static constexpr std::chrono::hours kGranule{1};
  // The start of the granule every change of the test falls in.
  int64_t origin() const { return origin_; }
  void SetNow(int64_t ns) { now_.store(ns); }

 private:
  int64_t origin_;
  std::atomic<int64_t> now_{0};
};

// While alive, writes that would grow any file of this process beyond
// `bytes` fail with EFBIG (RLIMIT_FSIZE with SIGXFSZ ignored), also for root.
// Lets tests make a file write fail halfway. Not for tests that write from
// other threads meanwhile.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(off_t bytes);
  ~FileSizeLimit();
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;

 private:
  unsigned long long old_soft_;
  void (*old_handler_)(int);
};

// A private X display (Xvfb) for tests that open windows; DISPLAY points at
// it while the object lives. ok() is false when Xvfb is not installed or did
// not start: such tests skip.
class VirtualDisplay {
 public:
  VirtualDisplay();
  ~VirtualDisplay();
  VirtualDisplay(const VirtualDisplay&) = delete;
  VirtualDisplay& operator=(const VirtualDisplay&) = delete;
  bool ok() const { return !display_.empty(); }
  // ":N".
  const std::string& display() const { return display_; }
  // Why it is not ok.
  const std::string& problem() const { return problem_; }

 private:
  std::unique_ptr<process::Child> child_;
  std::string display_;
  std::string problem_;
  std::optional<ScopedEnv> env_display_, env_wayland_, env_backend_;
};

// Folder of the build tree (for test programs built by CMake).
std::string BinaryDir();

// Runs a command with /bin/sh -c and returns its stdout; fails the test on a
// non-zero exit. For fixtures only (git init, ...), never product code.
std::string Sh(const std::string& script, const std::string& cwd = "");

}  // namespace testutil
