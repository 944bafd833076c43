#pragma once

// A TCP relay on 127.0.0.1 between a gRPC client and a server that records
// what the client puts on the wire: the body of every HTTP/2 stream it opens,
// which for a gRPC call is its framed request (flag byte, 4-byte big-endian
// length, message). Connections are relayed byte for byte in both
// directions; only the client's side is read.

#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace velmora::testing {

class WireTap {
 public:
  // Relays to 127.0.0.1:`upstream_port`; aborts when it cannot listen.
  explicit WireTap(int upstream_port);
  ~WireTap();
  WireTap(const WireTap&) = delete;
  WireTap& operator=(const WireTap&) = delete;

  // "127.0.0.1:<port>" to connect to in place of the server.
  std::string endpoint() const;

  // The DATA payloads of each client stream, joined, in the order the
  // streams were opened (over all connections).
  std::vector<std::string> request_bodies() const;

 private:
  void accept_loop();
  void relay(int client_fd);
  void record(uint32_t connection, std::string& pending, bool& preface_done);

  int upstream_port_;
  int listen_fd_ = -1;
  int port_ = 0;
  int stop_fd_ = -1;  // eventfd, readable once the tap stops
  std::thread acceptor_;
  std::mutex threads_mu_;
  std::vector<std::thread> relays_;
  std::atomic<uint32_t> next_connection_{0};

  mutable std::mutex mu_;
  std::vector<std::pair<uint32_t, uint32_t>> stream_order_;  // (connection, stream)
  std::map<std::pair<uint32_t, uint32_t>, std::string> bodies_;
};

}  // namespace velmora::testing
