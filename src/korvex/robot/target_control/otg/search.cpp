#include "korvex/robot/target_control/otg/search.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <limits>

#include "korvex/robot/target_control/otg/profile_math.hpp"
#include "korvex/robot/target_control/otg/sure_signs.hpp"

namespace korvex::otg {

using namespace lanes;
using namespace detail;

namespace {

// Sign changes of the shortfall, bisected two at a time. A job narrows [lo, hi] while it is wider
// than its tolerance; `sign_lo` is the sign (±1) of the shortfall at lo.
struct BisectionPair {
  AxisTerms<Pair> axis;
  Pair lo, hi, tolerance, sign_lo;
  FixedBranch<Pair> branch;
  // Midpoints in [from, left] have the sign sign_left, those in [right, to] the other: they need no
  // profile.
  Pair from, left, right, to, sign_left;
  bool fixed = false;  // both lanes on a fixed branch at both ends of their bracket
  bool sure = false;   // a lane has a known side
  bool twin = false;   // both lanes the same job
  bool done = false;
};

// The fixed branch of [lo, hi] if both ends share one; e = 0 if not. Every midpoint strictly inside
// is then on it: e, s and the radicands are built from vc by monotonic IEEE operations, and a
// midpoint is never -0, the one value that could still flip a sign between two ends that agree.
[[gnu::always_inline]] inline FixedBranch<double> branch_between(const AxisTerms<double>& x, double lo, double hi) {
  const Branch<double> a = branch_of(x, lo), b = branch_of(x, hi);
  if (a.peaked && b.peaked && a.e == b.e && a.s == b.s) return fixed_branch(x, a.e, a.s);
  FixedBranch<double> none{};
  return none;
}

[[gnu::always_inline]] inline Pair end_at(const BisectionPair& b, Pair vc) {
  if (!b.fixed) return shape_of(b.axis, vc).end;
  return fixed_end(b.axis, b.branch, vc);
}

// The lanes that move in a step, to `mid`: those wider than their tolerance whose midpoint is strictly
// inside. A midpoint that is no longer strictly inside ends the job as if the tolerance were met.
[[gnu::always_inline]] inline PairMask moving_lanes(BisectionPair& b, Pair& mid) {
  const Pair infinite = splat<Pair>(std::numeric_limits<double>::infinity());
  const PairMask wide = b.hi - b.lo > b.tolerance;
  mid = (b.lo + b.hi) / 2;
  const PairMask inside = (mid > b.lo) & (mid < b.hi);
  b.tolerance = pick(wide & ~inside, infinite, b.tolerance);
  return wide & inside;
}

// The moving lanes keep the half of their bracket where the shortfall changes sign, given the end
// reached from `mid`; returns where the shortfall at `mid` has the sign it has at lo.
[[gnu::always_inline]] inline PairMask narrow(BisectionPair& b, PairMask move, Pair mid, Pair end) {
  const PairMask same = sign_of(b.axis.target - end) == b.sign_lo;
  b.lo = pick(move & same, mid, b.lo);
  b.hi = pick(move & ~same, mid, b.hi);
  return same;
}

// One step of a pair: false once neither lane can move again.
[[gnu::always_inline]] inline bool bisect(BisectionPair& b) {
  Pair mid;
  const PairMask move = moving_lanes(b, mid);
  if (!any(move)) return false;
  narrow(b, move, mid, end_at(b, mid));
  return true;
}

// The same where a midpoint outside (left, right) has a known sign and builds no profile.
[[gnu::always_inline]] inline bool bisect_sure(BisectionPair& b) {
  Pair mid;
  const PairMask move = moving_lanes(b, mid);
  if (!any(move)) return false;
  const PairMask on_left = (mid <= b.left) & (mid >= b.from);
  const PairMask known = on_left | ((mid >= b.right) & (mid <= b.to));
  Pair sign = pick(on_left, b.sign_left, -b.sign_left);
  if (any(move & ~known)) sign = pick(known, sign, sign_of(b.axis.target - end_at(b, mid)));
  const PairMask same = sign == b.sign_lo;
  b.lo = pick(move & same, mid, b.lo);
  b.hi = pick(move & ~same, mid, b.hi);
  return true;
}

// Two steps of a pair at once. The second midpoint is that of the lower or the upper half; building
// both next to the first instead of waiting for it leaves the processor three profiles to build side
// by side. The steps themselves are the single ones.
[[gnu::always_inline]] inline bool bisect_twice(BisectionPair& b) {
  Pair mid;
  const PairMask move = moving_lanes(b, mid);
  if (!any(move)) return false;
  const Pair below = (b.lo + mid) / 2, above = (mid + b.hi) / 2;
  const Pair end = end_at(b, mid);
  Pair end_below, end_above;
  if (b.twin) {  // one profile for either half
    const Pair ends = end_at(b, Pair{below[0], above[0]});
    end_below = splat<Pair>(ends[0]), end_above = splat<Pair>(ends[1]);
  } else {
    end_below = end_at(b, below), end_above = end_at(b, above);
  }
  const PairMask same = narrow(b, move, mid, end);
  // A lane that did not move has ended: its bracket is too narrow or its midpoint not inside.
  Pair mid2;  // `above` after a move up, `below` after a move down
  const PairMask move2 = moving_lanes(b, mid2);
  narrow(b, move2, mid2, pick(same, end_above, end_below));
  return any(move2);
}

[[gnu::always_inline]] inline void run_bisections(std::span<BisectionPair> pairs) {
  std::size_t running = pairs.size();
  for (int n = 0; n < kMaxBisectionSteps && running > 0;) {
    if (running == 1 && n + 2 <= kMaxBisectionSteps) {
      for (BisectionPair& b : pairs) {
        if (!b.done && !(b.sure ? bisect_sure(b) && bisect_sure(b) : bisect_twice(b))) b.done = true, --running;
      }
      n += 2;
      continue;
    }
    for (BisectionPair& b : pairs) {
      if (!b.done && !(b.sure ? bisect_sure(b) : bisect(b))) b.done = true, --running;
    }
    ++n;
  }
}

}  // namespace

// Up to four bisections per axis, all run together.
void plan_time_optimal(std::span<const OtgAxis> axes, std::span<OtgProfile> profiles) {
  std::array<AxisTerms<double>, kMaxAxes> terms;
  std::array<LimitTerms, kMaxAxes> limits;
  for (std::size_t i = 0; i < axes.size(); ++i) limits[i] = limit_terms(axes[i].max_acceleration, axes[i].max_jerk);
  plan_time_optimal(axes, std::span(limits.data(), axes.size()), profiles, std::span(terms.data(), axes.size()));
}

KORVEX_OTG_WIDE_CLONES void plan_time_optimal(std::span<const OtgAxis> axes, std::span<const LimitTerms> limits,
                                              std::span<OtgProfile> profiles, std::span<AxisTerms<double>> terms) {
  std::array<std::size_t, kMaxAxes> moving;  // axes not at rest on their target
  std::size_t count = 0;
  for (std::size_t i = 0; i < axes.size(); ++i) {
    const OtgAxis& x = axes[i];
    profiles[i] = {};
    if (x.position == x.target && x.velocity == 0 && x.acceleration == 0) continue;
    terms[i] = terms_of(x, limits[i]);
    moving[count++] = i;
  }
  if (count == 0) return;

  // Full speed either way first: one of them usually neither overshoots nor falls short.
  std::array<Query, 2 * kMaxAxes> queries;
  std::array<Shape<double>, 3 * kMaxAxes> shapes;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = moving[k];
    queries[2 * k] = {&terms[i], axes[i].max_velocity};
    queries[2 * k + 1] = {&terms[i], -axes[i].max_velocity};
  }
  shapes_of(std::span(queries.data(), 2 * count), shapes);
  // A profile is built only where it is the answer; the shortfalls decide.
  std::array<std::size_t, kMaxAxes> searched, searched_slot;
  std::array<bool, kMaxAxes> negative_at_top, negative_at_bottom;
  std::size_t searches = 0;
  for (std::size_t k = 0; k < count; ++k) {
    const std::size_t i = moving[k];
    const double V = axes[i].max_velocity;
    const double top = terms[i].target - shapes[2 * k].end;
    if (top >= 0) {
      profiles[i] = profile_from(terms[i], V, shapes[2 * k]);
      continue;
    }
    const double bottom = terms[i].target - shapes[2 * k + 1].end;
    if (bottom <= 0) {
      profiles[i] = profile_from(terms[i], -V, shapes[2 * k + 1]);
      continue;
    }
    negative_at_top[searches] = std::signbit(top);
    negative_at_bottom[searches] = std::signbit(bottom);
    searched_slot[searches] = k;
    searched[searches++] = i;
  }
  if (searches == 0) return;

