#pragma once
// The profile of one axis for a chosen cruise velocity, in one lane or two. Internal to the
// generator: the search and the stretch evaluate it hundreds of times per cycle.
#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstdint>
#include <cstddef>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "korvex/robot/target_control/otg/lanes.hpp"
#include "korvex/robot/target_control/otg/profile.hpp"
#include "korvex/robot/target_control/otg/search.hpp"

namespace korvex::otg::detail {

using lanes::Pair;
using lanes::PairMask;

//! Axes of the largest generator (seven joints).
inline constexpr std::size_t kMaxAxes = 7;

// What a profile needs of its axis, with the terms that do not depend on the cruise velocity.
// A ramp between zero and the acceleration limit lasts A/J whatever the cruise velocity; with the
// peak at the limit, phase 1 depends only on its direction. Jerk terms of ±J differ only in sign.
template <class T>
struct AxisTerms {
  T p0, v0, a0, target, J, A;
  T peaked;      // a radicand r with sqrt(r) >= A, so that min(sqrt(r'), A) = A for every r' >= r; or NaN
  T twice_J;     // 2J
  T settle;      // a0|a0|/(2J): velocity gained while the acceleration returns to zero
  T a0_squared;  // f² (f = ±a0)
  T half_a0_squared;
  T ramp, ramp_squared, ramp_cubic, ramp_square, ramp_linear;  // A/J; J·τ³/6, J·τ²/2, J·τ of it
  T peak_offset;  // (2A² - f²)/(2J)
  T stop_offset;  // A²/J
  T rise_t1, rise_p, rise_v, rise_a;  // phase 1 and the state after it, upwards (e = +1)
  T fall_t1, fall_p, fall_v, fall_a;  // the same downwards
};

template <class X>
auto fields_of(X& x) {
  return std::tie(x.p0, x.v0, x.a0, x.target, x.J, x.A, x.peaked, x.twice_J, x.settle, x.a0_squared,
                  x.half_a0_squared, x.ramp, x.ramp_squared, x.ramp_cubic, x.ramp_square, x.ramp_linear,
                  x.peak_offset, x.stop_offset, x.rise_t1, x.rise_p, x.rise_v, x.rise_a, x.fall_t1, x.fall_p,
                  x.fall_v, x.fall_a);
}

// The least radicand whose root reaches the positive limit A. The root is monotonic, so every
// radicand from there on peaks at A and one comparison replaces the root; a bound that came out a
// little high would only send a peaked radicand the long way, which computes the same.
inline double peaked_radicand(double A) {
  if (!(A > 0 && std::isfinite(A))) return std::numeric_limits<double>::quiet_NaN();
  // Positive doubles are ordered as their bit patterns: one up or down is the neighbour.
  auto step = [](double r, int by) { return std::bit_cast<double>(std::bit_cast<std::uint64_t>(r) + by); };
  double r = A * A;  // within an ulp or so of the least one
  while (std::sqrt(r) < A) r = step(r, 1);
  while (r > 0 && std::sqrt(step(r, -1)) >= A) r = step(r, -1);
  return r;
}

inline LimitTerms limit_terms(double A, double J) {
  LimitTerms l;
  l.peaked = peaked_radicand(A);
  const Pair by_J = Pair{A, A * A} / lanes::splat<Pair>(J);
  l.ramp = by_J[0], l.stop_offset = by_J[1];
  return l;
}

[[gnu::always_inline]] inline AxisTerms<double> terms_of(const OtgAxis& x, const LimitTerms& l) {
  AxisTerms<double> c;
  c.p0 = x.position;
  c.v0 = x.velocity;
  c.a0 = x.acceleration;
  c.target = x.target;
  c.J = x.max_jerk;
  c.A = x.max_acceleration;
  c.peaked = l.peaked;
  c.twice_J = 2 * c.J;
  c.a0_squared = c.a0 * c.a0;
  c.half_a0_squared = c.a0_squared / 2;
  // Divisions two at a time, each lane the scalar expression.
  const Pair by_twice_J = Pair{c.a0 * std::fabs(c.a0), 2 * c.A * c.A - c.a0_squared} / lanes::splat<Pair>(c.twice_J);
  c.settle = by_twice_J[0], c.peak_offset = by_twice_J[1];
  c.ramp = l.ramp, c.stop_offset = l.stop_offset;
  c.ramp_squared = c.ramp * c.ramp;
  c.ramp_cubic = c.J * c.ramp_squared * c.ramp / 6;
  c.ramp_square = c.J * c.ramp_squared / 2;
  c.ramp_linear = c.J * c.ramp;
  // Phase 1 at the limit in either direction, e = +1 and e = -1 side by side.
  const Pair e{1.0, -1.0};
  const Pair t1 = lanes::max0((lanes::splat<Pair>(c.A) - e * c.a0) / c.J);
  Pair p = lanes::splat<Pair>(c.p0), v = lanes::splat<Pair>(c.v0), a = lanes::splat<Pair>(c.a0);
  lanes::advance(p, v, a, e * c.J, t1);
  c.rise_t1 = t1[0], c.rise_p = p[0], c.rise_v = v[0], c.rise_a = a[0];
  c.fall_t1 = t1[1], c.fall_p = p[1], c.fall_v = v[1], c.fall_a = a[1];
  return c;
}

[[gnu::always_inline]] inline AxisTerms<double> terms_of(const OtgAxis& x) {
  return terms_of(x, limit_terms(x.max_acceleration, x.max_jerk));
}

inline AxisTerms<Pair> pair_of(const AxisTerms<double>& a, const AxisTerms<double>& b) {
  AxisTerms<Pair> c;
  [&]<std::size_t... I>(std::index_sequence<I...>) {
    auto out = fields_of(c);
    const auto left = fields_of(a), right = fields_of(b);
    ((std::get<I>(out) = Pair{std::get<I>(left), std::get<I>(right)}), ...);
  }(std::make_index_sequence<std::tuple_size_v<decltype(fields_of(c))>>{});
  return c;
}

// Phases 1-3 and 5-7 for cruise velocity vc and the position where they end.
template <class T>
struct Shape {
  T e, s;
  T t1, t2, t3, t5, t6;  // t7 = t5
  T end;
};

// Direction e, velocity change g = e·(vc - v0) of phases 1-3, and whether their peak acceleration
// h = min(√max(J·g + f²/2, 0), A) is at the limit, told by the radicand alone.
template <class T>
struct Peak {
  T e, g;
  decltype(T{} < T{}) peaked;
};

template <class T>
[[gnu::always_inline]] inline Peak<T> peak_of(const AxisTerms<T>& x, T vc) {
  using namespace lanes;
  // e is the direction still needed after bringing a0 to zero at full jerk.
  const T delta = vc - x.v0;
  const T e = sign_of(delta - x.settle);
  const T g = e * delta;
  return {e, g, max0(x.J * g + x.half_a0_squared) >= x.peaked};
}

template <class T>
[[gnu::always_inline]] inline Shape<T> shape_of(const AxisTerms<T>& x, T vc) {
  using namespace lanes;
  const T zero = splat<T>(0);
  Shape<T> sh;
  // v0 -> vc.
  const T delta = vc - x.v0;
  sh.e = sign_of(delta - x.settle);
  const T f = sh.e * x.a0;
  const T g = sh.e * delta;
  const T peak_radicand = max0(x.J * g + x.half_a0_squared);
  // vc -> 0 from zero acceleration.
  sh.s = sign_of(-vc);
  const T speed = magnitude(vc);
  const T stop_radicand = max0(x.J * speed);
  T p, v, a;
  if (all(peak_radicand >= x.peaked)) {
    const auto rise = sh.e > zero;
    sh.t1 = pick(rise, x.rise_t1, x.fall_t1);
    p = pick(rise, x.rise_p, x.fall_p);
    v = pick(rise, x.rise_v, x.fall_v);
    a = pick(rise, x.rise_a, x.fall_a);
    sh.t2 = max0((g - x.peak_offset) / x.A);
    sh.t3 = x.ramp;
    coast(p, v, a, sh.t2);
    const T back = -sh.e;
    p += v * x.ramp + a * x.ramp_squared / 2 + back * x.ramp_cubic;
    v += a * x.ramp + back * x.ramp_square;
    a += back * x.ramp_linear;
  } else {
    const T h = min_of(root(peak_radicand), x.A);
    sh.t1 = max0((h - f) / x.J);
    sh.t2 = pick(h > zero, max0((g - (splat<T>(2) * h * h - x.a0_squared) / x.twice_J) / h), zero);
    sh.t3 = h / x.J;
    p = x.p0, v = x.v0, a = x.a0;
    const T up = sh.e * x.J;
    advance(p, v, a, up, sh.t1);
    coast(p, v, a, sh.t2);
    advance(p, v, a, -up, sh.t3);
  }
  // Phases 5 and 7 last equally long with opposite jerks: their jerk terms differ only in sign.
  T tau, tau2, cubic, square, linear;
  if (all(stop_radicand >= x.peaked)) {
    sh.t5 = tau = x.ramp;
    tau2 = x.ramp_squared;
    sh.t6 = max0((speed - x.stop_offset) / x.A);
    cubic = sh.s * x.ramp_cubic, square = sh.s * x.ramp_square, linear = sh.s * x.ramp_linear;
  } else {
    const T w = min_of(root(stop_radicand), x.A);
    sh.t5 = tau = w / x.J;
    tau2 = tau * tau;
    sh.t6 = pick(w > zero, max0((speed - w * w / x.J) / w), zero);
    const T down = sh.s * x.J;
    cubic = down * tau2 * tau / 6, square = down * tau2 / 2, linear = down * tau;
  }
  p += v * tau + a * tau2 / 2 + cubic;
  v += a * tau + square;
  a += linear;
  coast(p, v, a, sh.t6);
  p += v * tau + a * tau2 / 2 + -cubic;
  sh.end = p;
  return sh;
}

// The end position along a stretch of cruise velocities where e and s stay the same and both peaks
// stay at the limit (as they do between the outer breakpoints). Phase 1 then is the same for every
// cruise velocity and, the acceleration it leaves being nonzero, a coast adds only a zero to it:
// every term of the acceleration is fixed and only the velocity and position terms remain.
template <class T>
struct FixedBranch {
  T e, s;  // the branch; a lane with e = 0 never takes it
  T p1, v1, a1;
  T c1, c2, d3;  // phase 3: (a1·R²)/2, -e·J·R³/6 and a1·R - e·J·R²/2 (R = A/J)
  T c3, cubic, d5, a5;  // phase 5 from a3 = a1 - e·J·R: (a3·R²)/2, s·J·R³/6, a3·R + s·J·R²/2, a3 + s·J·R
  T c7;  // phase 7: (a5·R²)/2
};

// The branch for e and s; none (e = 0) where an acceleration that must stay nonzero is zero.
inline FixedBranch<double> fixed_branch(const AxisTerms<double>& x, double e, double s) {
  FixedBranch<double> f;
  f.e = e, f.s = s;
  const bool rise = e > 0;
  f.p1 = rise ? x.rise_p : x.fall_p, f.v1 = rise ? x.rise_v : x.fall_v, f.a1 = rise ? x.rise_a : x.fall_a;
  const double back = -e;
  f.c1 = f.a1 * x.ramp_squared / 2;
  f.c2 = back * x.ramp_cubic;
  f.d3 = f.a1 * x.ramp + back * x.ramp_square;
  const double a3 = f.a1 + back * x.ramp_linear;
  f.c3 = a3 * x.ramp_squared / 2;
  f.cubic = s * x.ramp_cubic;
  f.d5 = a3 * x.ramp + s * x.ramp_square;
  f.a5 = a3 + s * x.ramp_linear;
  f.c7 = f.a5 * x.ramp_squared / 2;
  if (f.a1 == 0 || f.a5 == 0) f.e = 0;
  return f;
}

inline FixedBranch<Pair> pair_of(const FixedBranch<double>& a, const FixedBranch<double>& b) {
  auto both = [&](double FixedBranch<double>::*m) { return Pair{a.*m, b.*m}; };
  using F = FixedBranch<double>;
  return {both(&F::e),  both(&F::s),  both(&F::p1), both(&F::v1), both(&F::a1),    both(&F::c1), both(&F::c2),
          both(&F::d3), both(&F::c3), both(&F::cubic), both(&F::d5), both(&F::a5), both(&F::c7)};
}

// The branch of cruise velocity vc: its e and s, and whether both peaks are at the limit.
template <class T>
struct Branch {
  T e, s;
  decltype(T{} < T{}) peaked;
};

template <class T>
[[gnu::always_inline]] inline Branch<T> branch_of(const AxisTerms<T>& x, T vc) {
  using namespace lanes;
  const T delta = vc - x.v0;
  const T e = sign_of(delta - x.settle);
  using Mask = decltype(T{} < T{});
  return {e, sign_of(-vc), Mask((max0(x.J * (e * delta) + x.half_a0_squared) >= x.peaked) &
                                (max0(x.J * magnitude(vc)) >= x.peaked))};
}

// shape_of(x, vc).end for a cruise velocity vc on the fixed branch `f`: the same operations on the
// terms that vary.
// The terms may be one lane's while vc holds several cruise velocities of that lane.
template <class X, class T>
[[gnu::always_inline]] inline T fixed_end(const AxisTerms<X>& x, const FixedBranch<X>& f, T vc) {
  using namespace lanes;
  const T zero = splat<T>(0);
  const T t2 = max0((f.e * (vc - x.v0) - x.peak_offset) / x.A);
  const T t2_squared = t2 * t2;
  T p = f.p1 + (f.v1 * t2 + f.a1 * t2_squared / 2 + zero * t2_squared * t2);
  T v = f.v1 + (f.a1 * t2 + zero * t2_squared / 2);
  p += v * x.ramp + f.c1 + f.c2;
  v += f.d3;
  p += v * x.ramp + f.c3 + f.cubic;
  v += f.d5;
  const T t6 = max0((magnitude(vc) - x.stop_offset) / x.A);
  const T t6_squared = t6 * t6;
  p += v * t6 + f.a5 * t6_squared / 2 + zero * t6_squared * t6;
  v += f.a5 * t6 + zero * t6_squared / 2;
  return p + (v * x.ramp + f.c7 + -f.cubic);
}

template <class T>
[[gnu::always_inline]] inline T cruise_of(T vc, T shortfall) {
  using namespace lanes;
  const auto cruising = (vc != splat<T>(0)) & (magnitude(shortfall) >= splat<T>(kCruiseShortfall));
  return pick(cruising, max0(shortfall / vc), splat<T>(0));
}

template <class T>
[[gnu::always_inline]] inline T duration_of(const Shape<T>& sh, T cruise) {
  T t = lanes::splat<T>(0);
  for (T d : {sh.t1, sh.t2, sh.t3, cruise, sh.t5, sh.t6, sh.t5}) t += d;
  return t;
}

template <class T>
Shape<double> lane(const Shape<T>& sh, int i) {
  if constexpr (std::is_same_v<T, double>) {
    return sh;
  } else {
    return {sh.e[i], sh.s[i], sh.t1[i], sh.t2[i], sh.t3[i], sh.t5[i], sh.t6[i], sh.end[i]};
  }
}

[[gnu::always_inline]] inline OtgProfile profile_from(const AxisTerms<double>& x, double vc, const Shape<double>& sh) {
  OtgProfile pr;
  pr.cruise_velocity = vc;
  pr.shortfall = x.target - sh.end;
  const double J = x.J;
  pr.phases = {{{sh.e * J, sh.t1},
                {0, sh.t2},
                {-sh.e * J, sh.t3},
                {0, cruise_of(vc, pr.shortfall)},
                {sh.s * J, sh.t5},
                {0, sh.t6},
                {-sh.s * J, sh.t5}}};
  return pr;
}

// One step of dt along a profile; the axis lands on its target when the profile ends within it.
inline double evaluate(OtgAxis& x, const OtgProfile& profile, double dt) {
  if (!(std::isfinite(dt) && dt > 0)) return x.position;
  if (dt >= profile.duration()) {
    x.position = x.target;
    x.velocity = 0;
    x.acceleration = 0;
    return x.position;
  }
  double p = x.position, v = x.velocity, a = x.acceleration;
  double left = dt;
  for (const OtgPhase& ph : profile.phases) {
    // The phases after the step only add zeros, which change no nonzero value.
    if (left == 0 && p != 0 && v != 0 && a != 0) break;
    const double tau = std::min(ph.duration, left);
    const double tau2 = tau * tau;
    const double cubic = ph.jerk * tau2 * tau;
    // lanes::advance, where a zero jerk's cubic term is a zero that the division by 6 would keep
    p += v * tau + a * tau2 / 2 + (ph.jerk == 0 ? cubic : cubic / 6);
    v += a * tau + ph.jerk * tau2 / 2;
    a += ph.jerk * tau;
    left -= tau;
  }
  x.position = p;
  x.velocity = std::clamp(v, -x.max_velocity, x.max_velocity);
  x.acceleration = std::clamp(a, -x.max_acceleration, x.max_acceleration);
  return x.position;
}

// A shape wanted for the axis with the given terms and the cruise velocity vc.
struct Query {
  const AxisTerms<double>* axis;
  double vc;
};

// Shapes of all queries, two at a time.
template <std::size_t Capacity>
[[gnu::always_inline]] inline void shapes_of(std::span<const Query> queries, std::array<Shape<double>, Capacity>& out) {
  std::size_t i = 0;
  for (; i + 1 < queries.size(); i += 2) {
    const Query& a = queries[i];
    const Query& b = queries[i + 1];
    const Shape<Pair> sh = shape_of(pair_of(*a.axis, *b.axis), Pair{a.vc, b.vc});
    out[i] = lane(sh, 0);
    out[i + 1] = lane(sh, 1);
  }
  if (i < queries.size()) out[i] = shape_of(*queries[i].axis, queries[i].vc);
}

}  // namespace korvex::otg::detail
