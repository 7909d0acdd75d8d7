#include <gtest/gtest.h>

#include <malloc.h>
#include <pthread.h>
#include <sched.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <functional>
#include <future>
#include <iostream>
#include <stdexcept>
#include <thread>

#include "korvex/network/connect.hpp"
#include "korvex/network/wait.hpp"
#include "support/loopback_peer.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using net::Bytes;
using net::HeaderVariant;
using testing::kPeerTimeout;
using testing::LoopbackPeer;
using testing::UdpPeer;

constexpr auto kTimeout = 1000ms;  // connect and UDP timeout, as the robot uses

// Throws rather than returning a Result so a test can open channels in one line. peer.address()
// carries the port (the Connect test relies on that), so default_port is not used here.
net::Channels open_channels(const LoopbackPeer& peer, std::uint16_t default_port = 1) {
  auto channels = net::connect(peer.address(), default_port, peer.variant(), kTimeout, kTimeout);
  if (!channels) throw std::runtime_error("connect failed: " + channels.error().message());
  return std::move(*channels);
}

//! A TCP socket bound to 127.0.0.1 with a system-chosen port; `listen_backlog` < 0 leaves it unlistening.
int loopback_tcp_socket(int listen_backlog, sockaddr_in& address) {
  // SOCK_CLOEXEC keeps the descriptor out of any child process.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  address = sockaddr_in{};
  address.sin_family = AF_INET;
  // sin_port stays 0 from the reset above, so bind lets the kernel choose a free port; getsockname
  // then writes the chosen port back into address, which is how callers learn it.
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof address;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &len) != 0 ||
      (listen_backlog >= 0 && ::listen(fd, listen_backlog) != 0))
    throw std::runtime_error("cannot set up a loopback socket");
  return fd;
}

//! A port on 127.0.0.1 that refuses connections: bound, never listening, held for the test.
class ClosedPort {
 public:
  // address_ is declared before fd_, so it is in place when fd_'s initializer fills it. A backlog
  // of -1 skips listen: the port stays reserved for as long as this object lives, but connects to
  // it are refused.
  ClosedPort() : fd_(loopback_tcp_socket(-1, address_)) {}
  ~ClosedPort() { ::close(fd_); }
  // The port is read from address_, which getsockname filled in network byte order.
  std::uint16_t port() const { return ntohs(address_.sin_port); }

 private:
  sockaddr_in address_;
  int fd_;
};

//! A listener on 127.0.0.1 whose accept queue is full: one connection is queued and never accepted,
//! so the SYN of the next client is dropped and its connect times out.
class FullBacklog {
 public:
  FullBacklog()
      : listener_(loopback_tcp_socket(0, address_)), queued_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    // The kernel completes this handshake without any accept, and the connection takes the only
    // queue slot.
    if (::connect(queued_, reinterpret_cast<sockaddr*>(&address_), sizeof address_) != 0)
      throw std::runtime_error("cannot fill the accept queue");
  }
  ~FullBacklog() {
    ::close(queued_);
    ::close(listener_);
  }
  std::uint16_t port() const { return ntohs(address_.sin_port); }

 private:
  sockaddr_in address_;
  int listener_;
  int queued_;
};

//! Runs a blocking channel call on another thread. If it has not finished within the peer timeout
//! (or the test leaves early), the channel is shut down, which ends the call with an error.
template <class T>
class Background {
 public:
  Background(net::TcpChannel& tcp, std::function<T()> call)
      : tcp_(tcp), future_(std::async(std::launch::async, std::move(call))) {}
  ~Background() {
    // A future from std::async blocks in its destructor until the call returns, so a call still
    // running is ended by shutting the channel down; otherwise a test that returns early would
    // hang here. After get() the future is no longer valid, and nothing is shut down.
    if (future_.valid() && future_.wait_for(0s) != std::future_status::ready) tcp_.shutdown();
  }
  T get() {
    // The wait is bounded by kPeerTimeout; on overrun a failure is recorded and the channel is
    // shut down so that future_.get() below returns an error instead of blocking forever.
    if (future_.wait_for(kPeerTimeout) != std::future_status::ready) {
      ADD_FAILURE() << "no result within " << kPeerTimeout.count() << " ms";
      tcp_.shutdown();
    }
    return future_.get();
  }

