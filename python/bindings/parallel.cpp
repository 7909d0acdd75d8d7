#include "parallel.hpp"

#include <pthread.h>

#include <algorithm>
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
  const std::size_t chunk = (n + count - 1) / count;
  std::vector<std::thread> workers;
  workers.reserve(count - 1);
  for (std::size_t begin = chunk; begin < n; begin += chunk) {
    const std::size_t end = std::min(n, begin + chunk);
    try {
      workers.emplace_back([&body, begin, end] { body(begin, end); });
      pthread_setname_np(workers.back().native_handle(), "korvex-batch");
    } catch (const std::system_error&) {
      body(begin, end);  // no thread to be had: this one does the chunk
    }
  }
  body(0, std::min(n, chunk));
  for (std::thread& t : workers) t.join();
}

}  // namespace korvex::python
