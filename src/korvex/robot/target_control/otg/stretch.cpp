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
  PairMask open;  // lanes whose result the bisection still has to find
  bool track;     // a lane may end its step in phase 1
};

// The profile for factor·vc still reaches the target and lasts at least the duration.
[[gnu::always_inline]] inline PairMask acceptable(const StretchPair& s, Pair factor) {
  const Pair vc = factor * s.vc;
  const Shape<Pair> sh = shape_of(s.axis, vc);
  const Pair shortfall = s.axis.target - sh.end;
  return (s.vc * shortfall >= splat<Pair>(0)) & (duration_of(sh, cruise_of(vc, shortfall)) >= s.duration);
}

// A step of dt ends within phase 1 when that lasts at least dt. Phase 1 is fixed once e is the same
// at both ends of the bracket and h is at the limit there: e, h and so t1 are monotonic in the
// factor. The rest of the profile then adds only zeros, which change no bit of a nonzero state.
struct FirstPhase {
  std::array<bool, 2> usable{};  // per direction (rise, fall): t1 >= dt, and no zero in the state after it
  std::array<double, 2> t1{};
  double e = 0;  // the direction once fixed
};

FirstPhase first_phase(const AxisTerms<double>& x, double dt) {
  return {{x.rise_t1 >= dt, x.fall_t1 >= dt}, {x.rise_t1, x.fall_t1}};
}

// Phase 1 in direction e for dt leaves no zero in the state.
bool nonzero_after(const AxisTerms<double>& x, double e, double t1, double dt) {
  double p = x.p0, v = x.v0, a = x.a0;
  lanes::advance(p, v, a, e * x.J, std::min(t1, dt));
  return p != 0 && v != 0 && a != 0;
}

// The bisection looks at the bracket's ends now and then; a look costs about a tenth of a step.
constexpr int kLookEvery = 4;

void stretch(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration, const double* dt) {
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
  std::array<FirstPhase, kMaxAxes> first;
  const std::size_t pair_count = (count + 1) / 2;
  if (dt)
    for (std::size_t k = 0; k < count; ++k) first[k] = first_phase(terms[slowed[k]], *dt);
  // Even the slowest cruise may not last long enough; such a profile stays as it is.
  std::array<bool, kMaxAxes> stretches{};
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t a = slowed[2 * p], b = slowed[std::min(2 * p + 1, count - 1)];
    StretchPair& s = pairs[p];
    s.axis = pair_of(terms[a], terms[b]);
    s.vc = Pair{profiles[a].cruise_velocity, profiles[b].cruise_velocity};
    s.duration = splat<Pair>(duration);
    s.lo = splat<Pair>(kSlowestCruiseFactor);
    s.hi = splat<Pair>(1);
    const PairMask ok = acceptable(s, s.lo);
    stretches[2 * p] = ok[0] != 0;
    if (2 * p + 1 < count) stretches[2 * p + 1] = ok[1] != 0;
    s.open = ok & PairMask{-1, 2 * p + 1 < count ? -1 : 0};
    s.track = false;
    for (std::size_t l = 0; l < 2 && dt; ++l)
      s.track |= s.open[l] && (first[2 * p + l].usable[0] || first[2 * p + l].usable[1]);
  }
  auto look = [&](StretchPair& s, std::size_t p) {
    const Peak<Pair> at_lo = peak_of(s.axis, s.lo * s.vc), at_hi = peak_of(s.axis, s.hi * s.vc);
    const PairMask fixed = (at_lo.e == at_hi.e) & (at_lo.h == s.axis.limit) & (at_hi.h == s.axis.limit);
    bool hope = false;
    for (std::size_t l = 0; l < 2; ++l) {
      FirstPhase& f = first[2 * p + l];
      if (!s.open[l]) continue;
      // With e the same at both ends, it stays so: only that direction's phase 1 can end the step,
      // and h below the limit at both ends stays below it.
      const std::size_t dir = at_lo.e[l] > 0 ? 0 : 1;
      if (fixed[l] && f.usable[dir]) {
        if (nonzero_after(terms[slowed[2 * p + l]], at_lo.e[l], f.t1[dir], *dt)) {
          s.open[l] = 0, f.e = at_lo.e[l];
          continue;
        }
        f.usable[dir] = false;
      }
      if (at_lo.e[l] != at_hi.e[l]) hope |= f.usable[0] || f.usable[1];
      else hope |= f.usable[dir] && (at_lo.h[l] == s.axis.limit[l] || at_hi.h[l] == s.axis.limit[l]);
    }
    s.track = hope;
  };
  std::array<std::size_t, (kMaxAxes + 1) / 2> active;
  std::size_t active_count = 0;
  bool tracking = false;
  for (std::size_t p = 0; p < pair_count; ++p) {
    if (any(pairs[p].open)) active[active_count++] = p;
    tracking |= pairs[p].track;
  }
  for (int n = 0; n < kStretchBisections && active_count > 0; ++n) {
    if (tracking && n % kLookEvery == 0) {
      tracking = false;
      std::size_t kept = 0;
      for (std::size_t k = 0; k < active_count; ++k) {
        StretchPair& s = pairs[active[k]];
        if (s.track) look(s, active[k]);
        tracking |= s.track;
        if (any(s.open)) active[kept++] = active[k];
      }
      active_count = kept;
    }
    for (std::size_t k = 0; k < active_count; ++k) {
      StretchPair& s = pairs[active[k]];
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
    if (first[k].e != 0) {
      // Only phase 1 is run by this step; the cruise keeps the profile longer than the step.
      OtgProfile& pr = profiles[i];
      pr.phases = {};
      pr.phases[0] = {first[k].e * terms[i].J, first[k].t1[first[k].e > 0 ? 0 : 1]};
      pr.phases[3].duration = duration;
      continue;
    }
    finals[final_count] = {&terms[i], pairs[k / 2].lo[k % 2] * profiles[i].cruise_velocity};
    owner[final_count++] = i;
  }
  std::array<Shape<double>, kMaxAxes> shapes;
  shapes_of(std::span(finals.data(), final_count), shapes);
  for (std::size_t k = 0; k < final_count; ++k)
    profiles[owner[k]] = profile_from(terms[owner[k]], finals[k].vc, shapes[k]);
}

}  // namespace

void stretch_all(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration) {
  stretch(axes, profiles, duration, nullptr);
}

void stretch_for_step(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration, double dt) {
  stretch(axes, profiles, duration, &dt);
}

OtgProfile stretch_profile(const OtgAxis& x, const OtgProfile& profile, double duration) {
  OtgProfile p = profile;
  stretch_all(std::span(&x, 1), std::span(&p, 1), duration);
  return p;
}

}  // namespace korvex::otg
