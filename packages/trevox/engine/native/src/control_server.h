// trevox-host's control socket: one-line commands on a Unix-domain stream
// socket, read on threads of their own and handed to the UI thread. Every
// non-empty line is answered "ok\n" as soon as it has been handed over, so
// "ok" confirms receipt only; a line with a control character in a field is
// answered with kRefusedReply and dropped.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/shared/core/error.h"

namespace trevoxhost {

// The socket path must fit the address with its terminating zero on every
// platform the host runs on.
inline constexpr size_t kMaxSocketPath = 103;
// The longest text a connection may hold without a newline; longer input
// closes the connection. Far above any URL and title the system sends.
inline size_t kMaxControlLine = 64 * 1024;

// The window operations a command reaches; called on the UI thread.
class WindowCommands {
 public:
  virtual ~WindowCommands() = default;
  virtual void OpenWindow(const std::string& url, const std::string& title) = 0;
  virtual void SetWindowTitle(int window_id, const std::string& title,
                              const std::string& subtitle) = 0;
};

// The reply to a line that is refused: a field holding a carriage return or
// a NUL byte (a line feed always ends the line) is never carried out.
inline constexpr std::string_view kRefusedReply = "refused: a field holds CR or NUL\n";
bool LineAcceptable(std::string_view line);

// The line cut at every "|"; empty fields kept, a trailing one included.
std::vector<std::string> SplitFields(std::string_view line);
// The C library's atoi; a negative result becomes 0.
int ParseWindowId(std::string_view field);
// Splits the line and runs its command; unknown verbs do nothing.
void ExecuteCommand(std::string_view line, WindowCommands& target);

class ControlServer {
 public:
  // `post` hands one line to the UI thread (which runs ExecuteCommand).
  explicit ControlServer(std::function<void(std::string)> post);
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Sets up the socket and starts accepting; an error (and no server) when
  // the path is too long, holds another user's socket (kErrOthersSocket) or
  // the socket cannot be made, bound or listened on.
  core::Status Start(const std::string& path);
  // Stops accepting, ends every connection and joins the threads. The
  // socket file stays, as it does when the process ends.
  void Stop();
  bool running() const { return running_; }

 private:
  struct Conn {
    int fd = -1;
    std::thread thread;
    std::atomic<bool> done{false};
  };
  void AcceptLoop();
  void HandleClient(Conn* conn);
  void ReapFinished();

  std::function<void(std::string)> post_;
  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};
  std::atomic<bool> running_{false};
  std::thread accept_thread_;
  std::mutex mu_;
  std::list<std::unique_ptr<Conn>> conns_;
};

// A socket of another user at the control socket's path: whatever a client
// of ours sent there would reach that user, so the host does not start.
inline const core::ErrorKind kErrOthersSocket{"the control socket belongs to another user"};

// Starts the process-wide server, which runs for the life of the process.
// An empty path does nothing. Returns why no server runs.
core::Status StartControlServer(const std::string& path, std::function<void(std::string)> post);

}  // namespace trevoxhost
