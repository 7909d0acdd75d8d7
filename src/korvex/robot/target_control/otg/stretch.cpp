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
  bool track;     // a lane may still find its step fixed before the bisection ends
  bool twin = false;  // both lanes hold the open one
};

// Lane `from` in both lanes; the other lane's result must no longer be needed.
void twin(StretchPair& s, std::size_t from) {
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto fields = fields_of(s.axis);
    ((std::get<I>(fields) = splat<Pair>(std::get<I>(fields)[from])), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields_of(s.axis))>>{});
  for (Pair* x : {&s.vc, &s.duration, &s.lo, &s.hi}) *x = splat<Pair>((*x)[from]);
  s.twin = true;
}

// The profile for factor·vc still reaches the target and lasts at least the duration.
[[gnu::always_inline]] inline PairMask acceptable(const StretchPair& s, Pair factor) {
  const Pair vc = factor * s.vc;
  const Shape<Pair> sh = shape_of(s.axis, vc);
  const Pair shortfall = s.axis.target - sh.end;
  return (s.vc * shortfall >= splat<Pair>(0)) & (duration_of(sh, cruise_of(vc, shortfall)) >= s.duration);
}

// Two steps at once: the second midpoint is that of the lower or the upper half, and building both
// beside the first leaves the processor three profiles to build side by side instead of one after
// another. With one lane open, the other lane's result is no longer needed and it takes the open
// one's place: one profile then serves either half.
[[gnu::always_inline]] inline void step_twice(StretchPair& s) {
  if (!s.twin && (s.open[0] != 0) != (s.open[1] != 0)) twin(s, s.open[0] != 0 ? 0 : 1);
  const Pair mid = (s.lo + s.hi) / 2;
  const Pair below = (s.lo + mid) / 2, above = (mid + s.hi) / 2;
  const PairMask ok = acceptable(s, mid);
  PairMask ok_below, ok_above;
  if (s.twin) {
    const PairMask halves = acceptable(s, Pair{below[0], above[0]});
    ok_below = PairMask{halves[0], halves[0]}, ok_above = PairMask{halves[1], halves[1]};
  } else {
    ok_below = acceptable(s, below), ok_above = acceptable(s, above);
  }
  s.lo = pick(ok, mid, s.lo);
  s.hi = pick(ok, s.hi, mid);
  const Pair next = (s.lo + s.hi) / 2;  // `above` after an acceptance, `below` after a refusal
  const PairMask ok_next = (ok & ok_above) | (~ok & ok_below);
  s.lo = pick(ok_next, next, s.lo);
  s.hi = pick(ok_next, s.hi, next);
}

// The step's own phases. Once e is the same at both ends of the bracket and h is at the limit
// there, phase 1 is the same for every factor left (e and h are monotonic in it), and so is phase 2
// as far as a step runs into it if t2 (monotonic too) covers the rest of the step at both ends; with
// h anywhere, a t1 that covers the step at both ends (monotonic too) leaves it phase 1 alone. A
// step that ends within them no longer depends on the factor: the later phases add only zeros, which
// change no bit of a nonzero state.
struct StepPhases {
  std::array<bool, 2> usable{true, true};  // per direction (rise, fall): not yet found to meet a zero
  double e = 0;     // the direction, once the step is fixed
  double t1 = 0;    // phase 1
  double left = 0;  // what phase 2 runs of the step, or 0
};

// Phases 1 (t1) and 2 (`left`, when not 0) in direction e leave no zero in the state.
[[gnu::always_inline]] inline bool nonzero_after(const AxisTerms<double>& x, double e, double t1, double left,
                                                 double dt) {
  double p = x.p0, v = x.v0, a = x.a0;
  lanes::advance(p, v, a, e * x.J, std::min(t1, dt));
  if (left != 0) lanes::advance(p, v, a, 0.0, left);
  return p != 0 && v != 0 && a != 0;
}

// Above this, factor·vc (factor >= 1e-9) is a normal number, never zero: e keeps its sign.
constexpr double kSmallestTrackedCruise = 1e-290;


