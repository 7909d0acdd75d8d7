/*
 * Serves a device's TCP clients from one thread. `serve` polls the listener and every session
 * socket, `accept_client` adds sessions, and `receive` reassembles each byte stream into framed
 * requests for the request handler. `close_session` drops a session and then calls `closed`. Other
 * threads reply with `send` or mark sessions with `hang_up`, both under the mutex that guards the
 * list. The shutdown in `hang_up` makes poll report the socket, so the server thread then closes
 * it.
 */
#include "sim/command_server.hpp"

#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <algorithm>
#include <cerrno>

namespace korvex::sim {

// `buffer` keeps the bytes of an incomplete frame across reads.
struct CommandServer::Session {
  SessionId id = 0;
  UniqueFd fd;
  in_addr peer{};
  bool hung_up = false;  // no more requests are read, no more replies written
  std::vector<std::uint8_t> buffer;
};

CommandServer::CommandServer(CommandServerOptions options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)), chunk_(65536) {}

CommandServer::~CommandServer() { stop(); }

void CommandServer::start(UniqueFd listener) {
  if (running_) return;
  listener_ = std::move(listener);
  running_ = true;
  thread_ = std::thread([this] {
    // Linux thread names hold at most 15 characters, and a longer name makes the call fail.
    pthread_setname_np(pthread_self(), options_.thread_name.substr(0, 15).c_str());
    serve();
  });
}

void CommandServer::stop() {
  // exchange lets only the first call join. The listener closes after the thread that polls it has
  // ended.
  if (!running_.exchange(false)) return;
  if (thread_.joinable()) thread_.join();
  listener_.reset();
}

bool CommandServer::send(SessionId id, std::uint32_t command, std::uint32_t request_id,
                         std::span<const std::uint8_t> payload) {
  // Framing happens before the lock, so the lock covers only the lookup and the writes.
  const auto message = wire::frame(options_.variant, command, request_id, payload);
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id == id; });
  if (it == sessions_.end() || (*it)->hung_up) return false;
  std::size_t sent = 0;
  // A short write continues from where it stopped. SO_SNDTIMEO from `accept_client` bounds each
  // blocking call at kSendTimeoutMs, after which send returns false.
  while (sent < message.size()) {
    const ssize_t n = ::send((*it)->fd.get(), message.data() + sent, message.size() - sent, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    sent += static_cast<std::size_t>(n);
  }
  return true;
}

void CommandServer::hang_up(SessionId id) {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_)
    if (s->id == id && !s->hung_up) {
      // Set under the lock, so any `send` from here on returns false.
      s->hung_up = true;
      ::shutdown(s->fd.get(), SHUT_RDWR);  // wakes the server thread's poll
    }
}

void CommandServer::hang_up_all() {
  std::lock_guard lock(mutex_);
  for (auto& s : sessions_)
    if (!s->hung_up) {
      s->hung_up = true;
      ::shutdown(s->fd.get(), SHUT_RDWR);
    }
}

std::size_t CommandServer::session_count() const {
  std::lock_guard lock(mutex_);
  return sessions_.size();
}

void CommandServer::close_session(SessionId id) {
  {
    std::lock_guard lock(mutex_);
    // Erasing the Session closes its socket under the lock, so no concurrent `send` can use that
    // descriptor. `closed` runs after the lock is released.
    std::erase_if(sessions_, [&](const auto& s) { return s->id == id; });
  }
  if (handlers_.closed) handlers_.closed(id);
}

void CommandServer::accept_client() {
  sockaddr_in peer{};
  socklen_t peer_len = sizeof peer;
  UniqueFd fd(::accept4(listener_.get(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC));
  if (!fd) return;
  const int one = 1;
  ::setsockopt(fd.get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  // 1000 ms becomes {1 s, 0 us}.
  const timeval send_timeout{kSendTimeoutMs / 1000, (kSendTimeoutMs % 1000) * 1000};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &send_timeout, sizeof send_timeout);
  // When full, a refused client's socket closes on return; otherwise the oldest session, at the
  // front, is closed first.
  if (sessions_.size() >= options_.max_sessions) {
    if (!options_.newest_replaces) return;  // refused: `fd` closes here
    close_session(sessions_.front()->id);
  }
  auto session = std::make_unique<Session>();
  session->id = next_id_++;
  session->fd = std::move(fd);
  session->peer = peer.sin_addr;
  // Only the push needs the lock, because only this thread changes the list.
  std::lock_guard lock(mutex_);
  sessions_.push_back(std::move(session));
}

bool CommandServer::receive(Session& s) {
  const ssize_t got = ::recv(s.fd.get(), chunk_.data(), chunk_.size(), MSG_DONTWAIT);
  // A read that would block or was interrupted keeps the session; other errors, and 0 (the peer
  // closed), end it.
  if (got < 0) return errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK;
  if (got == 0) return false;
  s.buffer.insert(s.buffer.end(), chunk_.begin(), chunk_.begin() + got);
  const std::size_t header_size = wire::header_size(options_.variant);
  std::size_t used = 0;
  // Handles every whole frame in the buffer; h.size includes the header. With three frames and
  // half of a fourth, three requests are handled and the half frame stays in the buffer.
  while (s.buffer.size() - used >= header_size) {
    const wire::FrameHeader h = wire::get_header(s.buffer.data() + used, options_.variant);
    // A malformed frame or an unknown command: a device hangs up.
    if (!wire::valid_message_size(options_.variant, h.size) || !handlers_.known(h.command)) return false;
    // An incomplete frame waits for more bytes.
    if (s.buffer.size() - used < h.size) break;
    // The payload points into the buffer and is valid only during the handler call.
    const std::span<const std::uint8_t> payload(s.buffer.data() + used + header_size, h.size - header_size);
    handlers_.request(Request{s.id, s.peer, h.command, h.id, payload});
    used += h.size;
    // A handler that hung up on this session stops any further frames from being handled.
    std::lock_guard lock(mutex_);
    if (s.hung_up) return false;
  }
  // Consumed bytes are removed once, after the loop.
  s.buffer.erase(s.buffer.begin(), s.buffer.begin() + static_cast<std::ptrdiff_t>(used));
  return true;
}

void CommandServer::serve() {
  std::vector<pollfd> fds;
  std::vector<SessionId> polled;
  while (running_) {
    // Rebuilt every round because the list changes. Entry 0 is the listener and entry i+1 is
    // polled[i].
    fds.assign(1, pollfd{listener_.get(), POLLIN, 0});
    polled.clear();
    for (const auto& s : sessions_) {  // only this thread changes the list
      fds.push_back(pollfd{s->fd.get(), POLLIN, 0});
      polled.push_back(s->id);
    }
    // A timeout or a failed poll just loops, so running_ is checked at least every kPollMs.
    if (::poll(fds.data(), fds.size(), kPollMs) <= 0) continue;
    for (std::size_t i = 0; i < polled.size(); ++i) {
      if (!(fds[i + 1].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      // Looked up by id, because a close earlier in this round shifts the vector.
      const auto it = std::find_if(sessions_.begin(), sessions_.end(), [&](const auto& s) { return s->id == polled[i]; });
      if (it == sessions_.end()) continue;
      bool hung_up;
      {
        std::lock_guard lock(mutex_);
        hung_up = (*it)->hung_up;
      }
      if (hung_up || !receive(**it)) close_session(polled[i]);
    }
    // Accepting after the reads keeps the new session out of this round's `polled`.
    if (fds[0].revents & POLLIN) accept_client();
  }
  while (!sessions_.empty()) close_session(sessions_.front()->id);
}

}  // namespace korvex::sim
