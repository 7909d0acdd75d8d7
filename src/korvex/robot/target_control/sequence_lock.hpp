#pragma once
// A sequence lock over N values: readers never block, writers serialise on a mutex.
#include <array>
#include <atomic>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>

namespace korvex {

//! The counter is even while the values are stable and odd while a writer stores them; 0 means never
//! written. A reader retries a bounded number of times and otherwise reports the values torn, so the
//! control thread never waits for a writer. Every access is a sequentially consistent atomic.
template <class T, std::size_t N>
class SequenceLock {
  static_assert(std::atomic<T>::is_always_lock_free);

 public:
  using Values = std::array<T, N>;

  struct Snapshot {
    std::uint64_t sequence = 0;  //!< even; 0 when never written
    Values values{};
  };

  SequenceLock() {
    for (auto& v : values_) v.store(T{});
  }
  SequenceLock(const SequenceLock&) = delete;
  SequenceLock& operator=(const SequenceLock&) = delete;

  //! Serialises writers; a writer that checks something before it writes holds it throughout.
  [[nodiscard]] std::unique_lock<std::mutex> lock_writers() { return std::unique_lock(writer_); }

  void write(const Values& values) {
    const auto held = lock_writers();
    write(values, held);
  }
  //! `held` comes from lock_writers().
  void write(const Values& values, [[maybe_unused]] const std::unique_lock<std::mutex>& held) {
    assert(held.mutex() == &writer_ && held.owns_lock());
    publish_unserialised(values);
  }

  //! For the one writer that must never wait (a control thread publishing before any other writer
  //! proceeds): the same stores without the writers' mutex.
  void publish_unserialised(const Values& values) {
    sequence_.fetch_add(1);
    for (std::size_t i = 0; i < N; ++i) values_[i].store(values[i]);
    sequence_.fetch_add(1);
  }

  std::uint64_t sequence() const { return sequence_.load(); }

  //! A consistent snapshot within `attempts` tries; none (torn) while writers kept the values busy.
  std::optional<Snapshot> read(int attempts) const {
    Snapshot out;
    for (int n = 0; n < attempts; ++n) {
      const std::uint64_t before = sequence_.load();
      if (before % 2 != 0) continue;
      for (std::size_t i = 0; i < N; ++i) out.values[i] = values_[i].load();
      if (sequence_.load() == before) {
        out.sequence = before;
        return out;
      }
    }
    return std::nullopt;
  }

 private:
  std::atomic<std::uint64_t> sequence_{0};
  std::array<std::atomic<T>, N> values_;
  std::mutex writer_;
};

}  // namespace korvex
