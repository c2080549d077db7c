/*
 * Finds the user id behind the far end of a local TCP connection. Both socket addresses are first
 * reduced to Endpoint values, then the peer's own socket is looked up, with the two sides swapped
 * because the peer sees itself as local. LookupPeerUID asks over netlink first and reads the /proc
 * tables when that gives nothing. Every failure, from a timeout to a socket without an owner, ends
 * as nullopt and not as a user id.
 */
#include "internal/shared/httpserver/peercred.h"

#include <fmt/core.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/time.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <string>

#include "internal/shared/core/strings.h"

namespace httpserver {
namespace {

// One end of a connection in a family-neutral form: IPv4 (or IPv4-mapped
// IPv6) addresses become AF_INET.
struct Endpoint {
  int family = 0;
  std::array<uint32_t, 4> addr{};  // network byte order words
  uint16_t port = 0;               // host byte order
};

std::optional<Endpoint> ToEndpoint(const sockaddr_storage& ss) {
  Endpoint e;
  if (ss.ss_family == AF_INET) {
    auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
    e.family = AF_INET;
    e.addr[0] = a->sin_addr.s_addr;
    e.port = ntohs(a->sin_port);
    return e;
  }
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    e.port = ntohs(a->sin6_port);
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      e.family = AF_INET;
      std::memcpy(&e.addr[0], &a->sin6_addr.s6_addr[12], 4);
    } else {
      e.family = AF_INET6;
      std::memcpy(e.addr.data(), &a->sin6_addr, 16);
    }
    return e;
  }
  return std::nullopt;
}

// ---- sock_diag ------------------------------------------------------------

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

// Sends one sock_diag request for a single TCP socket and reads until an answer with its sequence
// number arrives. The Fd wrapper closes the netlink socket on each of the early returns.
std::optional<uint32_t> QueryDiag(const Endpoint& local, const Endpoint& peer) {
  Fd s(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (s.get() < 0) return std::nullopt;
  // Limits a recv to one second; when it expires recv fails and the lookup ends with nullopt
  // instead of hanging.
  timeval tv{1, 0};
  setsockopt(s.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof(msg);
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = static_cast<uint8_t>(peer.family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  // Sets the bit of every TCP state, so the state does not narrow the lookup.
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own side is the peer address, its remote side is
  // ours.
  msg.req.id.idiag_sport = htons(peer.port);
  msg.req.id.idiag_dport = htons(local.port);
  std::memcpy(msg.req.id.idiag_src, peer.addr.data(), sizeof(msg.req.id.idiag_src));
  std::memcpy(msg.req.id.idiag_dst, local.addr.data(), sizeof(msg.req.id.idiag_dst));
  // The cookie would identify one particular socket; it is not known here, so the kernel is told
  // to match on the addresses and ports alone.
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  // The port id stays 0, which addresses the kernel itself.
  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (sendto(s.get(), &msg, sizeof(msg), 0, reinterpret_cast<sockaddr*>(&kernel), sizeof(kernel)) !=
      static_cast<ssize_t>(sizeof(msg))) {
    return std::nullopt;
  }
  // The buffer is read through nlmsghdr pointers, so it needs their alignment.
  alignas(nlmsghdr) char buf[8192];
  for (;;) {
    ssize_t n = recv(s.get(), buf, sizeof(buf), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    int len = static_cast<int>(n);
    for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
      if (h->nlmsg_seq != 1) continue;
      // An error reply is how the kernel reports that it has no such socket.
      if (h->nlmsg_type == NLMSG_ERROR || h->nlmsg_type == NLMSG_DONE) return std::nullopt;
      if (h->nlmsg_type != SOCK_DIAG_BY_FAMILY) continue;
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg))) return std::nullopt;
      auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      // The kernel answers for the exact socket asked about; check anyway.
      if (ntohs(m->id.idiag_sport) != peer.port || ntohs(m->id.idiag_dport) != local.port) {
        return std::nullopt;
      }
      // A socket no process holds any more (closed, or in time-wait, where
      // the kernel reports user 0) proves nothing.
      if (m->idiag_inode == 0) return std::nullopt;
      return m->idiag_uid;
    }
  }
}

