#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "sim/motion_recorder.hpp"

namespace korvex::sim {
namespace {

RecordedCycle cycle(std::uint64_t id) {
  RecordedCycle c;
  c.state.time = id;
  c.command.message_id = id - 1;
  c.state_sent = c.command_received = true;
  return c;
}

std::vector<std::uint64_t> take_ids(MotionRecorder& r, std::size_t limit) {
  std::vector<std::uint64_t> ids;
  r.take(limit, [&](const RecordedCycle& c) { ids.push_back(c.state.time); });
  return ids;
}

// Rings smaller and larger than a reading chunk, filled below, at and beyond their capacity, read whole or
// in parts: what is read is always the newest cycles, oldest first, and every cycle is either read or
// counted as overwritten.
TEST(MotionRecorder, KeepsTheNewestCyclesInOrder) {
  struct Case {
    std::size_t capacity, written, first_take;
  };
  for (const Case& c : {Case{10, 3, 100}, Case{10, 10, 4}, Case{10, 25, 7}, Case{300, 1000, 256}, Case{300, 299, 1},
                        Case{1, 5, 100}}) {
    SCOPED_TRACE(testing::Message() << "capacity " << c.capacity << ", written " << c.written);
    MotionRecorder r(c.capacity);
    for (std::uint64_t id = 1; id <= c.written; ++id) r.record(cycle(id));
    const std::size_t held = std::min(c.capacity, c.written);
    EXPECT_EQ(r.pending(), held);
    EXPECT_EQ(r.overwritten(), c.written - held);
    auto ids = take_ids(r, c.first_take);
    const auto rest = take_ids(r, SIZE_MAX);
    ids.insert(ids.end(), rest.begin(), rest.end());
    ASSERT_EQ(ids.size(), held);
    for (std::size_t i = 0; i < held; ++i) EXPECT_EQ(ids[i], c.written - held + 1 + i);
    EXPECT_EQ(r.pending(), 0u);
    EXPECT_EQ(r.overwritten(), c.written - held);
  }
}

TEST(MotionRecorder, CyclesRecordedAfterATakeWaitForTheNext) {
  MotionRecorder r(4);
  for (std::uint64_t id = 1; id <= 3; ++id) r.record(cycle(id));
  EXPECT_EQ(take_ids(r, 2), (std::vector<std::uint64_t>{1, 2}));
  for (std::uint64_t id = 4; id <= 8; ++id) r.record(cycle(id));
  // 3 and 4 were overwritten by 7 and 8 before anyone read them.
  EXPECT_EQ(take_ids(r, SIZE_MAX), (std::vector<std::uint64_t>{5, 6, 7, 8}));
  EXPECT_EQ(r.overwritten(), 2u);
}

}  // namespace
}  // namespace korvex::sim