// `terms` holds those of every axis whose profile has a cruise velocity.
KORVEX_OTG_WIDE_CLONES void stretch(std::span<const AxisTerms<double>> terms, std::span<OtgProfile> profiles,
                                    double duration, const double* dt) {
  std::array<std::size_t, kMaxAxes> slowed;
  std::size_t count = 0;
  for (std::size_t i = 0; i < profiles.size(); ++i) {
    if (profiles[i].cruise_velocity == 0 || !(duration > profiles[i].duration())) continue;
    slowed[count++] = i;
  }
  if (count == 0) return;
  std::array<StretchPair, (kMaxAxes + 1) / 2> pairs;
  std::array<StepPhases, kMaxAxes> fixed_step{};
  const std::size_t pair_count = (count + 1) / 2;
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
    s.track = dt && any(s.open);
  }
  auto look = [&](StretchPair& s, std::size_t p) {
    const Peak<Pair> at_lo = peak_of(s.axis, s.lo * s.vc), at_hi = peak_of(s.axis, s.hi * s.vc);
    const PairMask peaked_lo = at_lo.peaked, peaked_hi = at_hi.peaked;
    // t2 where the peak is at the limit, as the profile computes it
    const Pair t2_lo = max0((at_lo.g - s.axis.peak_offset) / s.axis.A);
    const Pair t2_hi = max0((at_hi.g - s.axis.peak_offset) / s.axis.A);
    // t1 as the profile computes it, wherever the peak may be
    auto t1_at = [&](const Peak<Pair>& at) {
      const Pair h = min_of(root(max0(s.axis.J * at.g + s.axis.half_a0_squared)), s.axis.A);
      return max0((h - at.e * s.axis.a0) / s.axis.J);
    };
    Pair t1_lo{}, t1_hi{};
    bool have_t1 = false;
    bool hope = false;
    for (std::size_t l = 0; l < 2; ++l) {
      if (!s.open[l]) continue;
      // A cruise so slow that a factor could round it to zero keeps its whole bisection.
      if (!(std::fabs(s.vc[l]) >= kSmallestTrackedCruise)) continue;
      // Different directions at the ends may still become one; the same direction stays.
      if (at_lo.e[l] != at_hi.e[l]) {
        hope = true;
        continue;
      }
      StepPhases& f = fixed_step[2 * p + l];
      const AxisTerms<double>& x = terms[slowed[2 * p + l]];
      const double e = at_lo.e[l];
      const std::size_t dir = e > 0 ? 0 : 1;
      if (!f.usable[dir]) continue;
      const double t1 = e > 0 ? x.rise_t1 : x.fall_t1;
      const double left = *dt - std::min(t1, *dt);
      const bool covered = left == 0 || (t2_lo[l] >= left && t2_hi[l] >= left);
      if (peaked_lo[l] && peaked_hi[l] && covered) {
        if (nonzero_after(x, e, t1, left, *dt)) {
          f.e = e, f.t1 = t1, f.left = left;
          s.open[l] = 0;
          continue;
        }
        f.usable[dir] = false;
        continue;
      }
      // h below the limit at both ends stays below it; t2 short of the step at both ends stays so.
      hope |= (peaked_lo[l] || peaked_hi[l]) && (left == 0 || t2_lo[l] >= left || t2_hi[l] >= left);
      // Below the limit h still rises with the factor, and t1 with it: a phase 1 that outlasts the
      // step at both ends does so for every factor left, and the step runs it alone.
      if (peaked_lo[l] && peaked_hi[l]) continue;
      if (!have_t1) t1_lo = t1_at(at_lo), t1_hi = t1_at(at_hi), have_t1 = true;
      if (t1_lo[l] >= *dt && t1_hi[l] >= *dt) {
        if (nonzero_after(x, e, t1_lo[l], 0, *dt)) {
          f.e = e, f.t1 = t1_lo[l], f.left = 0;
          s.open[l] = 0;
          continue;
        }
        f.usable[dir] = false;
        continue;
      }
      hope |= t1_lo[l] >= *dt || t1_hi[l] >= *dt;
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
  for (int n = 0; n < kStretchBisections && active_count > 0;) {
    // A look at the bracket's ends before every step: it costs less than the steps it saves.
    if (tracking) {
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
    // A pair with one lane open, or a lone pair, takes two steps at once (see `step_twice`).
    bool twice = true;
    for (std::size_t k = 0; k < active_count; ++k) {
      const StretchPair& s = pairs[active[k]];
      twice = twice && (active_count == 1 || s.twin || (s.open[0] != 0) != (s.open[1] != 0));
    }
    if (twice && n + 2 <= kStretchBisections) {
      for (std::size_t k = 0; k < active_count; ++k) step_twice(pairs[active[k]]);
      n += 2;
      continue;
    }
    for (std::size_t k = 0; k < active_count; ++k) {
      StretchPair& s = pairs[active[k]];
      const Pair mid = (s.lo + s.hi) / 2;
      const PairMask ok = acceptable(s, mid);
      s.lo = pick(ok, mid, s.lo);
      s.hi = pick(ok, s.hi, mid);
    }
    ++n;
  }
  std::array<Query, kMaxAxes> finals;
  std::array<std::size_t, kMaxAxes> owner;
  std::size_t final_count = 0;
  for (std::size_t k = 0; k < count; ++k) {
    if (!stretches[k]) continue;
    const std::size_t i = slowed[k];
    const StepPhases& f = fixed_step[k];
    if (f.e != 0) {
      // Only phases 1 and 2 as far as this step runs them; the cruise keeps the profile longer.
      OtgProfile& pr = profiles[i];
      pr.phases = {};
      pr.phases[0] = {f.e * terms[i].J, f.t1};
      pr.phases[1].duration = f.left;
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

static std::array<AxisTerms<double>, kMaxAxes> terms_of_all(std::span<const OtgAxis> axes) {
  std::array<AxisTerms<double>, kMaxAxes> terms;
  for (std::size_t i = 0; i < axes.size(); ++i) terms[i] = terms_of(axes[i]);
  return terms;
}

void stretch_all(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration) {
  stretch(terms_of_all(axes), profiles, duration, nullptr);
}

void stretch_for_step(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles, double duration, double dt) {
  stretch(terms_of_all(axes), profiles, duration, &dt);
}

void stretch_for_step(std::span<const AxisTerms<double>> terms, std::span<OtgProfile> profiles, double duration,
                      double dt) {
  stretch(terms, profiles, duration, &dt);
}

OtgProfile stretch_profile(const OtgAxis& x, const OtgProfile& profile, double duration) {
  OtgProfile p = profile;
  stretch_all(std::span(&x, 1), std::span(&p, 1), duration);
  return p;
}

}  // namespace korvex::otg