 private:
  // Held by reference: the channel must outlive this object, since both the destructor and get()
  // may shut it down.
  net::TcpChannel& tcp_;
  std::future<T> future_;
};

Background<Result<Bytes>> receive_in_background(net::TcpChannel& tcp, std::uint32_t id) {
  // Returned by braced initialization, so the Background is built in place and its future is not
  // moved. The lambda captures tcp by reference under the same lifetime rule.
  return {tcp, [&tcp, id] { return tcp.receive_reply(id); }};
}

Background<Result<Bytes>> receive_in_background(net::TcpChannel& tcp, std::uint32_t id, net::ReplyWait wait) {
  return {tcp, [&tcp, id, wait] { return tcp.receive_reply(id, wait); }};
}

//! An interrupt check that fires once `flag` is set, as a host's signal check would.
bool flag_check(void* flag) { return static_cast<std::atomic<bool>*>(flag)->load(); }

//! Heap bytes in use, large blocks included, over all arenas.
std::size_t heap_in_use() {
  const struct mallinfo2 m = ::mallinfo2();
  // uordblks counts bytes in use in the arenas and hblkhd counts the separately mapped large
  // blocks, so together they cover allocations of any size. Callers subtract with std::min(before,
  // now), so a heap that shrank gives 0 rather than a wrapped huge value.
  return m.uordblks + m.hblkhd;
}

void expect_error(const Status& s, ErrorKind kind, const std::string& message) {
  // ASSERT_FALSE returns from this helper only; the calling test goes on to its next check.
  ASSERT_FALSE(s.has_value()) << "expected: " << message;
  EXPECT_EQ(s.error().kind(), kind) << s.error().debug();
  EXPECT_EQ(s.error().message(), message);
}

template <class T>
void expect_error(const Result<T>& r, ErrorKind kind, const std::string& message) {
  // A successful Result becomes an empty Status, so the first check above fails and prints the
  // expected message.
  expect_error(r ? Status{} : Status(fail(r.error())), kind, message);
}

// --- os error text ---

TEST(OsErrorText, DescriptionAndNumber) {
  // The text is the system description followed by the errno value in parentheses.
  EXPECT_EQ(net::os_error_text(ECONNREFUSED), "Connection refused (os error 111)");
  EXPECT_EQ(net::os_error_text(EPIPE), "Broken pipe (os error 32)");
}

// --- connect ---

TEST(Connect, HostWithPortIgnoresDefaultPortAndBareHostUsesIt) {
  ClosedPort closed;
  // Both ways of naming the peer must reach it. With the port in the host, the default port points
  // at a refusing port, so connecting would fail if the default were used.
  for (const bool port_in_host : {true, false}) {
    SCOPED_TRACE(port_in_host ? "host carries the port" : "bare host, default port");
    LoopbackPeer peer;
    const std::string host = port_in_host ? peer.address() : "127.0.0.1";
    const std::uint16_t default_port = port_in_host ? closed.port() : peer.port();
    auto channels = net::connect(host, default_port, HeaderVariant::Long, kTimeout, kTimeout);
    ASSERT_TRUE(channels) << channels.error().message();
    ASSERT_TRUE(channels->tcp->send(5, {}));
    EXPECT_EQ(peer.read_message().command, 5u);
    // Connect also opens the UDP state socket on a port of its own and reports that port in
    // udp_port.
    EXPECT_NE(channels->udp_port, 0);
    EXPECT_EQ(channels->udp->local_port(), channels->udp_port);
  }
}

TEST(Connect, RefusedPort) {
  ClosedPort closed;
  // The host carries the refusing port, so the default port 1337 plays no part.
  expect_error(net::connect("127.0.0.1:" + std::to_string(closed.port()), 1337, HeaderVariant::Long, kTimeout,
                            kTimeout),
               ErrorKind::Network,
               "libkorvex: Connection to KXP refused. Please install KXP feature or enable KXP mode in Telvo.");
}