  // Between consecutive breakpoints the shortfall changes sign at most once.
  std::array<std::array<double, 5>, kMaxAxes> breaks;
  std::array<Query, 3 * kMaxAxes> inner;
  for (std::size_t k = 0; k < searches; ++k) {
    const std::size_t i = searched[k];
    const AxisTerms<double>& c = terms[i];
    const double V = axes[i].max_velocity;
    const double vb = c.v0 + c.settle;
    const double K = c.stop_offset;  // A²/J
    breaks[k] = {-V, std::clamp(vb - K, -V, V), std::clamp(vb, -V, V), std::clamp(vb + K, -V, V), V};
    for (std::size_t b = 0; b < 3; ++b) inner[3 * k + b] = {&c, breaks[k][b + 1]};
  }
  std::array<Shape<double>, 3 * kMaxAxes> inner_shapes;
  shapes_of(std::span(inner.data(), 3 * searches), inner_shapes);

  struct Job {
    std::size_t axis;
    double lo, hi, tolerance, sign_lo;
  };
  std::array<Job, 4 * kMaxAxes> jobs;
  std::size_t job_count = 0;
  for (std::size_t k = 0; k < searches; ++k) {
    const std::size_t i = searched[k];
    std::array<bool, 5> negative{negative_at_bottom[k], false, false, false, negative_at_top[k]};
    for (std::size_t b = 1; b < 4; ++b) negative[b] = std::signbit(terms[i].target - inner_shapes[3 * k + b - 1].end);
    const std::size_t first_job = job_count;
    for (std::size_t b = 0; b < 4; ++b) {
      if (!(breaks[k][b] < breaks[k][b + 1]) || negative[b] == negative[b + 1]) continue;
      jobs[job_count++] = {i, breaks[k][b], breaks[k][b + 1], kCruiseTolerance * axes[i].max_velocity, negative[b] ? -1.0 : 1.0};
    }
    // No interval with a sign change: the profile for -V stands.
    if (job_count == first_job)
      profiles[i] = profile_from(terms[i], -axes[i].max_velocity, shapes[2 * searched_slot[k] + 1]);
  }
  if (job_count == 0) return;

