// Test helper: a socket of another user of this machine.
#pragma once

#include <sys/types.h>

#include <string>

namespace testutil {

// A Unix-domain socket listening at `path` as another user of this machine
// ("nobody"), the socket file handed to that user too: what another local
// user can leave in a shared folder. Each connection's bytes are kept and
// every line is answered "ok", as a window host would. Only root can listen
// as another user: elsewhere ok() is false and problem() says why, and
// tests skip.
class OtherUserSocket {
 public:
  explicit OtherUserSocket(const std::string& path);
  ~OtherUserSocket();  // the listener ends (the file stays, as a killed one's does)
  OtherUserSocket(const OtherUserSocket&) = delete;
  OtherUserSocket& operator=(const OtherUserSocket&) = delete;
  bool ok() const { return pid_ > 0; }
  const std::string& problem() const { return problem_; }
  uid_t uid() const { return uid_; }
  // Everything the connections sent so far.
  std::string Received();
  // Ends the listener now (its clients see their connections end).
  void Close();

 private:
  pid_t pid_ = -1;
  uid_t uid_ = 0;
  int from_child_ = -1;
  std::string received_;
  std::string problem_;
};

}  // namespace testutil
