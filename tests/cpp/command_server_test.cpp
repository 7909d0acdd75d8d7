// The simulators' shared TCP server: framing, sessions, and replies that never reach a closed socket.
#include <gtest/gtest.h>

#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "korvex/network/connect.hpp"
#include "sim/command_server.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using sim::CommandServer;
using sim::SessionId;

// Records one request as the request handler saw it. The payload is copied into a net::Bytes, so
// each Seen owns its bytes.
struct Seen {
  SessionId session;
  std::uint32_t command, id;
  net::Bytes payload;
};

// A device that knows commands 0 to 9 and answers only when the test says so.
struct Device {
  Device() {
    // Port 0 lets the system choose a free port. The chosen port is read back into the address the
    // clients connect to.
    auto listener = sim::open_listener("127.0.0.1", 0);
    EXPECT_TRUE(listener.has_value());
    address = "127.0.0.1:" + std::to_string(listener->port);
    server.start(std::move(listener->tcp));
  }

  // Polls the predicate every 2 ms for at most 2 s and returns false on timeout. The predicate is
  // called under the same mutex the server handlers take, so it reads requests and closed
  // consistently.
  template <class Done>
  bool wait(Done&& done) {
    for (const auto end = std::chrono::steady_clock::now() + 2s; std::chrono::steady_clock::now() < end;
         std::this_thread::sleep_for(2ms)) {
      std::lock_guard lock(mutex);
      if (done()) return true;
    }
    return false;
  }
  // Waits until more than n requests have arrived, then returns a copy of the one at index n.
  Seen request(std::size_t n) {
    EXPECT_TRUE(wait([&] { return requests.size() > n; }));
    std::lock_guard lock(mutex);
    return requests.at(n);
  }
  net::Channels client() { return net::connect(address, 1, net::HeaderVariant::Short, 1s, 1s).value(); }

  std::mutex mutex;
  std::vector<Seen> requests;
  std::vector<SessionId> closed;
  // The first handler accepts only commands below 10. The other two append each request and each
  // closed session under the mutex, so they and wait never touch the vectors at the same time.
  CommandServer server{{net::HeaderVariant::Short, 1, true, "test-sim-tcp"},
                       {[](std::uint32_t command) { return command < 10; },
                        [this](const sim::Request& r) {
                          std::lock_guard lock(mutex);
                          requests.push_back({r.session, r.command, r.id, {r.payload.begin(), r.payload.end()}});
                        },
                        [this](SessionId s) {
                          std::lock_guard lock(mutex);
                          closed.push_back(s);
                        }}};
  std::string address;
};

TEST(CommandServer, RequestsArriveFramedAndRepliesReachTheirClient) {
  Device d;
  auto c = d.client();
  const std::uint32_t id = c.tcp->send(7, net::Bytes{1, 2, 3}).value();
  const Seen seen = d.request(0);
  EXPECT_EQ(seen.command, 7u);
  EXPECT_EQ(seen.id, id);
  EXPECT_EQ(seen.payload, (net::Bytes{1, 2, 3}));
  // The reply is addressed by session and carries the client's own id. It must arrive as exactly
  // the frame built from the same header variant, command, id and payload.
  ASSERT_TRUE(d.server.send(seen.session, 7, id, net::Bytes{9}));
  auto reply = c.tcp->receive_reply(id);
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  EXPECT_EQ(*reply, wire::frame(net::HeaderVariant::Short, 7, id, net::Bytes{9}));
}

TEST(CommandServer, NoReplyReachesAClosedSession) {
  Device d;
  auto first = d.client();
  const std::uint32_t id = first.tcp->send(1, {}).value();
  const SessionId old = d.request(0).session;
  d.server.hang_up(old);
  EXPECT_FALSE(d.server.send(old, 1, id, net::Bytes{1}));  // refused at once, before the socket is closed
  // The client gets no reply for that id.
  EXPECT_FALSE(first.tcp->receive_reply(id).has_value());
  // The close handler runs exactly once, for the old session, and afterwards the server counts no
  // sessions.
  EXPECT_TRUE(d.wait([&] { return d.closed == std::vector<SessionId>{old}; }));
  EXPECT_EQ(d.server.session_count(), 0u);

  // A new client may get the old socket's number; the old session's reply must not reach it.
  auto second = d.client();
  const std::uint32_t second_id = second.tcp->send(2, {}).value();
  const SessionId now = d.request(1).session;
  // Session ids stay distinct even when a socket number is reused, which is what lets send refuse
  // the old id below.
  EXPECT_NE(now, old);
  EXPECT_FALSE(d.server.send(old, 1, second_id, net::Bytes{1}));
  ASSERT_TRUE(d.server.send(now, 2, second_id, net::Bytes{2}));
  EXPECT_EQ(second.tcp->receive_reply(second_id).value(), wire::frame(net::HeaderVariant::Short, 2, second_id, net::Bytes{2}));
}

TEST(CommandServer, UnknownCommandsAndNewerClientsEndASession) {
  Device d;
  auto first = d.client();
  const std::uint32_t id = first.tcp->send(10, {}).value();  // not a command of this device
  EXPECT_FALSE(first.tcp->receive_reply(id).has_value());
  // Command 10 fails the command predicate, so the session is closed without the request handler
  // ever being called.
  EXPECT_TRUE(d.wait([&] { return d.closed.size() == 1 && d.requests.empty(); }));

  auto second = d.client();
  second.tcp->send(0, {}).value();
  const SessionId replaced = d.request(0).session;
  auto third = d.client();  // one client at a time: the newest replaces the older
  // The replaced session is the second one closed. The third client's session remains, so the
  // count is one.
  EXPECT_TRUE(d.wait([&] { return d.closed.size() == 2 && d.closed.back() == replaced; }));
  EXPECT_EQ(d.server.session_count(), 1u);
}

}  // namespace
}  // namespace korvex
