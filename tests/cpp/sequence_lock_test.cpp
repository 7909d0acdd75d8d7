#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "korvex/robot/target_control/sequence_lock.hpp"

namespace korvex {
namespace {

TEST(SequenceLock, EachWriteAddsTwoAndAReadReturnsTheLastValues) {
  SequenceLock<double, 7> lock;
  const auto never = lock.read(1);
  ASSERT_TRUE(never.has_value());
  EXPECT_EQ(never->sequence, 0u);  // never written
  EXPECT_EQ(never->values, (std::array<double, 7>{}));

  lock.write({1, 2, 3, 4, 5, 6, 7});
  {
    const auto held = lock.lock_writers();
    lock.write({-1, -2, -3, -4, -5, -6, -7}, held);
  }
  EXPECT_EQ(lock.sequence(), 4u);
  const auto read = lock.read(1);
  ASSERT_TRUE(read.has_value());
  EXPECT_EQ(read->sequence, 4u);
  EXPECT_EQ(read->values, (std::array<double, 7>{-1, -2, -3, -4, -5, -6, -7}));
}

// Two writers, each filling the whole block with its own numbers, and one reader with a bounded
// number of tries: a read is either reported torn or is one complete write, never a mix.
TEST(SequenceLock, ConcurrentReadsAreCompleteWritesOrTorn) {
  SequenceLock<double, 25> lock;
  lock.write({});
  std::atomic<bool> stop{false};
  auto writer = [&](double sign) {
    std::array<double, 25> w{};
    for (double generation = 1; !stop.load(); ++generation) {
      w.fill(sign * generation);
      lock.write(w);
      // Back to back, writes leave an idle machine's reader no gap at all: post as a caller does.
      std::this_thread::sleep_for(std::chrono::microseconds(1));
    }
  };
  std::thread positive(writer, 1.0), negative(writer, -1.0);
  int stable = 0;
  std::uint64_t last_sequence = 0;
  for (int n = 0; n < 2000000 && stable < 20000; ++n) {
    const auto read = lock.read(3);
    if (!read) continue;
    ++stable;
    ASSERT_EQ(read->sequence % 2, 0u);
    ASSERT_GE(read->sequence, last_sequence);
    last_sequence = read->sequence;
    for (double x : read->values) ASSERT_EQ(x, read->values[0]) << "read " << n;
  }
  stop = true;
  positive.join();
  negative.join();
  EXPECT_GT(stable, 0);
}

}  // namespace
}  // namespace korvex
