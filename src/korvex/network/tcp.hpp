#pragma once
// Framed request/reply channel over TCP, shared by the arm (long header) and the gripper (short header).
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <string_view>
#include <mutex>
#include <optional>
#include <string>
#include <span>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "korvex/error.hpp"
#include "korvex/wire/frame.hpp"

namespace korvex::net {

using HeaderVariant = wire::HeaderVariant;
using wire::header_size;
using wire::kMaxMessageSize;

using Bytes = std::vector<std::uint8_t>;

//! How long one wait for a reply may last, and the name its timeout message gives the command.
struct ReplyWait {
  std::string_view command = "command";
  std::chrono::milliseconds timeout{30000};
  //! Further replies share this id (Move): it stays awaited after this one.
  bool more_follow = false;
};

class TcpChannel {
 public:
  //! Takes ownership of a connected, configured socket.
  TcpChannel(int fd, HeaderVariant variant);
  ~TcpChannel();
  TcpChannel(const TcpChannel&) = delete;
  TcpChannel& operator=(const TcpChannel&) = delete;

  //! Sends one message; returns its command id, awaited from now on.
  Result<std::uint32_t> send(std::uint32_t command, std::span<const std::uint8_t> payload);
  //! Blocks until the reply with this id arrives (header included in the bytes), at most `wait.timeout`:
  //! then Network "libkorvex: TCP receive: Timeout: no reply to {command} within {t} s". An installed
  //! interrupt check ends it with "libkorvex: TCP receive: Interrupted". Afterwards the id is no longer
  //! awaited, unless `wait.more_follow` and a reply came.
  Result<Bytes> receive_reply(std::uint32_t id, const ReplyWait& wait);
  //! The same with the default wait, keeping the id awaited for further replies.
  Result<Bytes> receive_reply(std::uint32_t id) { return receive_reply(id, ReplyWait{.more_follow = true}); }
  //! Never blocks: nothing when another thread holds the channel or the reply is not complete yet.
  Result<std::optional<Bytes>> try_receive_reply(std::uint32_t id);
  //! Nobody waits for this id any more: its replies, now or later, are dropped.
  void release(std::uint32_t id);
  //! Error when the peer has closed the connection.
  Status check_open();
  //! Shuts the socket down in both directions; every later operation fails. With a `reason` (the
  //! error that made the caller give the connection up) they fail with Network "libkorvex: the
  //! connection is closed since an earlier error: {reason}" instead of the socket's own error.
  void shutdown(std::string_view reason = {});
  //! Set once shutdown() was called with a reason.
  bool closed() const { return closed_.load(std::memory_order_acquire); }
  //! The error every operation returns once closed().
  Error closed_error() const;

  HeaderVariant variant() const { return variant_; }
  std::size_t header_length() const { return header_size(variant_); }

 private:
  // All four run with `mutex_` held.
  Status receive_step(bool blocking);
  void complete_message();
  void reset_receive_state();
  std::optional<Bytes> take_pending(std::uint32_t id);

  int fd_;
  HeaderVariant variant_;
  std::atomic<std::uint32_t> counter_{0};
  // Writes have their own mutex, so that a request never waits behind a thread blocked in a receive
  // step: a Stop Move leaves at once whatever else waits for a reply.
  std::mutex send_mutex_;
  // Guards the receive state below. Lock order: mutex_, then table_mutex_.
  std::mutex mutex_;
  Bytes buffer_;            // sized to the bytes wanted so far
  std::size_t filled_ = 0;  // how many of them have arrived
  bool header_seen_ = false;
  std::uint32_t expected_size_ = 0;
  std::uint32_t current_id_ = 0;
  bool discarding_ = false;  // the message being read is for an id nobody awaits: its body is not kept
  // Ids with a request in flight or a waiter; replies to any other id are read and dropped, so that
  // unsolicited replies cost no memory. At most one reply is kept per awaited id. Both guarded by
  // table_mutex_, held only briefly.
  std::mutex table_mutex_;
  std::condition_variable filed_;  // a reply went into pending_
  std::unordered_set<std::uint32_t> awaited_;
  std::unordered_map<std::uint32_t, Bytes> pending_;
  std::mutex close_mutex_;
  std::atomic<bool> closed_{false};
  std::string closed_reason_;  // written once under close_mutex_, before closed_ is set
};

}  // namespace korvex::net
