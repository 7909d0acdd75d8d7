/*
 * Packs a RobotState into a fixed row of doubles through one table of slices, each a name, a
 * length and a writer function. The start and stop offsets are computed from that table at compile
 * time, and the static_assert ties their end to kFlatLen, so adding or resizing a slice without
 * changing kFlatLen fails to compile.
 */
#include "korvex/wire/robot/flat.hpp"

#include <Eigen/Core>
#include <algorithm>

#include "korvex/model/rotation.hpp"

namespace korvex {
namespace {

using Writer = void (*)(const RobotState&, double*);

struct Slice {
  std::string_view name;
  std::size_t size;
  Writer write;
};

template <std::size_t N, std::array<double, N> RobotState::*field>
void values(const RobotState& s, double* out) {
  std::copy_n((s.*field).data(), N, out);
}

template <Pose RobotState::*field>
void position(const RobotState& s, double* out) {
  // Poses are stored column-major, so elements 12-14 are the translation column.
  std::copy_n((s.*field).data() + 12, 3, out);
}

template <Pose RobotState::*field>
void quaternion(const RobotState& s, double* out) {
  // Eigen maps column-major by default, so the top-left 3x3 block is the rotation part.
  const Eigen::Map<const Eigen::Matrix4d> T((s.*field).data());
  const Eigen::Vector4d q = model::quaternion_of(T.topLeftCorner<3, 3>());
  std::copy_n(q.data(), 4, out);
}

void seconds(const RobotState& s, double* out) { *out = time_seconds(s); }

using S = RobotState;
constexpr std::array<Slice, 13> kSlices = {{
    {"q", 7, &values<7, &S::q>},
    {"dq", 7, &values<7, &S::dq>},
    {"tau_J", 7, &values<7, &S::tau_J>},
    {"tau_ext_hat_filtered", 7, &values<7, &S::tau_ext_hat_filtered>},
    {"O_T_EE_position", 3, &position<&S::O_T_EE>},
    {"O_T_EE_quaternion", 4, &quaternion<&S::O_T_EE>},
    {"O_F_ext_hat_K", 6, &values<6, &S::O_F_ext_hat_K>},
    {"q_d", 7, &values<7, &S::q_d>},
    {"O_T_EE_c_position", 3, &position<&S::O_T_EE_c>},
    {"O_T_EE_c_quaternion", 4, &quaternion<&S::O_T_EE_c>},
    {"joint_contact", 7, &values<7, &S::joint_contact>},
    {"cartesian_contact", 6, &values<6, &S::cartesian_contact>},
    {"time", 1, &seconds},
}};

constexpr std::array<FlatField, 13> layout() {
  std::array<FlatField, 13> out{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kSlices.size(); ++i) {
    // Offsets accumulate: q is [0, 7), dq is [7, 14), and time, the last slice, ends at 69.
    out[i] = {kSlices[i].name, at, at + kSlices[i].size};
    at += kSlices[i].size;
  }
  return out;
}

constexpr std::array<FlatField, 13> kLayout = layout();
static_assert(kLayout.back().stop == kFlatLen);

}  // namespace

const std::array<FlatField, 13> kFlatLayout = kLayout;

// Each writer fills only its own [start, stop) slice of out.
void pack_flat(const RobotState& state, std::span<double, kFlatLen> out) {
  for (std::size_t i = 0; i < kSlices.size(); ++i) kSlices[i].write(state, out.data() + kLayout[i].start);
}

}  // namespace korvex