  // Steps one job at a time do not overlap as the pairs' steps do; the budget bounds their sum.
  constexpr int kLeadingSteps = 10;
  int leading_budget = 24;
  constexpr double kNormalTolerance = 1e-290;
  // Per job its fixed branch, if any, and the sides of its bracket whose signs are known. Jobs with a
  // known side go first, so that they share pairs and their pairs skip the profiles together.
  constexpr double kInfinite = std::numeric_limits<double>::infinity();
  std::array<FixedBranch<double>, 4 * kMaxAxes> branches;
  std::array<double, 4 * kMaxAxes> from, left, right, to, sign_left;
  std::array<std::size_t, 4 * kMaxAxes> order;  // pair slot -> job
  std::size_t sure_count = 0, other_count = 0;
  std::array<std::size_t, 4 * kMaxAxes> others;
  for (std::size_t j = 0; j < job_count; ++j) {
    Job& job = jobs[j];
    const AxisTerms<double>& x = terms[job.axis];
    branches[j] = branch_between(x, job.lo, job.hi);
    // A job on no fixed branch takes its first steps alone, the steps the pairs would take: an end
    // on the edge of a branch (a breakpoint where the peak just reaches the limit) is often left
    // after a step or two. Limits far from subnormal keep the step count far below its cap, which
    // these steps then cannot change.
    for (int n = 0; n < kLeadingSteps && leading_budget > 0; ++n, --leading_budget) {
      if (branches[j].e != 0 || !(job.tolerance >= kNormalTolerance)) break;
      const double mid = (job.lo + job.hi) / 2;
      if (!(job.hi - job.lo > job.tolerance && mid > job.lo && mid < job.hi)) break;
      (sign_of(x.target - shape_of(x, mid).end) == job.sign_lo ? job.lo : job.hi) = mid;
      branches[j] = branch_between(x, job.lo, job.hi);
    }
  }
  // Each pass over all jobs at once, so that the jobs' long chains of operations overlap.
  std::array<SureSigns, 4 * kMaxAxes> sure;
  for (std::size_t j = 0; j < job_count; ++j) {
    if (branches[j].e != 0) sure[j] = sure_signs(terms[jobs[j].axis], branches[j], jobs[j].lo, jobs[j].hi);
  }
  for (std::size_t j = 0; j < job_count; ++j) {
    from[j] = left[j] = -kInfinite, right[j] = to[j] = kInfinite, sign_left[j] = 1;
    const SureSigns& ss = sure[j];
    if (branches[j].e != 0 && ss.valid) {
      const AxisTerms<double>& x = terms[jobs[j].axis];
      const Pair ends = fixed_end(x, branches[j], Pair{ss.left, ss.right});
      const double at_left = x.target - ends[0], at_right = x.target - ends[1];
      if (sign_of(at_left) == ss.sign_left && std::fabs(at_left) > ss.margin) left[j] = ss.left;
      if (sign_of(at_right) == -ss.sign_left && std::fabs(at_right) > ss.margin) right[j] = ss.right;
      sign_left[j] = ss.sign_left, from[j] = ss.from, to[j] = ss.to;
    }
    if (left[j] != -kInfinite || right[j] != kInfinite) {
      order[sure_count++] = j;
    } else {
      others[other_count++] = j;
    }
  }
  std::copy_n(others.begin(), other_count, order.begin() + sure_count);

