#include "parallel.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>
#include <system_error>
#include <thread>
#include <vector>

namespace korvex::python {

void for_rows(std::size_t n, const std::function<void(std::size_t, std::size_t)>& body) {
  const std::size_t cores = std::max<std::size_t>(std::thread::hardware_concurrency(), 1);
  const std::size_t count = std::min({cores, kMaxBatchThreads, std::max<std::size_t>(n / kRowsPerThread, 1)});
  if (count <= 1) {
    body(0, n);
    return;
  }
  // Threads take small chunks in turn, so that one the scheduler holds back delays the rest little.
  const std::size_t grain = std::max<std::size_t>(64, n / (8 * count));
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t begin = next.fetch_add(grain); begin < n; begin = next.fetch_add(grain))
      body(begin, std::min(n, begin + grain));
  };
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  for (std::size_t i = 1; i < count; ++i) {
    try {
      workers.emplace_back(work);
      pthread_setname_np(workers.back().native_handle(), "korvex-batch");
    } catch (const std::system_error&) {
      break;  // no more threads to be had: those running and this one share the rows
    }
  }
  work();
  for (std::thread& t : workers) t.join();
}

}  // namespace korvex::python
