#pragma once
// Deadlines and interruption of the waits on the arm and the gripper. A wait runs in slices; between
// slices it asks the calling thread's interrupt check, which a host (the Python layer) installs for the
// duration of one call, so the core never needs to know what interrupts it.
#include <chrono>
#include <string>
#include <string_view>

#include "korvex/error.hpp"

namespace korvex::net {

using Clock = std::chrono::steady_clock;

//! Longest slice of a wait while an interrupt check is installed [ms]: bounds the reaction to it.
inline constexpr std::chrono::milliseconds kInterruptSlice{10};

//! True when the wait shall end. Called between slices, on the waiting thread, without any lock held.
using InterruptCheck = bool (*)(void* context);

//! Installs `check` for the calling thread while it lives; nests, restoring the outer check.
class InterruptScope {
 public:
  InterruptScope(InterruptCheck check, void* context);
  ~InterruptScope();
  InterruptScope(const InterruptScope&) = delete;
  InterruptScope& operator=(const InterruptScope&) = delete;

 private:
  InterruptCheck outer_check_;
  void* outer_context_;
  bool outer_fired_;
};

//! Whether the calling thread has an interrupt check installed (its waits then run in slices).
bool interruptible();
//! Asks the installed check; false when none. Once it said true, it is not asked again in this scope.
bool interrupt_requested();
//! Whether the check of the current scope has fired: the error that ended a wait came from it.
bool interrupted();

//! Network "libkorvex: {what}: Interrupted" for a wait ended by the interrupt check.
Error interrupted_error(std::string_view what);

//! How long the next slice of a wait ending at `deadline` may block: the time left, at most the
//! interrupt slice while a check is installed; zero once the deadline has passed.
std::chrono::milliseconds slice_until(Clock::time_point deadline);

//! "5", "0.5": a deadline in seconds for messages.
std::string seconds_text(std::chrono::milliseconds t);

}  // namespace korvex::net