  std::array<BisectionPair, 2 * kMaxAxes> pairs;
  std::array<std::size_t, 4 * kMaxAxes> slot;  // job -> pair slot
  const std::size_t pair_count = (job_count + 1) / 2;
  for (std::size_t p = 0; p < pair_count; ++p) {
    const std::size_t ja = order[2 * p], jb = order[std::min(2 * p + 1, job_count - 1)];  // an odd one out runs twice
    slot[ja] = 2 * p, slot[jb] = std::min(2 * p + 1, job_count - 1);
    const Job& a = jobs[ja];
    const Job& b = jobs[jb];
    const FixedBranch<double>& fa = branches[ja];
    const FixedBranch<double>& fb = branches[jb];
    pairs[p] = {pair_of(terms[a.axis], terms[b.axis]),
                Pair{a.lo, b.lo},
                Pair{a.hi, b.hi},
                Pair{a.tolerance, b.tolerance},
                Pair{a.sign_lo, b.sign_lo},
                pair_of(fa, fb),
                Pair{from[ja], from[jb]},
                Pair{left[ja], left[jb]},
                Pair{right[ja], right[jb]},
                Pair{to[ja], to[jb]},
                Pair{sign_left[ja], sign_left[jb]},
                fa.e != 0 && fb.e != 0,
                2 * p < sure_count,
                2 * p + 1 >= job_count};
  }
  run_bisections(std::span(pairs.data(), pair_count));

  // The candidate of each interval is its last midpoint; the shortest wins, an earlier one a tie.
  std::array<Query, 4 * kMaxAxes> mids;
  for (std::size_t j = 0; j < job_count; ++j) {
    const BisectionPair& p = pairs[slot[j] / 2];
    mids[j] = {&terms[jobs[j].axis], (p.lo[slot[j] % 2] + p.hi[slot[j] % 2]) / 2};
  }
  std::array<Shape<double>, 4 * kMaxAxes> mid_shapes;
  shapes_of(std::span(mids.data(), job_count), mid_shapes);
  for (std::size_t j = 0; j < job_count; ++j) {
    const std::size_t i = jobs[j].axis;
    const OtgProfile candidate = profile_from(terms[i], mids[j].vc, mid_shapes[j]);
    const bool first = j == 0 || jobs[j - 1].axis != i;
    if (first || candidate.duration() < profiles[i].duration()) profiles[i] = candidate;
  }
}

OtgProfile time_optimal_profile(const OtgAxis& x) {
  OtgProfile p;
  plan_time_optimal(std::span(&x, 1), std::span(&p, 1));
  return p;
}

}  // namespace korvex::otg
