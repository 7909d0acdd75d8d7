#pragma once
// The TCP side of a simulated device, shared by the arm and the gripper: accepts clients, frames their
// requests, writes replies. Writing and closing share one lock, so a reply never reaches a socket that
// was closed (or whose number was reused by a later client).
#include <netinet/in.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "korvex/wire/frame.hpp"
#include "sim/listener.hpp"

namespace korvex::sim {

using SessionId = std::uint64_t;

//! One complete request as the device reads it.
struct Request {
  SessionId session = 0;
  in_addr peer{};  //!< the client's address: states go there
  std::uint32_t command = 0;
  std::uint32_t id = 0;
  std::span<const std::uint8_t> payload;
};

struct CommandServerOptions {
  wire::HeaderVariant variant = wire::HeaderVariant::Long;
  std::size_t max_sessions = 1;
  //! With max_sessions clients connected, a new one replaces the oldest (an arm); otherwise it is refused.
  bool newest_replaces = false;
  std::string thread_name = "korvex-sim-tcp";
};

class CommandServer {
 public:
  //! Each runs on the server thread with no lock of the server held, so they may call send and hang_up.
  struct Handlers {
    //! Commands the device knows; a header naming another one (or a wrong size) makes it hang up.
    std::function<bool(std::uint32_t command)> known;
    std::function<void(const Request&)> request;
    //! The session's socket is closed: the client left, was replaced or hung up on, or the server stops.
    std::function<void(SessionId)> closed;
  };

  //! How long a reply may wait for a client that does not read [ms].
  static constexpr int kSendTimeoutMs = 1000;
  //! The longest the server thread sleeps before it looks at `running` again [ms].
  static constexpr int kPollMs = 20;

  CommandServer(CommandServerOptions options, Handlers handlers);
  ~CommandServer();
  CommandServer(const CommandServer&) = delete;
  CommandServer& operator=(const CommandServer&) = delete;

  //! Serves on the listening socket from a thread of its own.
  void start(UniqueFd listener);
  //! Joins the thread and closes every socket; idempotent.
  void stop();

  //! Any thread: writes one framed message if the session is still open; false (nothing written) if not.
  bool send(SessionId session, std::uint32_t command, std::uint32_t id, std::span<const std::uint8_t> payload);
  //! Any thread: the client reads end of stream at once; the server thread then closes the socket.
  void hang_up(SessionId session);
  void hang_up_all();
  //! Sockets of clients still open.
  std::size_t session_count() const;

 private:
  struct Session;
  void serve();
  void accept_client();
  //! Reads what arrived and handles every complete request; false when the session must close.
  bool receive(Session& session);
  void close_session(SessionId id);

  CommandServerOptions options_;
  Handlers handlers_;
  UniqueFd listener_;
  std::atomic<bool> running_{false};
  std::thread thread_;
  SessionId next_id_ = 1;
  std::vector<std::uint8_t> chunk_;  // server thread only

  // The server thread changes the list and closes sockets under the mutex; other threads only read and
  // write through it under the mutex.
  mutable std::mutex mutex_;
  std::vector<std::unique_ptr<Session>> sessions_;
};

}  // namespace korvex::sim