TEST(Connect, TimesOutWhenNobodyAnswers) {
  FullBacklog full;
  // Only the fourth argument differs from kTimeout: 200ms bounds how long the dropped SYN is
  // waited for before the timeout message is returned.
  expect_error(net::connect("127.0.0.1:" + std::to_string(full.port()), 1337, HeaderVariant::Long, 200ms, kTimeout),
               ErrorKind::Network,
               "libkorvex: Connection timeout. Please check your network connection or settings.");
}

TEST(Connect, NameThatResolvesToNothing) {
  // The .invalid top-level domain is reserved and never resolves.
  const std::string host = "korvex-test.invalid";
  auto r = net::connect(host, 1337, HeaderVariant::Long, kTimeout, kTimeout);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ErrorKind::Network);
  const std::string empty_list = "libkorvex: Connection error: host " + host + " did not resolve to any address";
  const std::string& message = r.error().message();
  // Two outcomes are accepted: the resolver reports an empty list, or it fails with an error of
  // its own; the path taken is printed.
  if (message == empty_list) {
    std::cout << "[ resolver ] empty address list: " << message << "\n";
  } else {
    // glibc reports an unknown name as a resolver error rather than an empty list.
    EXPECT_TRUE(message.starts_with("libkorvex: Connection error: ")) << message;
    EXPECT_GT(message.size(), std::string("libkorvex: Connection error: ").size()) << message;
    std::cout << "[ resolver ] resolver error: " << message << "\n";
  }
}

// --- TCP framing ---

TEST(Tcp, CommandIdsStartAtZero) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  // send returns the id it gave the request; ids count up from 0 per channel, one per send.
  EXPECT_EQ(ch.tcp->send(3, Bytes{0x0A}).value(), 0u);
  EXPECT_EQ(ch.tcp->send(4, {}).value(), 1u);
  const auto first = peer.read_message();
  const auto second = peer.read_message();
  EXPECT_EQ(first.command, 3u);
  EXPECT_EQ(first.id, 0u);
  EXPECT_EQ(first.payload, Bytes{0x0A});
  EXPECT_EQ(second.command, 4u);
  EXPECT_EQ(second.id, 1u);
  EXPECT_TRUE(second.payload.empty());
}

