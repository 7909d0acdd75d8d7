#pragma once
// A robot state as one row of 69 numbers (for logs and learning): the layout and the packing share one
// table, so the names and slices the Python layer shows always match the values it packs.
#include <array>
#include <cstddef>
#include <span>
#include <string_view>

#include "korvex/wire/robot/state.hpp"

namespace korvex {

//! One named slice [start, stop) of the flat row.
struct FlatField {
  std::string_view name;
  std::size_t start;
  std::size_t stop;
};

inline constexpr std::size_t kFlatLen = 69;

//! The 13 slices in row order: joint vectors as they are, each pose as its position and its quaternion
//! (x, y, z, w) with w >= 0, and the time in seconds last.
extern const std::array<FlatField, 13> kFlatLayout;

//! Writes `state` into `out` slice by slice; allocates nothing.
void pack_flat(const RobotState& state, std::span<double, kFlatLen> out);

//! The state's millisecond counter in seconds.
inline double time_seconds(const RobotState& state) { return static_cast<double>(state.time) * 0.001; }

}  // namespace korvex
