// libFuzzer target for the frame and message reader: the input is what a
// client sends after the handshake. Build with clang 16 and -DQD_FUZZ=ON:
//   cmake -S . -B build-fuzz -G Ninja -DQD_FUZZ=ON -DQD_BUILD_TESTS=OFF \
//     -DCMAKE_C_COMPILER=clang-16 -DCMAKE_CXX_COMPILER=clang++-16
//   ninja -C build-fuzz websocket_frame_fuzz
//   build-fuzz/internal/shared/websocket/websocket_frame_fuzz -max_total_time=60
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "internal/shared/websocket/websocket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) return 0;
  close(fds[1]);  // the input is all the peer ever sends; pongs fail to write
  // A small limit keeps large declared lengths cheap to explore.
  std::string input(reinterpret_cast<const char*>(data), size);
  websocket::Conn conn(fds[0], input, 1 << 16);
  for (int i = 0; i < 64; ++i) {
    auto m = conn.ReadMessage();
    if (!m) break;
  }
  return 0;
}