TEST(Tcp, HeaderBytesOfBothVariants) {
  struct Case {
    HeaderVariant variant;
    std::uint32_t command;
    Bytes request;  // send(command, {0xAA, 0xBB}) as the first message
    Bytes reply;    // reply with id 0, payload {0x7F}, as the peer writes it and receive_reply returns it
  };
  const Case cases[] = {
      {HeaderVariant::Long, 0x01020304,
       {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 14, 0, 0, 0, 0xAA, 0xBB},
       {0x04, 0x03, 0x02, 0x01, 0, 0, 0, 0, 13, 0, 0, 0, 0x7F}},
      {HeaderVariant::Short, 0x0102,
       {0x02, 0x01, 0, 0, 0, 0, 12, 0, 0, 0, 0xAA, 0xBB},
       {0x02, 0x01, 0, 0, 0, 0, 11, 0, 0, 0, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.variant == HeaderVariant::Long ? "long header" : "short header");
    LoopbackPeer peer(c.variant);
    auto ch = open_channels(peer);
    // Header lengths are 12 bytes for the long variant and 10 for the short one.
    EXPECT_EQ(ch.tcp->header_length(), c.variant == HeaderVariant::Long ? 12u : 10u);
    ASSERT_TRUE(ch.tcp->send(c.command, Bytes{0xAA, 0xBB}));
    EXPECT_EQ(peer.read_exact(c.request.size()), c.request);
    peer.write(c.reply);
    auto reply = receive_in_background(*ch.tcp, 0).get();
    ASSERT_TRUE(reply) << reply.error().message();
    // receive_reply returns the whole frame as the peer wrote it, header included, not just the
    // payload.
    EXPECT_EQ(*reply, c.reply);
  }
}

TEST(Tcp, MessageSizeBoundary) {
  struct Case {
    const char* name;
    HeaderVariant variant;
    std::uint32_t size;
    bool accepted;
  };
  // The size field counts the header too: a frame of exactly the header length is accepted and one
  // byte less is rejected, as are zero and anything above 16 MiB (16777216).
  const Case cases[] = {
      {"16 MiB", HeaderVariant::Long, 16777216, true},
      {"16 MiB + 1", HeaderVariant::Long, 16777217, false},
      {"header only (long)", HeaderVariant::Long, 12, true},
      {"below long header", HeaderVariant::Long, 11, false},
      {"zero", HeaderVariant::Long, 0, false},
      {"header only (short)", HeaderVariant::Short, 10, true},
      {"below short header", HeaderVariant::Short, 9, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer(c.variant);
    auto ch = open_channels(peer);
    // A request is sent first so that a reply with this id is being awaited; read_message drains
    // it from the peer.
    const std::uint32_t id = ch.tcp->send(1, {}).value();
    peer.read_message();

    auto reply = receive_in_background(*ch.tcp, id);
    Bytes message = testing::header_bytes(c.variant, 9, id, c.size);
    if (c.accepted) {
      // Padding to c.size makes the bytes written equal to the size announced. For "16 MiB" that
      // is a 12-byte header followed by 16777204 bytes of 0x5A.
      message.resize(c.size, 0x5A);
      peer.write(message);
      auto got = reply.get();
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->size(), c.size);
      EXPECT_TRUE(*got == message);
    } else {
      // Only the header is written: the size must be rejected from the header alone, since a body
      // of 16 MiB + 1 would otherwise be waited for.
      peer.write(message);
      expect_error(reply.get(), ErrorKind::Protocol, "libkorvex: Incorrect TCP message size.");
      // The channel goes back to collecting a header: the next message arrives whole.
      peer.reply(2, id, Bytes{7});
      // The same id can be awaited again after the error.
      auto next = receive_in_background(*ch.tcp, id).get();
      ASSERT_TRUE(next) << next.error().message();
      EXPECT_EQ(*next, testing::frame(c.variant, 2, id, Bytes{7}));
    }
  }
}

TEST(Tcp, RepliesInOppositeOrderReachTheirCallers) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  net::TcpChannel& tcp = *ch.tcp;
  const auto request = [&tcp](std::uint8_t tag) -> Result<Bytes> {
    auto id = tcp.send(tag, Bytes{tag});
    if (!id) return fail(id.error());
    return tcp.receive_reply(*id);
  };
  // Each thread sends its own request and waits on its own id, so both are waiting when the
  // replies come back.
  Background<Result<Bytes>> a(tcp, [&] { return request(1); });
  Background<Result<Bytes>> b(tcp, [&] { return request(2); });

  const auto first = peer.read_message();
  const auto second = peer.read_message();
  // Answer the later request first; each reply echoes its request's payload.
  peer.reply(second.command, second.id, second.payload);
  peer.reply(first.command, first.id, first.payload);

  // a sent tag 1 and b sent tag 2, whichever order the peer read them in; each reply is 13 bytes,
  // a 12-byte long header plus the 1-byte echoed payload.
  for (auto [call, tag] : {std::pair{&a, std::uint8_t{1}}, std::pair{&b, std::uint8_t{2}}}) {
    auto got = call->get();
    ASSERT_TRUE(got) << got.error().message();
    ASSERT_EQ(got->size(), 13u);
    EXPECT_EQ(got->at(0), tag);   // command
    EXPECT_EQ(got->at(12), tag);  // payload
  }
}

