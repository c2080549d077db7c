/*
 * Runs a Unix socket listener as the user "nobody" in a forked child, so a test can meet a peer
 * with other credentials. The constructor binds the socket as root, forks, and waits for one byte
 * on a pipe that says the child is listening. After that the same pipe carries what clients send,
 * and Received collects it. Close kills and reaps the child, and the destructor calls it.
 */
#include "internal/shared/testutil/otheruser.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace testutil {

OtherUserSocket::OtherUserSocket(const std::string& path) {
  if (::geteuid() != 0) {
    problem_ = "listening as another user needs root";
    return;
  }
  passwd* pw = ::getpwnam("nobody");
  if (!pw || pw->pw_uid == 0) {
    problem_ = "no account \"nobody\" on this machine";
    return;
  }
  uid_ = pw->pw_uid;
  const gid_t gid = pw->pw_gid;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // Needs room for the closing zero byte, which the zeroed addr supplies after the copy.
  if (path.size() >= sizeof addr.sun_path) {
    problem_ = "socket path too long";
    return;
  }
  std::memcpy(addr.sun_path, path.data(), path.size());
  // Bound here, listened on by the child once it is that user: the
  // listener's credentials are those of whoever called listen.
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int report[2];
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::lchown(path.c_str(), uid_, gid) != 0 || ::pipe2(report, O_CLOEXEC) != 0) {
    problem_ = std::string("cannot make the socket: ") + std::strerror(errno);
    if (fd >= 0) ::close(fd);
    return;
  }
  pid_t pid = ::fork();
  if (pid == 0) {
    // Only system calls from here on: the test process has threads.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(report[0]);
    // Groups and group id go first: once the user id is no longer root, the process may not change
    // them.
    if (::setgroups(0, nullptr) != 0 || ::setresgid(gid, gid, gid) != 0 ||
        ::setresuid(uid_, uid_, uid_) != 0 || ::listen(fd, 8) != 0) {
      ::_exit(1);
    }
    (void)!::write(report[1], "", 1);  // listening
    // Serves one connection at a time and never leaves the loop; Close ends it with SIGKILL.
    while (true) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      char buf[512];
      ssize_t n;
      while ((n = ::read(c, buf, sizeof buf)) > 0) {
        (void)!::write(report[1], buf, static_cast<size_t>(n));
        // The bytes went into the pipe first, so a client that has read its "ok" can expect its
        // line in Received().
        for (ssize_t i = 0; i < n; ++i) {
          if (buf[i] == '\n') (void)!::write(c, "ok\n", 3);
        }
      }
      ::close(c);
    }
  }
  ::close(fd);
  ::close(report[1]);
  if (pid < 0) {
    problem_ = std::string("fork: ") + std::strerror(errno);
    ::close(report[0]);
    return;
  }
  char ready;
  ssize_t n;
  while ((n = ::read(report[0], &ready, 1)) < 0 && errno == EINTR) {
  }
  // If the child exits early, the read gives 0, because the parent has closed its own write end.
  if (n != 1) {
    problem_ = "the listener could not become user \"nobody\"";
    ::close(report[0]);
    int st;
    ::waitpid(pid, &st, 0);
    return;
  }
  ::fcntl(report[0], F_SETFL, O_NONBLOCK);
  from_child_ = report[0];
  pid_ = pid;
}

OtherUserSocket::~OtherUserSocket() { Close(); }

std::string OtherUserSocket::Received() {
  if (from_child_ >= 0) {
    char buf[4096];
    ssize_t n;
    // The pipe is non-blocking, so this takes what is there and stops; received_ keeps growing
    // across calls.
    while ((n = ::read(from_child_, buf, sizeof buf)) > 0) {
      received_.append(buf, static_cast<size_t>(n));
    }
  }
  return received_;
}

void OtherUserSocket::Close() {
  // Makes a second call, or a call after a failed constructor, do nothing.
  if (pid_ <= 0) return;
  (void)Received();
  ::kill(pid_, SIGKILL);
  int st;
  while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
  }
  // With the child gone nothing more can arrive, so the last read picks up whatever it wrote after
  // the first.
  pid_ = -1;
  (void)Received();
  ::close(from_child_);
  from_child_ = -1;
}

}  // namespace testutil
