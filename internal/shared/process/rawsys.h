// System calls and /proc reading for code that runs beside the server
// without being a normal thread of it: the sentinel (a forked copy that may
// have been forked while another thread held a lock) and the owner of a
// process tree (a clone that shares the server's memory, errno included).
// Such code allocates nothing, takes no lock, calls nothing a sanitizer
// intercepts, and never writes errno.
#pragma once

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#define QD_RAW_CODE __attribute__((no_sanitize("address", "thread", "undefined")))

namespace process::rawsys {

// A system call that returns -errno on failure instead of setting errno.
QD_RAW_CODE inline long Call(long nr, long a = 0, long b = 0, long c = 0, long d = 0, long e = 0) {
#if defined(__x86_64__)
  long ret;
  register long r10 asm("r10") = d;
  register long r8 asm("r8") = e;
  asm volatile("syscall"
               : "=a"(ret)
               : "a"(nr), "D"(a), "S"(b), "d"(c), "r"(r10), "r"(r8)
               : "rcx", "r11", "memory");
  return ret;
#elif defined(__aarch64__)
  register long x8 asm("x8") = nr;
  register long x0 asm("x0") = a;
  register long x1 asm("x1") = b;
  register long x2 asm("x2") = c;
  register long x3 asm("x3") = d;
  register long x4 asm("x4") = e;
  asm volatile("svc 0" : "+r"(x0) : "r"(x8), "r"(x1), "r"(x2), "r"(x3), "r"(x4) : "memory", "cc");
  return x0;
#else
  // Elsewhere errno is written after all; the callers only look at the result.
  long ret = ::syscall(nr, a, b, c, d, e);
  return ret < 0 ? -errno : ret;
#endif
}

template <typename T>
QD_RAW_CODE inline long Arg(T* p) {
  return reinterpret_cast<long>(p);
}

// The ids of one process from /proc/<pid>/stat.
struct StatIds {
  int32_t ppid = 0;
  int32_t pgrp = 0;
  int32_t sid = 0;
};

// Reads parent, process group and session of the process whose id is the
// text `pid_text` (a /proc entry's name).
QD_RAW_CODE inline bool ReadStatIds(const char* pid_text, StatIds& out) {
  char path[64] = "/proc/";
  int at = 6;
  for (const char* p = pid_text; *p && at < 50; ++p) path[at++] = *p;
  for (const char* p = "/stat"; *p; ++p) path[at++] = *p;
  path[at] = 0;
  long fd = Call(SYS_openat, AT_FDCWD, Arg(path), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char buf[1024];
  long n = Call(SYS_read, fd, Arg(buf), sizeof buf - 1);
  Call(SYS_close, fd);
  if (n <= 0) return false;
  // "pid (comm) state ppid pgrp session ...": comm may hold anything, so
  // the fields are counted from its last ")".
  int close_paren = -1;
  for (long i = 0; i < n; ++i) {
    if (buf[i] == ')') close_paren = static_cast<int>(i);
  }
  if (close_paren < 0) return false;
  int64_t fields[4] = {0, 0, 0, 0};  // state (skipped), ppid, pgrp, session
  int field = -1;
  bool in_field = false;
  for (long i = close_paren + 1; i < n && field < 4; ++i) {
    char ch = buf[i];
    if (ch == ' ') {
      in_field = false;
      continue;
    }
    if (!in_field) {
      in_field = true;
      ++field;
      if (field >= 4) break;
    }
    if (field > 0 && ch >= '0' && ch <= '9') fields[field] = fields[field] * 10 + (ch - '0');
  }
  if (field < 3) return false;
  out.ppid = static_cast<int32_t>(fields[1]);
  out.pgrp = static_cast<int32_t>(fields[2]);
  out.sid = static_cast<int32_t>(fields[3]);
  return true;
}

struct Dirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// Calls fn(pid, pid_text) (a functor whose call operator is QD_RAW_CODE
// too) for every process listed in /proc; false when
// /proc cannot be read.
template <typename Fn>
QD_RAW_CODE inline bool ForEachProcess(Fn& fn) {
  long dir = Call(SYS_openat, AT_FDCWD, Arg("/proc"), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  alignas(8) char buf[8192];
  for (;;) {
    long got = Call(SYS_getdents64, dir, Arg(buf), sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<Dirent64*>(buf + off);
      off += d->reclen;
      if (d->name[0] < '1' || d->name[0] > '9') continue;
      int32_t pid = 0;
      for (const char* p = d->name; *p >= '0' && *p <= '9'; ++p) pid = pid * 10 + (*p - '0');
      fn(pid, static_cast<const char*>(d->name));
    }
  }
  Call(SYS_close, dir);
  return true;
}

}  // namespace process::rawsys
