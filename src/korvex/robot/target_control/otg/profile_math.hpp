#pragma once
// The profile of one axis for a chosen cruise velocity, in one lane or two. Internal to the
// generator: the search and the stretch evaluate it hundreds of times per cycle.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstddef>
#include <limits>
#include <span>
#include <tuple>
#include <type_traits>
#include <utility>

#include "korvex/robot/target_control/otg/lanes.hpp"
#include "korvex/robot/target_control/otg/profile.hpp"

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
  T limit;       // A, or NaN (matching no peak) for a limit that is not positive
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
  return std::tie(x.p0, x.v0, x.a0, x.target, x.J, x.A, x.limit, x.twice_J, x.settle, x.a0_squared,
                  x.half_a0_squared, x.ramp, x.ramp_squared, x.ramp_cubic, x.ramp_square, x.ramp_linear,
                  x.peak_offset, x.stop_offset, x.rise_t1, x.rise_p, x.rise_v, x.rise_a, x.fall_t1, x.fall_p,
                  x.fall_v, x.fall_a);
}

inline AxisTerms<double> terms_of(const OtgAxis& x) {
  AxisTerms<double> c;
  c.p0 = x.position;
  c.v0 = x.velocity;
  c.a0 = x.acceleration;
  c.target = x.target;
  c.J = x.max_jerk;
  c.A = x.max_acceleration;
  c.limit = c.A > 0 ? c.A : std::numeric_limits<double>::quiet_NaN();
  c.twice_J = 2 * c.J;
  c.settle = c.a0 * std::fabs(c.a0) / c.twice_J;
  c.a0_squared = c.a0 * c.a0;
  c.half_a0_squared = c.a0_squared / 2;
  c.ramp = c.A / c.J;
  c.ramp_squared = c.ramp * c.ramp;
  c.ramp_cubic = c.J * c.ramp_squared * c.ramp / 6;
  c.ramp_square = c.J * c.ramp_squared / 2;
  c.ramp_linear = c.J * c.ramp;
  c.peak_offset = (2 * c.A * c.A - c.a0_squared) / c.twice_J;
  c.stop_offset = c.A * c.A / c.J;
  for (const double e : {1.0, -1.0}) {
    const double t1 = lanes::max0((c.A - e * c.a0) / c.J);
    double p = c.p0, v = c.v0, a = c.a0;
    lanes::advance(p, v, a, e * c.J, t1);
    (e > 0 ? std::tie(c.rise_t1, c.rise_p, c.rise_v, c.rise_a) : std::tie(c.fall_t1, c.fall_p, c.fall_v, c.fall_a)) =
        std::tie(t1, p, v, a);
  }
  return c;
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

// Direction e, velocity change g = e·(vc - v0) and peak acceleration h of phases 1-3.
template <class T>
struct Peak {
  T e, g, h;
};

template <class T>
[[gnu::always_inline]] inline Peak<T> peak_of(const AxisTerms<T>& x, T vc) {
  using namespace lanes;
  // e is the direction still needed after bringing a0 to zero at full jerk.
  const T delta = vc - x.v0;
  const T e = sign_of(delta - x.settle);
  const T g = e * delta;
  return {e, g, min_of(root(max0(x.J * g + x.half_a0_squared)), x.A)};
}

template <class T>
[[gnu::always_inline]] inline Shape<T> shape_of(const AxisTerms<T>& x, T vc) {
  using namespace lanes;
  const T zero = splat<T>(0);
  Shape<T> sh;
  // v0 -> vc.
  const Peak<T> peak = peak_of(x, vc);
  sh.e = peak.e;
  const T f = sh.e * x.a0;
  const T g = peak.g;
  const T h = peak.h;
  // vc -> 0 from zero acceleration.
  sh.s = sign_of(-vc);
  const T speed = magnitude(vc);
  const T w = min_of(root(max0(x.J * speed)), x.A);
  T p, v, a;
  if (all(h == x.limit)) {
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
  if (all(w == x.limit)) {
    sh.t5 = tau = x.ramp;
    tau2 = x.ramp_squared;
    sh.t6 = max0((speed - x.stop_offset) / x.A);
    cubic = sh.s * x.ramp_cubic, square = sh.s * x.ramp_square, linear = sh.s * x.ramp_linear;
  } else {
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

inline OtgProfile profile_from(const AxisTerms<double>& x, double vc, const Shape<double>& sh) {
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
    const double tau = std::min(ph.duration, left);
    lanes::advance(p, v, a, ph.jerk, tau);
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
void shapes_of(std::span<const Query> queries, std::array<Shape<double>, Capacity>& out) {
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
