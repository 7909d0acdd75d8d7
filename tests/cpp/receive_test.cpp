/*
 * Tests receive_newest_state against a scripted arm on loopback: a Link opens the library's TCP
 * and UDP channels with net::connect, a UdpPeer plays the arm's state stream, and a
 * StateBookkeeping holds the last accepted message id and modes. state() builds datagrams from
 * per-version sizes and field offsets; each carries its id and a marker in q[0], so the decoded
 * result shows which datagram won. Every parameterised test runs for versions 5 and 10. Together
 * they require that the newest waiting state newer than the last accepted one wins and older ones
 * are dropped, that timeouts shut the command channel while wrong sizes do not, that other senders
 * are ignored and that the call allocates nothing.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>
#include <thread>

#include "korvex/network/connect.hpp"
#include "korvex/robot/receive.hpp"
#include "korvex/wire/bytes.hpp"
#include "support/loopback_peer.hpp"
#include "support/allocations.hpp"

namespace korvex {
namespace {

using namespace std::chrono_literals;
using net::Bytes;

// Byte layout of one state datagram per wire version: the total size and the positions of q[0] and
// the three mode bytes.
struct Offsets {
  std::size_t size, q, mg, ctrl, mode;
};
Offsets offsets(std::uint16_t version) {
  // Version 5 takes the first layout; every other version takes the second.
  return version == 5 ? Offsets{2373, 1184, 2280, 2281, 2364} : Offsets{1377, 596, 1288, 1289, 1372};
}

// A state whose q[0] is `marker`, so that the decoded record shows which datagram it came from.
Bytes state(std::uint16_t version, std::uint64_t id, double marker, std::uint8_t mg = 1, std::uint8_t ctrl = 0,
            std::uint8_t mode = 2) {
  const Offsets o = offsets(version);
  Bytes d(o.size, 0);
  // The message id goes at the start; the tests read it back as state.time.
  wire::put_u64(d.data(), id);
  // Version 5 carries q as doubles, the others as floats; markers such as 9.5 are exact in float,
  // so == comparisons hold for both.
  if (version == 5) {
    wire::put_f64(d.data() + o.q, marker);
  } else {
    wire::put_f32(d.data() + o.q, marker);
  }
  d[o.mg] = mg;
  d[o.ctrl] = ctrl;
  d[o.mode] = mode;
  return d;
}

// The library's two channels connected to a scripted arm on loopback.
struct Link {
  explicit Link(std::uint16_t v, std::chrono::milliseconds udp_timeout = 1000ms) : version(v) {
    auto c = net::connect(arm.address(), 1337, net::HeaderVariant::Long, 1000ms, udp_timeout);
    // A failed connect throws, so the test fails in construction with the library's message.
    if (!c) throw std::runtime_error(c.error().message());
    channels = std::move(*c);
    arm.accept();
  }
  void send(const Bytes& d) { states.send_to(channels.udp_port, d); }
  Result<ReceivedState> receive() { return receive_newest_state(*channels.udp, *channels.tcp, book, version); }
  // Recording an id with default modes makes every id up to it count as already seen.
  void accept_up_to(std::uint64_t id) { book.record(id, {}); }
  std::uint64_t last_id() { return book.last_message_id(); }

  std::uint16_t version;
  testing::LoopbackPeer arm;
  testing::UdpPeer states;
  net::Channels channels;
  StateBookkeeping book;
};

class Receive : public ::testing::TestWithParam<std::uint16_t> {};
INSTANTIATE_TEST_SUITE_P(Versions, Receive, ::testing::Values(5, 10));

TEST_P(Receive, NewestWaitingStateWinsAndOlderOnesAreDropped) {
  Link link(GetParam());
  // 7 and 9 are newer than 5 and 3 is older; a single receive must return 9, record it, and
  // consume all three.
  link.accept_up_to(5);
  link.send(state(GetParam(), 7, 7.5));
  link.send(state(GetParam(), 9, 9.5));
  link.send(state(GetParam(), 3, 3.5));
  auto s = link.receive();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 9u);
  EXPECT_EQ(s->state.q[0], 9.5);
  EXPECT_EQ(link.last_id(), 9u);

  // 7 is gone for good: the next state is the next newer one.
  link.send(state(GetParam(), 8, 8.5));
  link.send(state(GetParam(), 10, 10.5));
  s = link.receive();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 10u);
  EXPECT_EQ(s->state.q[0], 10.5);
}

TEST_P(Receive, BlockingReceiveSkipsOldStates) {
  Link link(GetParam());
  link.accept_up_to(20);
  std::thread sender([&] {
    // 20 equals the last accepted id, so it is not newer; the blocking receive must wait past it
    // and past 4 until 21 arrives.
    link.send(state(GetParam(), 20, 20.5));
    std::this_thread::sleep_for(50ms);
    link.send(state(GetParam(), 4, 4.5));
    link.send(state(GetParam(), 21, 21.5));
  });
  const auto s = link.receive();
  sender.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 21u);
  EXPECT_EQ(s->state.q[0], 21.5);
}

TEST_P(Receive, AReaderBackAfterItsBufferFilledGetsAStateSentSince) {
  // The kernel keeps the oldest datagrams of a full buffer and drops the rest: the newest waiting state
  // is then far behind the arm, and the next one to arrive is the first honest answer.
  Link link(GetParam());
  // Enough to fill the default receive buffer many times over (every datagram takes over 1000 bytes).
  std::uint64_t count = 3000;
  if (std::FILE* f = std::fopen("/proc/sys/net/core/rmem_default", "r")) {
    unsigned long bytes = 0;
    // Each datagram is over 1000 bytes, so rmem_default / 1000 + 100 datagrams overfill the
    // buffer; when the file can't be read the count stays at 3000.
    if (std::fscanf(f, "%lu", &bytes) == 1) count = std::max<std::uint64_t>(count, bytes / 1000 + 100);
    std::fclose(f);
  }
  for (std::uint64_t id = 1; id <= count; ++id) link.send(state(GetParam(), id, 0.5));
  std::thread sender([&] {
    std::this_thread::sleep_for(50ms);
    // Sent after the reader has drained the flood, with an id far past it, so it must be what
    // receive returns.
    link.send(state(GetParam(), count + 2000, 0.25));
  });
  const auto s = link.receive();
  sender.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, count + 2000);
  // Nothing was dropped since: the waiting states count again.
  link.send(state(GetParam(), count + 2001, 0.25));
  link.send(state(GetParam(), count + 2002, 0.25));
  const auto next = link.receive();
  ASSERT_TRUE(next) << next.error().message();
  EXPECT_EQ(next->state.time, count + 2002);
}

TEST_P(Receive, NoNewerStateTimesOutAndShutsTheCommandChannel) {
  // A 200 ms UDP timeout keeps the failing wait short.
  Link link(GetParam(), 200ms);
  link.accept_up_to(9);
  link.send(state(GetParam(), 9, 9.5));
  // 9 equals the accepted id and 2 is older, so neither counts and receive must time out.
  link.send(state(GetParam(), 2, 2.5));
  ASSERT_TRUE(link.channels.tcp->check_open());
  const auto s = link.receive();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().kind(), ErrorKind::Network);
  EXPECT_EQ(s.error().message(), "libkorvex: UDP receive: Timeout");
  // A timeout records nothing.
  EXPECT_EQ(link.last_id(), 9u);
  // The timeout must also have closed the command channel, which was open just before.
  const auto open = link.channels.tcp->check_open();
  ASSERT_FALSE(open);
  EXPECT_EQ(open.error().kind(), ErrorKind::Network);
}

TEST_P(Receive, OnlyOldStatesTimeOutToo) {
  Link link(GetParam());
  link.accept_up_to(50);
  std::atomic<bool> done{false};
  std::thread sender([&] {
    // Keeps sending id 10, below the accepted 50, every 10 ms until receive returns; since none is
    // newer, the 1000 ms timeout still has to fire.
    for (int i = 0; i < 300 && !done; ++i) {  // bounded: at most 3 s of stale states
      link.send(state(GetParam(), 10, 1.0));
      std::this_thread::sleep_for(10ms);
    }
  });
  const auto s = link.receive();
  done = true;
  sender.join();
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error().message(), "libkorvex: UDP receive: Timeout");
  EXPECT_FALSE(link.channels.tcp->check_open());
}

TEST_P(Receive, WrongSizesAreProtocolErrorsThatKeepTheCommandChannel) {
  const std::uint16_t version = GetParam();
  const std::size_t size = offsets(version).size;
  // One byte short, one byte long (never truncated into a valid state), the other version's size.
  for (std::size_t bad : {size - 1, size + 1, version == 5 ? std::size_t{1377} : std::size_t{2373}}) {
    SCOPED_TRACE(bad);
    Link link(version);
    Bytes d = state(version, 12, 1.0);
    // resize either pads a correctly built state with zeros or cuts its last byte.
    d.resize(bad, 0);
    link.send(d);
    const auto s = link.receive();
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().kind(), ErrorKind::Protocol);
    EXPECT_EQ(s.error().message(), "libkorvex: incorrect object size");
    // A rejected size leaves the bookkeeping at 0 and the TCP channel open.
    EXPECT_EQ(link.last_id(), 0u);
    EXPECT_TRUE(link.channels.tcp->check_open());
  }
}

TEST_P(Receive, ForeignDatagramsNeitherFailNorReplaceTheArmsState) {
  const std::uint16_t version = GetParam();
  Link link(version);
  testing::UdpPeer forger("127.0.0.2");
  const Bytes forged = state(version, 1'000'000'000'000, std::nan(""), 0, 0, 4);  // mode Reflex, far ahead
  const Bytes junk(7, 0xEE);
  link.accept_up_to(5);
  forger.send_to(link.channels.udp_port, junk);
  forger.send_to(link.channels.udp_port, forged);
  link.send(state(version, 6, 6.5));
  forger.send_to(link.channels.udp_port, forged);
  // Junk and forged datagrams, before and after the genuine 6, must neither fail the call nor win,
  // even though the forged id is far larger.
  auto s = link.receive();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 6u);
  EXPECT_EQ(s->state.q[0], 6.5);

  // The same holds while blocking: the forged and junk datagrams arrive first, and receive must
  // keep waiting for 7.
  std::thread sender([&] {
    forger.send_to(link.channels.udp_port, forged);
    forger.send_to(link.channels.udp_port, junk);
    std::this_thread::sleep_for(30ms);
    link.send(state(version, 7, 7.5));
  });
  s = link.receive();
  sender.join();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 7u);
  EXPECT_EQ(link.last_id(), 7u);
}

TEST_P(Receive, ModesAreClampedIntoTheBookkeeping) {
  using G = StateGeneratorMode;
  using C = StateControllerMode;
  // Mode bytes past the known values are expected to clamp to Idle, Other and RobotMode::Other;
  // the last two rows fix the mapping of values in range.
  const struct {
    std::uint8_t mg, ctrl, mode;
    MotionModes want;
    RobotMode want_mode;
  } cases[] = {
      {7, 4, 9, {G::Idle, C::Other}, RobotMode::Other},
      {6, 3, 7, {G::Idle, C::Other}, RobotMode::Other},
      {5, 2, 6, {G::None, C::ExternalController}, RobotMode::AutomaticErrorRecovery},
      {4, 1, 2, {G::CartesianVelocity, C::CartesianImpedance}, RobotMode::Move},
  };
  Link link(GetParam());
  std::uint64_t id = 100;
  for (const auto& c : cases) {
    // Each datagram gets a fresh, higher id, so each is newer than the one before.
    link.send(state(GetParam(), ++id, 1.0, c.mg, c.ctrl, c.mode));
    const auto s = link.receive();
    ASSERT_TRUE(s) << s.error().message();
    EXPECT_EQ(s->state.robot_mode, c.want_mode);
    EXPECT_TRUE(s->modes == c.want);
    EXPECT_EQ(link.book.last_message_id(), id);
    EXPECT_TRUE(link.book.last_modes() == c.want);
    EXPECT_EQ(link.book.last_robot_mode(), c.want_mode);
  }
}

TEST(StateBookkeeping, AnOlderStateNeverRewindsTheLastAcceptedOne) {
  // Two receivers at once (read_once beside a motion): the one that got the older state records last.
  StateBookkeeping book;
  // record takes the raw mode bytes {generator, controller, robot}; the later but older record
  // must change neither the id nor the modes.
  book.record(9, {1, 0, 2});
  book.record(7, {0, 3, 1});
  EXPECT_EQ(book.last_message_id(), 9u);
  EXPECT_TRUE(book.last_modes() ==
              (MotionModes{StateGeneratorMode::JointPosition, StateControllerMode::JointImpedance}));
  EXPECT_EQ(book.last_robot_mode(), RobotMode::Move);
}

TEST_P(Receive, AllocatesNothing) {
  Link link(GetParam());
  for (std::uint64_t id = 1; id <= 3; ++id) link.send(state(GetParam(), id, 1.0));
  // allocations() counts heap allocations; receiving the newest of three waiting states must add
  // none.
  const long before = korvex::testing::allocations();
  const auto s = link.receive();
  const long after = korvex::testing::allocations();
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->state.time, 3u);
  EXPECT_EQ(after - before, 0);
}

}  // namespace
}  // namespace korvex
