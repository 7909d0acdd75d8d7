#pragma once
// Library errors as Python exceptions, and the interpreter lock around blocking calls.
#include <pybind11/pybind11.h>

#include <optional>
#include <string>
#include <utility>

#include "korvex/error.hpp"
#include "korvex/network/wait.hpp"

namespace korvex::python {

namespace py = pybind11;

//! Adds a PEP 678 note to a Python exception; `str(exc)` stays its message.
void add_note(py::handle exc, const std::string& note);

//! The one conversion of an error value into a Python exception; always throws.
[[noreturn]] void raise_error(Error error);

template <class T>
T unwrap(Result<T>&& result) {
  if (!result) raise_error(std::move(result.error()));
  return std::move(*result);
}

inline void unwrap(Status&& status) {
  if (!status) raise_error(std::move(status.error()));
}

//! Lets Ctrl-C end the waits of one call. On the thread that handles signals, every wait of the call
//! asks the interpreter between slices whether a signal handler raised; the other threads never take
//! the interpreter lock for it.
class SignalCheck {
 public:
  SignalCheck();
  //! Installed for the waits of the calling thread while the lock is released.
  std::optional<net::InterruptScope> scope();
  //! With the lock held: raises what a signal handler raised during the call (KeyboardInterrupt).
  void raise_if_fired() const;

 private:
  static bool check(void* self);

  bool handles_signals_;
  bool fired_ = false;
};

//! Runs `f` with the interpreter lock released; the lock is back before the result is used. Ctrl-C on
//! the main thread ends its waits within a slice and raises KeyboardInterrupt in place of the result.
template <class F>
auto without_gil(F&& f) {
  SignalCheck signals;
  auto result = [&] {
    py::gil_scoped_release release;
    const auto scope = signals.scope();
    return std::forward<F>(f)();
  }();
  signals.raise_if_fired();
  return result;
}

}  // namespace korvex::python
