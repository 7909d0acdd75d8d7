// The velocity-limit reader, and the limits it yields at a configuration taken from the input.
#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>

#include "korvex/model/velocity_limits.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::array<double, 7> q{};
  const std::size_t head = std::min(size, sizeof q);
  std::memcpy(q.data(), data, head);
  const std::string_view text(reinterpret_cast<const char*>(data + head), size - head);
  if (auto limits = korvex::read_joint_velocity_limits(text)) {
    (void)limits->upper_at(q);
    (void)limits->lower_at(q);
  }
  return 0;
}
