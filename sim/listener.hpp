#pragma once
// The sockets a simulated device serves on: a TCP listener and a UDP socket on the same host.
#include <cstdint>
#include <string>
#include <utility>

#include "korvex/error.hpp"

namespace korvex::sim {

//! Owns one file descriptor and closes it.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) {
      reset();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  void reset();

 private:
  int fd_ = -1;
};

struct Listener {
  UniqueFd tcp;
  UniqueFd udp;
  std::uint16_t port = 0;  //!< the TCP port, chosen by the system when 0 was asked for
};

//! Binds `host:port` (IPv4) for TCP and `host:0` for UDP; Network errors name what failed.
Result<Listener> open_listener(const std::string& host, std::uint16_t port);

}  // namespace korvex::sim
