#include "korvex/robot/target_control/otg/stretch.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "korvex/robot/target_control/otg/profile_math.hpp"

namespace korvex::otg {

using namespace lanes;
using namespace detail;

namespace {

// Slowing the cruise of a profile by a factor in [lo, hi], two axes at a time.
struct StretchPair {
  AxisTerms<Pair> axis;
  Pair vc, duration, lo, hi;
};

// The profile for factor·vc still reaches the target and lasts at least the duration.
[[gnu::always_inline]] inline PairMask acceptable(const StretchPair& s, Pair factor) {
  const Pair vc = factor * s.vc;
  const Shape<Pair> sh = shape_of(s.axis, vc);
  const Pair shortfall = s.axis.target - sh.end;
  return (s.vc * shortfall >= splat<Pair>(0)) & (duration_of(sh, cruise_of(vc, shortfall)) >= s.duration);
}

}  // namespace

void stretch_all(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration) {
  std::array<AxisTerms<double>, kMaxAxes> terms;
  std::array<std::size_t, kMaxAxes> slowed;
  std::size_t count = 0;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    if (profiles[i].cruise_velocity == 0 || !(duration > profiles[i].duration())) continue;
    terms[i] = terms_of(axes[i]);
    slowed[count++] = i;
  }
  if (count == 0) return;
  std::array<StretchPair, (kMaxAxes + 1) / 2> pairs;
  const std::size_t pair_count = (count + 1) / 2;
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t a = slowed[2 * p], b = slowed[std::min(2 * p + 1, count - 1)];
    pairs[p] = {pair_of(terms[a], terms[b]), Pair{profiles[a].cruise_velocity, profiles[b].cruise_velocity},
                splat<Pair>(duration), splat<Pair>(kSlowestCruiseFactor), splat<Pair>(1)};
  }
  // Even the slowest cruise may not last long enough; such a profile stays as it is.
  std::array<bool, kMaxAxes> stretches{};
  for (std::size_t p = 0; p < pair_count; ++p) {
    const PairMask ok = acceptable(pairs[p], pairs[p].lo);
    stretches[2 * p] = ok[0] != 0;
    if (2 * p + 1 < count) stretches[2 * p + 1] = ok[1] != 0;
  }
  for (int n = 0; n < kStretchBisections; ++n) {
    for (std::size_t p = 0; p < pair_count; ++p) {
      StretchPair& s = pairs[p];
      const Pair mid = (s.lo + s.hi) / 2;
      const PairMask ok = acceptable(s, mid);
      s.lo = pick(ok, mid, s.lo);
      s.hi = pick(ok, s.hi, mid);
    }
  }
  std::array<Query, kMaxAxes> finals;
  std::array<std::size_t, kMaxAxes> owner;
  std::size_t final_count = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!stretches[k]) continue;
    const std::size_t i = slowed[k];
    const double vc = profiles[i].cruise_velocity;
    finals[final_count] = {&terms[i], pairs[k / 2].lo[k % 2] * vc};
    owner[final_count++] = i;
  }
  std::array<Shape<double>, kMaxAxes> shapes;
  shapes_of(std::span(finals.data(), final_count), shapes);
  for (std::size_t k = 0; k < final_count; ++k)
    profiles[owner[k]] = profile_from(terms[owner[k]], finals[k].vc, shapes[k]);
}

OtgProfile stretch_profile(const OtgAxis& x, const OtgProfile& profile, double duration) {
  OtgProfile p = profile;
  stretch_all(std::span(&x, 1), std::span(&p, 1), duration);
  return p;
}

}  // namespace korvex::otg
