#pragma once
// Row-parallel loops for batched calls: pure computations, run with the interpreter lock released.
#include <cstddef>
#include <functional>

namespace korvex::python {

//! Rows a thread takes on: starting and joining one costs some 30 us, what about 150 poses or 60 mass
//! matrices cost, so that a thread's share outweighs its cost several times over.
inline constexpr std::size_t kRowsPerThread = 512;
//! The most threads a batch uses, the calling one included.
inline constexpr std::size_t kMaxBatchThreads = 16;

//! Calls `body(begin, end)` on chunks covering [0, n): on the calling thread alone below
//! 2 * kRowsPerThread rows, else also on one thread named "korvex-batch" per kRowsPerThread rows up to
//! the number of cores (this one counted), all joined before it returns. `body` must not throw.
void for_rows(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body);

}  // namespace korvex::python