TEST(Tcp, TryReceiveReplyReturnsNothingThenTheReply) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  const std::uint32_t id = ch.tcp->send(6, {}).value();
  const auto request = peer.read_message();

  // A successful result holding an empty optional means nothing has arrived yet.
  auto nothing = ch.tcp->try_receive_reply(id);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  peer.reply(6, request.id, Bytes{1, 2, 3});
  std::optional<Bytes> reply;
  // The reply takes time to arrive over the socket, so the call is repeated every 1ms until
  // kPeerTimeout.
  for (auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
       !reply && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    auto r = ch.tcp->try_receive_reply(id);
    ASSERT_TRUE(r) << r.error().message();
    reply = std::move(*r);
  }
  ASSERT_TRUE(reply.has_value());
  EXPECT_EQ(*reply, testing::frame(HeaderVariant::Long, 6, id, Bytes{1, 2, 3}));
}

TEST(Tcp, APeerThatStopsAnsweringEndsTheWaitAtItsDeadline) {
  struct Case {
    const char* name;
    std::function<void(LoopbackPeer&, std::uint32_t id)> act;
  };
  // In each case the deadline must still end the wait: silence, a reply for an id nobody awaits,
  // and a header whose 16 MiB body never follows, which leaves the channel partway through a
  // message.
  const Case cases[] = {
      {"silent", [](LoopbackPeer&, std::uint32_t) {}},
      {"answers under another id", [](LoopbackPeer& p, std::uint32_t id) { p.reply(1, id + 7, Bytes{0}); }},
      {"announces 16 MiB and goes quiet",
       [](LoopbackPeer& p, std::uint32_t id) { p.write(testing::header_bytes(HeaderVariant::Long, 1, id, 16777216)); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    LoopbackPeer peer;
    auto ch = open_channels(peer);
    const std::uint32_t id = ch.tcp->send(1, {}).value();
    peer.read_message();
    c.act(peer, id);
    const auto start = std::chrono::steady_clock::now();
    // The message names the command from ReplyWait and gives the 200ms timeout in seconds.
    expect_error(receive_in_background(*ch.tcp, id, {.command = "Stop Move", .timeout = 200ms}).get(),
                 ErrorKind::Network, "libkorvex: TCP receive: Timeout: no reply to Stop Move within 0.2 s");
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 200ms);
    // The upper bound leaves room for a slow host while staying well under kPeerTimeout.
    EXPECT_LT(took, 1500ms);
  }
}

TEST(Tcp, InterruptCheckEndsTheWaitAndLeavesTheChannelUsable) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  const std::uint32_t id = ch.tcp->send(1, {}).value();
  peer.read_message();
  std::atomic<bool> fire{false};
  auto waiting = Background<Result<Bytes>>(*ch.tcp, [&] {
    // The scope is created on the waiting thread, the one whose wait has to notice the flag.
    net::InterruptScope scope(&flag_check, &fire);
    return ch.tcp->receive_reply(id, {.command = "Stop Move", .timeout = 10s});
  });
  // The 50ms lets the waiter get into its receive before the flag is set.
  std::this_thread::sleep_for(50ms);
  const auto fired = std::chrono::steady_clock::now();
  fire = true;
  expect_error(waiting.get(), ErrorKind::Network, "libkorvex: TCP receive: Interrupted");
  // The 10s timeout must not be what ends the wait: the error comes within 200ms of the flag being
  // set.
  EXPECT_LT(std::chrono::steady_clock::now() - fired, 200ms);

  // The late reply is dropped; the next exchange works.
  peer.reply(1, id, Bytes{1});
  const std::uint32_t next = ch.tcp->send(2, {}).value();
  peer.read_message();
  peer.reply(2, next, Bytes{2});
  auto reply = receive_in_background(*ch.tcp, next, {.timeout = 2s}).get();
  ASSERT_TRUE(reply) << reply.error().message();
  EXPECT_EQ(*reply, testing::frame(HeaderVariant::Long, 2, next, Bytes{2}));
}

