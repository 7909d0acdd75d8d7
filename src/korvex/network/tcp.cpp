/*
 * Implements the framed request/reply channel. send gives each message a fresh id from the counter
 * and marks it awaited before writing, so a reply that arrives early is kept. Whichever waiting
 * thread wins mutex_ reads the socket: receive_step builds one frame over as many calls as it
 * takes and stores it in pending_ when its id is awaited, otherwise it throws the body away.
 * Threads that lose the race wait on filed_ and collect their reply through take_pending. release
 * drops interest in an id, and shutdown with a reason makes every later call fail with
 * closed_error.
 */
#include "korvex/network/tcp.hpp"

#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <utility>

#include "korvex/network/connect.hpp"
#include "korvex/network/wait.hpp"

namespace korvex::net {
namespace {

// An arm serves one client at a time and drops the older one when another connects.
Error hung_up(std::string message) {
  return Error::network(std::move(message))
      .with_note(
          "the arm (or gripper) hung up; another client may have connected to it: it serves one client at a time");
}

bool peer_gone(int err) { return err == ECONNRESET || err == EPIPE; }

// ETIMEDOUT is included so that an expired socket receive timeout counts as "nothing yet" rather
// than as a failure.
bool would_block(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == ETIMEDOUT; }

// How long a waiter sleeps between looks at the socket while another thread reads it; a reply filed
// for it wakes it at once.
constexpr auto kFiledWait = std::chrono::milliseconds(2);

// The body of a message nobody awaits is read in chunks of this size and thrown away.
constexpr std::size_t kDiscardChunk = 64 * 1024;

}  // namespace

TcpChannel::TcpChannel(int fd, HeaderVariant variant) : fd_(fd), variant_(variant) {}

TcpChannel::~TcpChannel() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::uint32_t> TcpChannel::send(std::uint32_t command, std::span<const std::uint8_t> payload) {
  if (closed()) return fail(closed_error());
  // fetch_add gives concurrent senders distinct ids; the counter wraps after 2^32 messages.
  const std::uint32_t id = counter_.fetch_add(1);
  const Bytes message = wire::frame(variant_, command, id, payload);

  {
    std::lock_guard table(table_mutex_);
    // The id is registered before any byte leaves, so that a reply read by another thread in the
    // meantime is kept rather than discarded.
    awaited_.insert(id);
  }
  // Holding send_mutex_ for the whole loop keeps frames from concurrent senders from interleaving
  // on the stream.
  std::lock_guard lock(send_mutex_);
  std::size_t sent = 0;
  while (sent < message.size()) {
    const ssize_t n = ::send(fd_, message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      const bool gone = n < 0 && peer_gone(errno);
      const std::string text = n < 0 ? os_error_text(errno) : "failed to write whole buffer";
      release(id);  // nobody will wait for the reply to a request that did not leave whole
      if (closed()) return fail(closed_error());
      if (gone) return fail(hung_up("libkorvex: TCP send bytes: " + text));
      return fail(Error::network("libkorvex: TCP send bytes: " + text));
    }
    sent += static_cast<std::size_t>(n);
  }
  return id;
}

Status TcpChannel::receive_step(bool blocking) {
  pollfd p{fd_, 0, 0};
  if (::poll(&p, 1, 0) > 0 && (p.revents & (POLLERR | POLLNVAL)))
    return fail(hung_up("libkorvex: TCP connection got interrupted."));

  // Reading has two phases: first header_length() bytes, then the rest up to header.size, which
  // counts the bytes already read. For a 100-byte message, target becomes 100 once the header is
  // in.
  const std::size_t target = header_seen_ ? expected_size_ : header_length();
  std::uint8_t* into;
  std::size_t wanted = target - filled_;
  // While discarding, every read overwrites the start of the chunk buffer. filled_ still counts
  // toward expected_size_, so the frame boundary is kept.
  if (discarding_) {
    into = buffer_.data();
    wanted = std::min(wanted, buffer_.size());
  } else {
    // Growing the buffer keeps the header bytes already stored at its start.
    if (buffer_.size() < target) buffer_.resize(target);
    into = buffer_.data() + filled_;
  }

  ssize_t n;
  do {
    n = ::recv(fd_, into, wanted, blocking ? 0 : MSG_DONTWAIT);
  } while (n < 0 && errno == EINTR);
  if (n < 0) {
    if (would_block(errno)) return {};
    if (peer_gone(errno)) return fail(hung_up("libkorvex: TCP receive: " + os_error_text(errno)));
    return fail(Error::network("libkorvex: TCP receive: " + os_error_text(errno)));
  }
  if (n == 0) return fail(hung_up("libkorvex: server closed connection"));
  filled_ += static_cast<std::size_t>(n);

  // The size is checked before the buffer is grown to it, so a bogus header cannot cause a huge
  // allocation.
  if (!header_seen_ && filled_ == header_length()) {
    const wire::FrameHeader header = wire::get_header(buffer_.data(), variant_);
    if (!wire::valid_message_size(variant_, header.size)) {
      reset_receive_state();
      return fail(Error::protocol("libkorvex: Incorrect TCP message size."));
    }
    header_seen_ = true;
    expected_size_ = header.size;
    current_id_ = header.id;
    bool awaited;
    {
      std::lock_guard table(table_mutex_);
      awaited = awaited_.contains(current_id_);
    }
    if (!awaited) {
      discarding_ = true;
      // The body is drained in reads of at most 64 KiB instead of being allocated in full.
      buffer_.resize(std::min<std::size_t>(kDiscardChunk, expected_size_));
    }
  }
  // A message made of a header only completes in the same step that read it.
  if (header_seen_ && filled_ == expected_size_) complete_message();
  return {};
}

void TcpChannel::complete_message() {
  if (!discarding_) {
    std::lock_guard table(table_mutex_);
    // Checked again because release may have run since the header was read.
    if (awaited_.contains(current_id_)) {
      buffer_.resize(filled_);
      // A newer reply to the same id replaces one not yet taken, so each id holds at most one
      // reply.
      pending_.insert_or_assign(current_id_, std::move(buffer_));
      filed_.notify_all();
    }
  }
  reset_receive_state();
}

void TcpChannel::reset_receive_state() {
  buffer_ = Bytes();
  filled_ = 0;
  header_seen_ = false;
  expected_size_ = 0;
  current_id_ = 0;
  discarding_ = false;
}

std::optional<Bytes> TcpChannel::take_pending(std::uint32_t id) {
  std::lock_guard table(table_mutex_);
  const auto it = pending_.find(id);
  if (it == pending_.end()) return std::nullopt;
  Bytes reply = std::move(it->second);
  pending_.erase(it);
  return reply;
}

Result<Bytes> TcpChannel::receive_reply(std::uint32_t id, const ReplyWait& wait) {
  const Clock::time_point deadline = Clock::now() + wait.timeout;
  // The first interrupt check comes one slice after the start.
  Clock::time_point next_check = Clock::now() + kInterruptSlice;  // a quick reply costs no check
  {
    std::lock_guard table(table_mutex_);
    // Inserting is a no-op when send already registered the id; it also covers an id released by
    // an earlier wait.
    awaited_.insert(id);
  }
  for (;;) {
    if (auto reply = take_pending(id)) {
      // With more_follow the id stays awaited, so the next reply to it is also stored.
      if (!wait.more_follow) release(id);
      return std::move(*reply);
    }
    // One thread at a time reads the socket and files every awaited reply; the others wait for theirs
    // to be filed instead of queueing for the socket behind it (which a higher-priority reader could
    // hold for as long as its own wait lasts).
    if (std::unique_lock lock(mutex_, std::try_to_lock); lock.owns_lock()) {
      // The reader does one blocking step, bounded by the socket's receive timeout, then loops
      // back to check pending_ again.
      if (auto step = receive_step(true); !step) {
        // The socket is freed for other waiters before this id is dropped.
        lock.unlock();
        release(id);
        return fail(closed() ? closed_error() : std::move(step.error()));
      }
    } else {
      std::unique_lock table(table_mutex_);
      // Wakes when a reply is stored or after 2 ms, then tries again for the socket.
      filed_.wait_for(table, kFiledWait, [&] { return pending_.contains(id); });
    }
    const Clock::time_point now = Clock::now();
    // The deadline is checked after each step, so a wait can overrun by up to one step.
    if (now >= deadline) {
      release(id);
      return fail(Error::network("libkorvex: TCP receive: Timeout: no reply to " + std::string(wait.command) +
                                 " within " + seconds_text(wait.timeout) + " s"));
    }
    if (now >= next_check && interruptible()) {
      if (interrupt_requested()) {
        release(id);
        return fail(interrupted_error("TCP receive"));
      }
      next_check = now + kInterruptSlice;
    }
    ::sched_yield();
  }
}

void TcpChannel::release(std::uint32_t id) {
  std::lock_guard table(table_mutex_);
  awaited_.erase(id);
  pending_.erase(id);
}

Result<std::optional<Bytes>> TcpChannel::try_receive_reply(std::uint32_t id) {
  if (closed()) return fail(closed_error());
  if (auto reply = take_pending(id)) return reply;
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (auto step = receive_step(false); !step) return fail(closed() ? closed_error() : step.error());
  // The step just taken may have completed this reply.
  return take_pending(id);
}

Status TcpChannel::check_open() {
  if (closed()) return fail(closed_error());
  std::unique_lock lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return {};
  pollfd p{fd_, POLLIN, 0};
  // Without readable data there is nothing to learn. A readable socket whose peek returns 0 bytes
  // means the peer closed.
  if (::poll(&p, 1, 0) <= 0 || p.revents == 0) return {};
  std::uint8_t byte;
  // MSG_PEEK leaves the byte in place for receive_step.
  const ssize_t n = ::recv(fd_, &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n == 0) return fail(hung_up("libkorvex: server closed connection"));
  if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
    return fail(Error::network("libkorvex: Connection error: " + os_error_text(errno)));
  return {};
}

void TcpChannel::shutdown(std::string_view reason) {
  // With an empty reason only the socket is shut down: closed() stays false, and later calls
  // report the socket's own errors.
  if (!reason.empty()) {
    std::lock_guard lock(close_mutex_);
    // Only the first reason is kept.
    if (!closed()) {
      closed_reason_ = reason;
      closed_.store(true, std::memory_order_release);
    }
  }
  ::shutdown(fd_, SHUT_RDWR);
}

Error TcpChannel::closed_error() const {
  return Error::network("libkorvex: the connection is closed since an earlier error: " + closed_reason_);
}

}  // namespace korvex::net
