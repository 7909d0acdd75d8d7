#pragma once
// Two lanes side by side: the generator's searches are bound by divisions and roots, which the
// processor performs on both lanes of a vector for the price of one. Every operation is the same
// IEEE operation in either width, so a lane computes bit for bit what the scalar code computes.
// Each helper exists for `double` and for `Pair`, so that one template serves both.
#include <algorithm>
#include <cmath>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

// The searches built twice, and the wider one chosen at load time where the processor has it: its
// three-operand instructions save the register copies. No fused multiply-add is enabled, so both
// builds perform the same IEEE operations.
// ThreadSanitizer's runtime is not up yet when the load-time resolver of the clones runs.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_THREAD__)
#define KORVEX_OTG_WIDE_CLONES [[gnu::target_clones("avx2", "default")]]
#else
#define KORVEX_OTG_WIDE_CLONES
#endif

namespace korvex::otg::lanes {

using Pair = double __attribute__((vector_size(16)));
using PairMask = decltype(Pair{} < Pair{});

inline constexpr double kSignBit = -0.0;

template <class T>
T splat(double x) {
  if constexpr (std::is_same_v<T, double>) {
    return x;
  } else {
    return T{x, x};
  }
}

inline double pick(bool c, double a, double b) { return c ? a : b; }
inline Pair pick(PairMask c, Pair a, Pair b) {
#if defined(__SSE2__)
  // Spelled out: left to itself the compiler turns the choice into conditional moves lane by lane.
  const __m128d m = __m128d(c);
  return Pair(_mm_or_pd(_mm_and_pd(m, __m128d(a)), _mm_andnot_pd(m, __m128d(b))));
#else
  return Pair(((PairMask)a & c) | ((PairMask)b & ~c));
#endif
}

// std::max(x, 0.0) = (x < 0 ? 0 : x) and std::min(x, limit) = (limit < x ? limit : x), NaN and
// signed zeros included; maxpd/minpd with these operand orders are exactly that.
inline double max0(double x) { return std::max(x, 0.0); }
inline double min_of(double x, double limit) { return std::min(x, limit); }
inline Pair max0(Pair x) {
#if defined(__SSE2__)
  return Pair(_mm_max_pd(__m128d(Pair{}), __m128d(x)));
#else
  return pick(x < Pair{}, Pair{}, x);
#endif
}
inline Pair min_of(Pair x, Pair limit) {
#if defined(__SSE2__)
  return Pair(_mm_min_pd(__m128d(limit), __m128d(x)));
#else
  return pick(limit < x, limit, x);
#endif
}

inline double magnitude(double x) { return std::fabs(x); }
inline Pair magnitude(Pair x) { return Pair((PairMask)x & ~(PairMask)splat<Pair>(kSignBit)); }

// -0 counts as negative, so the choice is never "no direction".
inline double sign_of(double x) { return std::copysign(1.0, x); }
inline Pair sign_of(Pair x) {
  return Pair(((PairMask)x & (PairMask)splat<Pair>(kSignBit)) | (PairMask)splat<Pair>(1));
}

inline double root(double x) { return std::sqrt(x); }
inline Pair root(Pair x) {
#if defined(__SSE2__)
  return Pair(_mm_sqrt_pd(__m128d(x)));
#else
  return Pair{std::sqrt(x[0]), std::sqrt(x[1])};
#endif
}

inline bool any(PairMask m) { return (m[0] | m[1]) != 0; }

inline bool all(bool m) { return m; }
inline bool all(PairMask m) { return (m[0] & m[1]) != 0; }

// Constant-jerk integration, p += v·τ + a·τ²/2 + j·τ³/6 etc., term by term in that order.
template <class T>
[[gnu::always_inline]] inline void advance(T& p, T& v, T& a, T jerk, T tau) {
  const T tau2 = tau * tau;
  p += v * tau + a * tau2 / 2 + jerk * tau2 * tau / 6;
  v += a * tau + jerk * tau2 / 2;
  a += jerk * tau;
}
// Jerk zero: 0·τ²·τ is ±0 or NaN, which /6 leaves as it is.
template <class T>
[[gnu::always_inline]] inline void coast(T& p, T& v, T& a, T tau) {
  const T zero = splat<T>(0);
  const T tau2 = tau * tau;
  p += v * tau + a * tau2 / 2 + zero * tau2 * tau;
  v += a * tau + zero * tau2 / 2;
  a += zero * tau;
}

}  // namespace korvex::otg::lanes
