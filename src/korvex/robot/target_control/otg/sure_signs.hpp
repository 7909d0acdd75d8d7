#pragma once
// Where the bisection on a fixed branch can know the sign of the shortfall without building the
// profile. `fixed_end` is a fixed sequence of IEEE operations on the cruise velocity vc; the same
// sequence in exact arithmetic is a continuous piecewise quadratic Q(vc). Two facts then decide a
// midpoint m for certain:
//  - rounding: |fixed_end(m) - Q(m)| <= E over the bracket, with E a generous multiple of the
//    standard bound (unit roundoff times the same expression in absolute values);
//  - monotonicity: Q' has one sign where neither phase 2 nor phase 6 is cut to zero, the stretch
//    [from, to] of the bracket where Q' is affine, checked at its ends.
// So if the shortfall computed at a point `left` exceeds 2E in magnitude with the sign Q's direction
// gives it there, every m in [from, left] has that sign in floating point too; likewise every m in
// [right, to]. Only midpoints between the two, or where t2 or t6 is cut at zero, need the profile.
// Nothing here decides a sign it cannot prove; where a proof fails the bracket keeps no shortcut.
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "korvex/robot/target_control/otg/profile_math.hpp"

namespace korvex::otg::detail {

// The claim to check with two ends built by `fixed_end`: m in [from, left] has sign `sign_left` and m
// in [right, to] the opposite, if the shortfalls at left and right exceed `margin` with those signs.
struct SureSigns {
  double from, left, right, to, sign_left, margin;
  bool valid = false;
};

// A relative bound far above the rounding of the few dozen operations of `fixed_end` (n·2⁻⁵³ with n
// in the tens), and an absolute one above what underflow can add.
inline constexpr double kRoundingBound = 1e-12;
inline constexpr double kUnderflowBound = 1e-290;
// How clearly a derivative term must be off zero for its sign to count as known.
inline constexpr double kSlopeMargin = 1e-9;

inline SureSigns sure_signs(const AxisTerms<double>& x, const FixedBranch<double>& f, double lo, double hi) {
  SureSigns out{};
  const double e = f.e, s = f.s, R = x.ramp, A = x.A;
  if (!(e != 0 && lo < hi && A > 0)) return out;
  // t2(vc) = max(0, (e·(vc - v0) - peak_offset)/A), t6(vc) = max(0, (|vc| - stop_offset)/A).
  // Within an ulp or two of the profile's own t2 and t6, far inside the margins they are used with.
  const double per_A = 1 / A;
  auto t2_of = [&](double vc) { return std::max((e * (vc - x.v0) - x.peak_offset) * per_A, 0.0); };
  auto t6_of = [&](double vc) { return std::max((std::fabs(vc) - x.stop_offset) * per_A, 0.0); };
  const double vmax = std::max(std::fabs(lo), std::fabs(hi));
  const double grow = 1.01;
  // Bounds of |t2|, |t6| in either arithmetic and scales of their rounding.
  const double T2 = grow * (2 * (vmax + std::fabs(x.v0)) + std::fabs(x.peak_offset)) * per_A;
  const double T6 = grow * (vmax + std::fabs(x.stop_offset)) * per_A;
  const double v1 = std::fabs(f.v1), a1 = std::fabs(f.a1), a5 = std::fabs(f.a5);
  const double v5 = v1 + a1 * T2 + std::fabs(f.d3) + std::fabs(f.d5);
  const double magnitude = std::fabs(f.p1) + v1 * T2 + a1 * T2 * T2 / 2 + (v1 + a1 * T2) * R + std::fabs(f.c1) +
                           std::fabs(f.c2) + (v1 + a1 * T2 + std::fabs(f.d3)) * R + std::fabs(f.c3) +
                           2 * std::fabs(f.cubic) + v5 * T6 + a5 * T6 * T6 / 2 + (v5 + a5 * T6) * R +
                           std::fabs(f.c7);
  const double d2_scale = v1 + a1 * (T2 + 3 * R + T6);  // bounds |dQ/dt2|
  const double d6_scale = v5 + a5 * (T6 + R);           // bounds |dQ/dt6|
  const double E = grow * kRoundingBound * (magnitude + T2 * d2_scale + T6 * d6_scale) + kUnderflowBound;
  if (!std::isfinite(E) || !std::isfinite(x.target)) return out;

  // Q = C0 + L2·t2 + L6·t6 + a1/2·t2² + a1·t2·t6 + a5/2·t6²; dQ/dt2 = L2 + a1·(t2 + t6) and
  // dQ/dt6 = L6 + a1·t2 + a5·t6. Where neither t2 nor t6 is cut at 0, t2 rises with e·vc and t6
  // with -s·vc, both as vc/A, so Q' = (e·dQ/dt2 - s·dQ/dt6)/A is affine in vc there.
  const double L2 = f.v1 + 3 * f.a1 * R;
  const double L6 = f.v1 + f.d3 + f.d5 + f.a5 * R;
  // That stretch within the bracket: past the points where t2 and t6 start, with room for rounding.
  const double pad = 1e-9 * (vmax + std::fabs(x.v0) + std::fabs(x.peak_offset) + std::fabs(x.stop_offset));
  const double t2_start = x.v0 + e * x.peak_offset, t6_start = -s * x.stop_offset;
  double from = lo, to = hi;
  for (const auto& [start, up] : {std::pair{t2_start, e}, std::pair{t6_start, -s}}) {
    if (up > 0) {
      from = std::max(from, start + pad);
    } else {
      to = std::min(to, start - pad);
    }
  }
  if (!(from < to)) return out;
  const double t2_err = 4 * kRoundingBound * T2, t6_err = 4 * kRoundingBound * T6;
  double direction = 0;  // of Q along vc on [from, to]
  for (const double vc : {from, to}) {
    const double t2 = t2_of(vc), t6 = t6_of(vc);
    if (!(t2 > t2_err && t6 > t6_err)) return out;  // a cut inside after all
    const double slope = e * (L2 + f.a1 * (t2 + t6)) - s * (L6 + f.a1 * t2 + f.a5 * t6);
    const double sign = slope > kSlopeMargin * (d2_scale + d6_scale) ? 1.0
                        : slope < -kSlopeMargin * (d2_scale + d6_scale) ? -1.0
                                                                         : 0.0;
    if (sign == 0 || (direction != 0 && sign != direction)) return out;
    direction = sign;
  }
  out.from = from, out.to = to;

  // Q's root from the uncut quadratic, only to place left and right.
  const double a2 = e * per_A, b2 = -(e * x.v0 + x.peak_offset) * per_A;
  const double a6 = -s * per_A, b6 = -x.stop_offset * per_A;
  const double C0 = f.p1 + f.v1 * R + f.c1 + f.c2 + (f.v1 + f.d3) * R + f.c3 + (f.v1 + f.d3 + f.d5) * R + f.c7;
  const double q2 = f.a1 / 2 * a2 * a2 + f.a1 * a2 * a6 + f.a5 / 2 * a6 * a6;
  const double q1 = L2 * a2 + L6 * a6 + f.a1 * b2 * a2 + f.a1 * (a2 * b6 + b2 * a6) + f.a5 * b6 * a6;
  const double q0 = C0 + L2 * b2 + L6 * b6 + f.a1 / 2 * b2 * b2 + f.a1 * b2 * b6 + f.a5 / 2 * b6 * b6 - x.target;
  double root;
  const double linear = -q0 / q1;
  if (std::fabs(q2) * (hi - lo) <= 1e-12 * std::fabs(q1)) {
    root = linear;
  } else {
    const double disc = q1 * q1 - 4 * q2 * q0;
    if (!(disc >= 0)) return out;
    const double q = -(q1 + std::copysign(std::sqrt(disc), q1)) / 2;
    const double r1 = q / q2, r2 = q0 / q;
    const double centre = (lo + hi) / 2;
    root = std::fabs(r1 - centre) < std::fabs(r2 - centre) ? r1 : r2;
  }
  const double slope = std::fabs(2 * q2 * root + q1);
  if (!std::isfinite(root) || !(slope > 0)) return out;
  const double width = 4 * E / slope + 4 * std::numeric_limits<double>::epsilon() * (std::fabs(root) + vmax);
  out.left = std::clamp(root - width, from, to);
  out.right = std::clamp(root + width, from, to);
  // Rising Q: the shortfall falls, positive on the left.
  out.sign_left = direction;
  out.margin = 2 * E * grow;
  out.valid = std::isfinite(out.left) && std::isfinite(out.right);
  return out;
}

}  // namespace korvex::otg::detail