TEST(Tcp, RepliesNobodyAwaitsAreDroppedWithoutKeepingTheirBytes) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  // Eight unsolicited 1 MiB replies come to about 8 MiB; the 512 KiB limit below shows that their
  // bodies are not kept.
  const Bytes big(1 << 20, 0x5A);
  const std::size_t before = heap_in_use();

  // Unsolicited replies (ids never sent) before the awaited one.
  const std::uint32_t first = ch.tcp->send(1, {}).value();
  peer.read_message();
  auto reply = receive_in_background(*ch.tcp, first, {.timeout = 5s});
  // Ids from 1000 were never sent, so nobody awaits these replies.
  for (std::uint32_t i = 0; i < 8; ++i) peer.reply(1, 1000 + i, big);
  peer.reply(1, first, Bytes{1});
  ASSERT_TRUE(reply.get());

  // A second reply to an answered id before the next awaited one.
  const std::uint32_t second = ch.tcp->send(2, {}).value();
  peer.read_message();
  auto next = receive_in_background(*ch.tcp, second, {.timeout = 5s});
  // first was already answered, so this second 1 MiB reply to it has no waiter either.
  peer.reply(1, first, big);
  peer.reply(2, second, Bytes{2});
  ASSERT_TRUE(next.get());

  EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), std::size_t{512 * 1024});
}

TEST(Tcp, CheckOpenDetectsClosedPeer) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  // The peer accepts the connection before closing it, so the close reaches this channel as an end
  // of stream.
  peer.accept();
  EXPECT_TRUE(ch.tcp->check_open());
  peer.close();
  Status open;
  // The close reaches the channel asynchronously, so check_open is polled until it fails or
  // kPeerTimeout passes.
  for (auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
       open && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms))
    open = ch.tcp->check_open();
  expect_error(open, ErrorKind::Network, "libkorvex: server closed connection");
}

TEST(Tcp, ReceiveReplyReportsClosedPeer) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  const std::uint32_t id = ch.tcp->send(1, {}).value();
  peer.read_message();
  peer.close();
  expect_error(receive_in_background(*ch.tcp, id).get(), ErrorKind::Network, "libkorvex: server closed connection");
}

TEST(Tcp, SendAfterShutdownFailsWithoutSignal) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  ch.tcp->shutdown();
  // The send fails with EPIPE rather than the process being killed by SIGPIPE.
  expect_error(ch.tcp->send(1, Bytes{1}), ErrorKind::Network,
               "libkorvex: TCP send bytes: " + net::os_error_text(EPIPE));
  // A request that never left awaits no reply: failed sends in a loop keep no memory.
  const std::size_t before = heap_in_use();
  // 50000 failed sends must add less than 256 KiB, so a failed send leaves nothing behind, such as
  // a pending reply record.
  for (int i = 0; i < 50000; ++i) ASSERT_FALSE(ch.tcp->send(1, Bytes{1}));
  EXPECT_LT(heap_in_use() - std::min(before, heap_in_use()), std::size_t{256 * 1024});
}

// Closed for a reason, every operation says so instead of what the dead socket would say; the first
// reason stays.
TEST(Tcp, AChannelClosedForAReasonSaysSo) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  const std::uint32_t id = ch.tcp->send(1, {}).value();
  peer.read_message();
  auto waiting = receive_in_background(*ch.tcp, id);
  // The 20ms lets the waiter reach its receive before the shutdown.
  std::this_thread::sleep_for(20ms);
  ch.tcp->shutdown("libkorvex: UDP receive: Timeout");
  // A second reason is ignored; only the first one is reported.
  ch.tcp->shutdown("a later reason");
  const std::string closed =
      "libkorvex: the connection is closed since an earlier error: libkorvex: UDP receive: Timeout";
  EXPECT_TRUE(ch.tcp->closed());
  expect_error(waiting.get(), ErrorKind::Network, closed);
  expect_error(ch.tcp->send(1, Bytes{1}), ErrorKind::Network, closed);
  expect_error(ch.tcp->check_open(), ErrorKind::Network, closed);
  expect_error(ch.tcp->try_receive_reply(id), ErrorKind::Network, closed);
}

