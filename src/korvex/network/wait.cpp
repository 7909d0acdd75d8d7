/*
 * Keeps one interrupt check per thread. Scopes install a check and restore the outer one in stack
 * order, and waits ask the check between slices of at most kInterruptSlice. Once the check returns
 * true, the fired flag latches for the rest of the scope. Later waits in the same call then end at
 * once, and interrupted() can tell an interrupt from a timeout.
 */
#include "korvex/network/wait.hpp"

#include <algorithm>

#include "korvex/format.hpp"

namespace korvex::net {
namespace {

struct ThreadCheck {
  InterruptCheck check = nullptr;
  void* context = nullptr;
  bool fired = false;
};

thread_local ThreadCheck current;

}  // namespace

InterruptScope::InterruptScope(InterruptCheck check, void* context)
    : outer_check_(current.check), outer_context_(current.context), outer_fired_(current.fired) {
  current = ThreadCheck{check, context, false};
}

InterruptScope::~InterruptScope() { current = ThreadCheck{outer_check_, outer_context_, outer_fired_}; }

bool interruptible() { return current.check != nullptr; }

bool interrupt_requested() {
  if (current.fired) return true;
  if (current.check == nullptr) return false;
  current.fired = current.check(current.context);
  return current.fired;
}

bool interrupted() { return current.fired; }

Error interrupted_error(std::string_view what) {
  return Error::network("libkorvex: " + std::string(what) + ": Interrupted");
}

std::chrono::milliseconds slice_until(Clock::time_point deadline) {
  // Rounding up means a deadline 0.3 ms away gives a 1 ms slice, not a premature zero. With 25 ms
  // left and a check installed, the slice is 10 ms.
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds::zero()) return std::chrono::milliseconds::zero();
  return interruptible() ? std::min(left, kInterruptSlice) : left;
}

std::string seconds_text(std::chrono::milliseconds t) { return fmt::number(static_cast<double>(t.count()) / 1000.0); }

}  // namespace korvex::net
