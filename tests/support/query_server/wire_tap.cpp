/*
 * Runs a loopback TCP relay: the constructor binds a kernel-chosen port and starts an accept
 * thread, which starts one relay thread per client connection, each connecting to the upstream
 * port. Relay threads copy bytes both ways and feed the client's bytes to record, which drops the
 * HTTP/2 preface and parses frames. Under mu_, record keeps the joined DATA payloads per
 * (connection, stream) and the order in which streams opened. One eventfd, written by the
 * destructor, wakes every poll loop so the threads end, and the destructor then joins them.
 */
#include "support/query_server/wire_tap.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace velmora::testing {
namespace {

constexpr size_t kPrefaceSize = 24;  // "PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
constexpr size_t kFrameHeaderSize = 9;
constexpr uint8_t kFrameData = 0x0;
constexpr uint8_t kFrameHeaders = 0x1;
constexpr uint8_t kFlagPadded = 0x8;

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "wire tap: %s: %s\n", what, std::strerror(errno));
  std::abort();
}

sockaddr_in loopback(int port) {
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  return addr;
}

bool write_all(int fd, const char* data, size_t size) {
  while (size > 0) {
    // MSG_NOSIGNAL turns a write to a closed peer into an error instead of a SIGPIPE that would
    // kill the test process.
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n <= 0) return false;
    data += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}

// Reads the 24-bit big-endian frame length; for example, bytes 00 01 02 give 258.
uint32_t get_u24_be(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 16) | (uint32_t(uint8_t(s[at + 1])) << 8) |
         uint32_t(uint8_t(s[at + 2]));
}

uint32_t get_u32_be(const std::string& s, size_t at) {
  return (uint32_t(uint8_t(s[at])) << 24) | (uint32_t(uint8_t(s[at + 1])) << 16) |
         (uint32_t(uint8_t(s[at + 2])) << 8) | uint32_t(uint8_t(s[at + 3]));
}

}  // namespace

WireTap::WireTap(int upstream_port) : upstream_port_(upstream_port) {
  listen_fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) fail("socket");
  // Port 0 lets the kernel pick a free port, which getsockname reads back below.
  sockaddr_in addr = loopback(0);
  if (::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) fail("bind");
  if (::listen(listen_fd_, 16) != 0) fail("listen");
  socklen_t len = sizeof addr;
  if (::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) fail("getsockname");
  port_ = ntohs(addr.sin_port);
  stop_fd_ = ::eventfd(0, EFD_CLOEXEC);
  if (stop_fd_ < 0) fail("eventfd");
  acceptor_ = std::thread([this] { accept_loop(); });
}

WireTap::~WireTap() {
  const uint64_t one = 1;
  // Nothing reads the eventfd, so once written it stays readable; this one write wakes the
  // acceptor and every relay thread.
  if (::write(stop_fd_, &one, sizeof one) != sizeof one) fail("eventfd write");
  acceptor_.join();
  {
    std::lock_guard<std::mutex> lock(threads_mu_);
    // The acceptor, the only thread that adds relays, has already been joined, so the list no
    // longer grows while it is walked.
    for (std::thread& t : relays_) t.join();
  }
  ::close(listen_fd_);
  ::close(stop_fd_);
}

std::string WireTap::endpoint() const { return "127.0.0.1:" + std::to_string(port_); }

std::vector<std::string> WireTap::request_bodies() const {
  std::lock_guard<std::mutex> lock(mu_);
  std::vector<std::string> out;
  // Each key in stream_order_ got its bodies_ entry under the same lock when it was pushed, so
  // at() finds it.
  for (const auto& key : stream_order_) out.push_back(bodies_.at(key));
  return out;
}

void WireTap::accept_loop() {
  for (;;) {
    pollfd fds[2] = {{listen_fd_, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      fail("poll");
    }
    if (fds[1].revents != 0) return;
    const int client = ::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) continue;
    std::lock_guard<std::mutex> lock(threads_mu_);
    relays_.emplace_back([this, client] { relay(client); });
  }
}

void WireTap::relay(int client_fd) {
  // The counter is atomic, so relays that start at the same moment still get distinct connection
  // numbers; these keep equal stream ids on different connections apart.
  const uint32_t connection = next_connection_++;
  const int server_fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr = loopback(upstream_port_);
  // If the upstream cannot be reached, the client connection is closed at once and nothing is
  // recorded for it.
  if (server_fd < 0 || ::connect(server_fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (server_fd >= 0) ::close(server_fd);
    ::close(client_fd);
    return;
  }
  std::string pending;
  bool preface_done = false;
  char buf[16384];
  for (;;) {
    pollfd fds[3] = {{client_fd, POLLIN, 0}, {server_fd, POLLIN, 0}, {stop_fd_, POLLIN, 0}};
    if (::poll(fds, 3, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // Stop is checked before data, so bytes still waiting are dropped once the tap stops.
    if (fds[2].revents != 0) break;
    if (fds[0].revents != 0) {
      const ssize_t n = ::recv(client_fd, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(server_fd, buf, static_cast<size_t>(n))) break;
      // Bytes are forwarded before they are parsed, and a partial frame stays in `pending` across
      // reads until it is complete.
      pending.append(buf, static_cast<size_t>(n));
      record(connection, pending, preface_done);
    }
    if (fds[1].revents != 0) {
      const ssize_t n = ::recv(server_fd, buf, sizeof buf, 0);
      if (n <= 0 || !write_all(client_fd, buf, static_cast<size_t>(n))) break;
    }
  }
  ::close(server_fd);
  ::close(client_fd);
}

// Takes every complete frame off the front of `pending`.
void WireTap::record(uint32_t connection, std::string& pending, bool& preface_done) {
  // The 24-byte client preface comes first on a connection and is not a frame, so frames are
  // parsed only after it has been dropped.
  if (!preface_done) {
    if (pending.size() < kPrefaceSize) return;
    pending.erase(0, kPrefaceSize);
    preface_done = true;
  }
  while (pending.size() >= kFrameHeaderSize) {
    const uint32_t length = get_u24_be(pending, 0);
    // An incomplete frame waits for more bytes; for example, a header announcing 100 bytes needs
    // 109 bytes buffered.
    if (pending.size() < kFrameHeaderSize + length) return;
    const uint8_t type = static_cast<uint8_t>(pending[3]);
    const uint8_t flags = static_cast<uint8_t>(pending[4]);
    // The top bit of the stream id is reserved and is masked off.
    const uint32_t stream = get_u32_be(pending, 5) & 0x7FFFFFFFu;
    std::string payload = pending.substr(kFrameHeaderSize, length);
    pending.erase(0, kFrameHeaderSize + length);
    const auto key = std::make_pair(connection, stream);
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first HEADERS frame of a stream registers it; later HEADERS frames and frames of
    // other types are dropped. DATA on a stream never registered is kept in bodies_ but is not
    // returned by request_bodies.
    if (type == kFrameHeaders && bodies_.find(key) == bodies_.end()) {
      stream_order_.push_back(key);
      bodies_[key];
    } else if (type == kFrameData) {
      // On padded DATA, the first byte is the pad length and that many bytes at the end are
      // padding. For example, 10 bytes whose first byte is 3 keep bytes 1 to 6. A pad length not
      // below the size leaves nothing.
      if ((flags & kFlagPadded) != 0 && !payload.empty()) {
        const size_t pad = static_cast<uint8_t>(payload[0]);
        payload = payload.size() > pad ? payload.substr(1, payload.size() - 1 - pad) : std::string();
      }
      bodies_[key] += payload;
    }
  }
}

}  // namespace velmora::testing