// A request and its reply go through at once while another thread, at realtime priority when the
// system allows it, waits in its receive steps for a reply that does not come.
TEST(Tcp, ARequestAndItsReplyDoNotWaitBehindABlockedReceive) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  const std::uint32_t blocked = ch.tcp->send(1, {}).value();
  peer.read_message();
  Background<Result<Bytes>> waiting(*ch.tcp, [&tcp = *ch.tcp, blocked] {
    sched_param p{};
    p.sched_priority = 10;
    (void)pthread_setschedparam(pthread_self(), SCHED_FIFO, &p);
    // The 3000ms timeout is far above the 500ms bound below, so a request that had to wait behind
    // this receive would fail that bound.
    return tcp.receive_reply(blocked, net::ReplyWait{.timeout = 3000ms});
  });
  std::this_thread::sleep_for(50ms);  // the waiter is in its receive steps
  const auto start = std::chrono::steady_clock::now();
  const std::uint32_t stop = ch.tcp->send(2, {}).value();
  EXPECT_EQ(peer.read_message().id, stop);
  peer.reply(2, stop, Bytes{2});
  auto reply = ch.tcp->receive_reply(stop, net::ReplyWait{.timeout = 3000ms});
  ASSERT_TRUE(reply) << reply.error().message();
  // Room for a stalled host; queued behind the waiter, both waited for its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 500ms);
  // Answering the blocked id lets the waiter finish instead of hitting its deadline.
  peer.reply(1, blocked, Bytes{1});
  ASSERT_TRUE(waiting.get());
}

// --- UDP ---

TEST(Udp, SendBeforeAnyStateFails) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  // UDP send needs the server address, which is learned from the first state received.
  expect_error(ch.udp->send(Bytes{1, 2}), ErrorKind::Network,
               "libkorvex: UDP send: no state received yet, server address unknown");
}

TEST(Udp, BlockingReceiveTimesOut) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  Bytes buffer(2373);
  const auto start = std::chrono::steady_clock::now();
  expect_error(ch.udp->receive(buffer), ErrorKind::Network, "libkorvex: UDP receive: Timeout");
  // The 500ms lower bound shows the receive really waited; the UDP timeout given to connect is
  // kTimeout, 1000ms.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 500ms);
}

TEST(Udp, InterruptCheckEndsTheReceive) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  Bytes buffer(2373);
  // The flag is already set, so the receive must stop at once rather than wait for its timeout.
  std::atomic<bool> fire{true};
  net::InterruptScope scope(&flag_check, &fire);
  const auto start = std::chrono::steady_clock::now();
  expect_error(ch.udp->receive(buffer), ErrorKind::Network, "libkorvex: UDP receive: Interrupted");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 200ms);
}

TEST(Udp, DatagramsFromAnotherHostAreNeitherReceivedNorAnswered) {
  LoopbackPeer peer;  // the arm's host is 127.0.0.1
  auto ch = open_channels(peer);
  UdpPeer forger("127.0.0.2");
  UdpPeer arm;
  Bytes buffer(2373);

  for (int i = 0; i < 3; ++i) forger.send_to(ch.udp_port, Bytes{6, 6, 6});
  std::this_thread::sleep_for(20ms);
  auto nothing = ch.udp->try_receive(buffer);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());
  // Forged datagrams also do not set the address replies go to, so sending still has no address.
  expect_error(ch.udp->send(Bytes{1}), ErrorKind::Network,
               "libkorvex: UDP send: no state received yet, server address unknown");

  // A blocking receive waits through a forged datagram for the arm's.
  std::thread sender([&] {
    // The forged datagram before the arm's must be skipped by the receive; the one after it must
    // not become the reply address.
    forger.send_to(ch.udp_port, Bytes{6});
    std::this_thread::sleep_for(30ms);
    arm.send_to(ch.udp_port, Bytes{1, 2});
    forger.send_to(ch.udp_port, Bytes{6});
  });
  auto n = ch.udp->receive(buffer);
  sender.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{1, 2}));

  // Commands go to the arm, not to the last forger.
  ASSERT_TRUE(ch.udp->send(Bytes{9}));
  EXPECT_EQ(arm.receive(), Bytes{9});

  // With nothing but forged datagrams, the receive times out as for silence.
  std::atomic<bool> stop{false};
  std::thread flood([&] {
    // 400 rounds of 5ms come to about 2 s, longer than the 1 s UDP timeout, and stop ends the loop
    // early once the receive returns.
    for (int i = 0; i < 400 && !stop; ++i) {  // bounded: at most 2 s
      forger.send_to(ch.udp_port, Bytes{6});
      std::this_thread::sleep_for(5ms);
    }
  });
  const auto start = std::chrono::steady_clock::now();
  expect_error(ch.udp->receive(buffer), ErrorKind::Network, "libkorvex: UDP receive: Timeout");
  stop = true;
  flood.join();
  const auto took = std::chrono::steady_clock::now() - start;
  // Forged datagrams do not restart the timeout: the receive ends about 1 s after it began, as it
  // would in silence.
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 1500ms);
}