// ---- /proc/net/tcp{,6} ----------------------------------------------------

// The kernel prints each 32-bit word of an address as the host reads it.
std::string ProcAddr(const Endpoint& e, bool v6_table) {
  std::string out;
  if (e.family == AF_INET && !v6_table) return fmt::format("{:08X}:{:04X}", e.addr[0], e.port);
  std::array<uint32_t, 4> words = e.addr;
  if (e.family == AF_INET) {
    // IPv4-mapped: ::ffff:a.b.c.d
    words = {0, 0, htonl(0xffff), e.addr[0]};
  }
  for (uint32_t w : words) out += fmt::format("{:08X}", w);
  return out + fmt::format(":{:04X}", e.port);
}

// Scans one table for the row whose two address columns match, and reads its uid column. A missing
// file, no matching row or a uid that is not all digits gives nullopt.
std::optional<uint32_t> SearchProcTable(const char* path, const std::string& want_local,
                                        const std::string& want_remote) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);  // the column names
  while (std::getline(in, line)) {
    auto f = core::Fields(line);
    // sl local_address rem_address st tx:rx tr:when retrnsmt uid timeout inode
    if (f.size() < 10) continue;
    if (core::EqualFoldASCII(f[1], want_local) && core::EqualFoldASCII(f[2], want_remote)) {
      // No inode: no process holds the socket (see QueryDiag).
      if (f[9] == "0") return std::nullopt;
      uint32_t uid = 0;
      for (char c : f[7]) {
        if (c < '0' || c > '9') return std::nullopt;
        uid = uid * 10 + static_cast<uint32_t>(c - '0');
      }
      return uid;
    }
  }
  return std::nullopt;
}

std::optional<uint32_t> QueryProc(const Endpoint& local, const Endpoint& peer) {
  // The peer's socket lists the peer address as its local one.
  if (peer.family == AF_INET) {
    if (auto uid =
            SearchProcTable("/proc/net/tcp", ProcAddr(peer, false), ProcAddr(local, false))) {
      return uid;
    }
  }
  // IPv4 peers get here too when the first table had no answer: a client that uses an IPv6 socket
  // for an IPv4 connection is listed here under mapped addresses.
  return SearchProcTable("/proc/net/tcp6", ProcAddr(peer, true), ProcAddr(local, true));
}

}  // namespace

bool IsLoopback(const sockaddr_storage& addr) {
  auto e = ToEndpoint(addr);
  if (!e) return false;
  if (e->family == AF_INET) return (ntohl(e->addr[0]) >> 24) == 127;
  return e->addr[0] == 0 && e->addr[1] == 0 && e->addr[2] == 0 && e->addr[3] == htonl(1);
}

namespace internal {

std::optional<uint32_t> PeerUIDFromSockDiag(const sockaddr_storage& local,
                                            const sockaddr_storage& peer) {
  auto l = ToEndpoint(local);
  auto p = ToEndpoint(peer);
  // The two ends of one connection have the same family once mapped addresses are reduced; a
  // mismatch cannot be looked up.
  if (!l || !p || l->family != p->family) return std::nullopt;
  return QueryDiag(*l, *p);
}

std::optional<uint32_t> PeerUIDFromProc(const sockaddr_storage& local,
                                        const sockaddr_storage& peer) {
  auto l = ToEndpoint(local);
  auto p = ToEndpoint(peer);
  if (!l || !p || l->family != p->family) return std::nullopt;
  return QueryProc(*l, *p);
}

}  // namespace internal

std::optional<uint32_t> LookupPeerUID(const sockaddr_storage& local, const sockaddr_storage& peer) {
  // An empty answer does not say why it is empty, so the tables are read after any of them, also
  // when the kernel knew the socket but found no holder.
  if (auto uid = internal::PeerUIDFromSockDiag(local, peer)) return uid;
  return internal::PeerUIDFromProc(local, peer);
}

}  // namespace httpserver
