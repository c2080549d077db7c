// Real repositories in temporary folders, with git isolated from the user's
// configuration and an explicit identity.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "internal/quendaldesktop/gitstore/gitstore.h"
#include "internal/shared/testutil/testutil.h"

namespace gitstore {

// git isolated from the user's and the system's configuration, with an
// explicit identity, for as long as it lives.
class IsolatedGit {
 public:
  IsolatedGit() {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"GIT_CONFIG_GLOBAL", "/dev/null"},
             {"GIT_CONFIG_NOSYSTEM", "1"},
             {"GIT_AUTHOR_NAME", "Test Author"},
             {"GIT_AUTHOR_EMAIL", "author@example.test"},
             {"GIT_COMMITTER_NAME", "Test Committer"},
             {"GIT_COMMITTER_EMAIL", "committer@example.test"}}) {
      env_.push_back(std::make_unique<testutil::ScopedEnv>(k, v));
    }
  }

 private:
  std::vector<std::unique_ptr<testutil::ScopedEnv>> env_;
};

// A server on 127.0.0.1 that writes down every request it gets (the
// request line and headers) and answers each one that it wants credentials,
// as a server or a proxy would: what git sends there, credentials included.
class RecordingServer {
 public:
  RecordingServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      ADD_FAILURE() << "cannot listen on 127.0.0.1";
      return;
    }
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RecordingServer() {
    ::shutdown(fd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(fd_);
  }
  int port() const { return port_; }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> Requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  void Serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;  // shut down
      std::string head;
      char buf[4096];
      while (head.find("\r\n\r\n") == std::string::npos) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        head.append(buf, static_cast<size_t>(n));
      }
      {
        std::lock_guard l(mu_);
        requests_.push_back(head);
      }
      constexpr std::string_view kReply =
          "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\n"
          "Content-Length: 0\r\nConnection: close\r\n\r\n";
      (void)!::write(c, kReply.data(), kReply.size());
      ::close(c);
    }
  }

  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

class GitTest : public ::testing::Test {
 protected:
  core::ContextPtr ctx() const { return core::Context::Background(); }

  // A repository with one commit holding `files` (relative path, content).
  std::string InitRepo(const std::string& dir,
                       const std::vector<std::pair<std::string, std::string>>& files = {
                           {"README.md", "hello\n"}}) {
    std::string root = tmp_.Mkdir(dir);
    testutil::Sh("git init -q -b main && git config pull.rebase false", root);
    if (!files.empty()) {
      for (const auto& [rel, content] : files) tmp_.Write(dir + "/" + rel, content);
      Git(root, "add -A && git commit -qm initial");
    }
    return root;
  }

  // Adds the repository `src` to `root` as the submodule `name`, commits
  // that, stages a newer commit of it and deinitialises it: only its
  // repository under .git/modules/ is left, which git still enters to diff
  // the staged commit. Gives that repository.
  std::string KeepOnlyUnderModules(const std::string& root, const std::string& name,
                                   const std::string& src, const std::string& file) {
    Git(root, "-c protocol.file.allow=always submodule add -q " + src + " " + name +
                  " >/dev/null 2>&1 && git commit -qm " + name);
    Git(root + "/" + name, "commit -q --allow-empty -m newer && echo newer >> " + file +
                               " && git commit -qam newer-file");
    Git(root, "add " + name + " && git submodule deinit -q -f " + name + " && rmdir " + name);
    return root + "/.git/modules/" + name;
  }

  // Runs "git <args>" in `root` for fixture setup.
  std::string Git(const std::string& root, const std::string& args) {
    return testutil::Sh("git " + args, root);
  }

  testutil::TempDir tmp_;

 private:
  IsolatedGit isolated_;
};

}  // namespace gitstore