// The state socket listens only on the address the command connection runs from, and once the first
// state is in, only to the port it came from: a process on the same host is no sender of states.
TEST(Udp, OnlyTheSenderOfTheFirstStateIsHeard) {
  LoopbackPeer peer;  // the connection runs from 127.0.0.1
  auto ch = open_channels(peer);
  UdpPeer arm, neighbour;
  Bytes buffer(2373);
  // Waits 20ms for anything in flight, then polls once; true only if the poll succeeded and found
  // nothing.
  const auto nothing_waiting = [&] {
    std::this_thread::sleep_for(20ms);
    auto r = ch.udp->try_receive(buffer);
    return r && !r->has_value();
  };

  arm.send_to(ch.udp_port, Bytes{7}, "127.0.0.5");  // another loopback address: not ours
  EXPECT_TRUE(nothing_waiting());

  arm.send_to(ch.udp_port, Bytes{1});
  ASSERT_EQ(ch.udp->receive(buffer).value_or(0), 1u);
  // From here on only the arm's source port is accepted; the neighbour on the same host is
  // ignored.
  ASSERT_TRUE(ch.udp->accept_only_sender());

  neighbour.send_to(ch.udp_port, Bytes{6, 6});
  EXPECT_TRUE(nothing_waiting());
  std::thread sender([&] {
    neighbour.send_to(ch.udp_port, Bytes{6, 6});
    std::this_thread::sleep_for(30ms);
    arm.send_to(ch.udp_port, Bytes{2, 2, 2});
  });
  auto n = ch.udp->receive(buffer);
  sender.join();
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 3u);
  ASSERT_TRUE(ch.udp->send(Bytes{9}));
  EXPECT_EQ(arm.receive(), Bytes{9});
}

TEST(Udp, RepliesToTheSenderOfTheLastState) {
  LoopbackPeer peer;
  auto ch = open_channels(peer);
  UdpPeer arm;
  Bytes buffer(2373);

  // Polling before any datagram gives a successful empty result, not an error.
  auto nothing = ch.udp->try_receive(buffer);
  ASSERT_TRUE(nothing) << nothing.error().message();
  EXPECT_FALSE(nothing->has_value());

  arm.send_to(ch.udp_port, Bytes{1, 2, 3});
  auto n = ch.udp->receive(buffer);
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(*n)), (Bytes{1, 2, 3}));

  arm.send_to(ch.udp_port, Bytes{4});
  std::optional<std::size_t> polled;
  // try_receive does not block, so it is repeated every 1ms until the datagram arrives or
  // kPeerTimeout passes.
  for (auto deadline = std::chrono::steady_clock::now() + kPeerTimeout;
       !polled && std::chrono::steady_clock::now() < deadline; std::this_thread::sleep_for(1ms)) {
    auto r = ch.udp->try_receive(buffer);
    ASSERT_TRUE(r) << r.error().message();
    polled = *r;
  }
  ASSERT_EQ(polled, std::optional<std::size_t>(1));
  EXPECT_EQ(buffer[0], 4);

  // The reply goes to the arm, the sender of the last state received.
  ASSERT_TRUE(ch.udp->send(Bytes{9, 8}));
  EXPECT_EQ(arm.receive(), (Bytes{9, 8}));
}

}  // namespace
}  // namespace korvex
