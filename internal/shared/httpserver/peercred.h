// Which user owns the other end of a TCP connection on this machine: the
// kernel is asked for the peer's socket with a sock_diag (INET_DIAG) query;
// when that is not available, /proc/net/tcp and /proc/net/tcp6 are read.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <optional>

namespace httpserver {

// True for 127.0.0.0/8, ::1 and their IPv4-mapped forms.
bool IsLoopback(const sockaddr_storage& addr);

// The user id that owns the socket at `peer` connected to `local` (both as
// seen by our side of the connection), or nullopt when no such socket is
// found on this machine.
std::optional<uint32_t> LookupPeerUID(const sockaddr_storage& local, const sockaddr_storage& peer);

namespace internal {
// The two ways of asking, one at a time (for tests).
std::optional<uint32_t> PeerUIDFromSockDiag(const sockaddr_storage& local,
                                            const sockaddr_storage& peer);
std::optional<uint32_t> PeerUIDFromProc(const sockaddr_storage& local,
                                        const sockaddr_storage& peer);
}  // namespace internal

}  // namespace httpserver
