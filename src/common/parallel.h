// Running independent pieces of work on several cores.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

namespace morvantile {

// The number of worker threads to use when the caller does not choose: the machine's cores,
// at most 8 (streaming buffers are sized per worker).
unsigned DefaultWorkers();

// A fixed set of threads that runs batches of independent calls. The threads are started on
// the first batch that can use them and stopped when the pool goes away, so a stream that
// processes thousands of batches starts its threads once. One batch at a time: Run is called
// from one thread (the pool's owner), which takes part in the work.
class WorkerPool {
 public:
  // `workers` counts the calling thread; 0 takes DefaultWorkers().
  explicit WorkerPool(unsigned workers = 0);
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  unsigned workers() const { return workers_; }

  // Calls work(i) once for every i in [0, count) and returns when all calls have returned.
  // The calls must be independent of one another and must not throw. When no thread can be
  // started the calling thread does everything.
  template <typename Work>
  void Run(size_t count, const Work& work) {
    run(count, &work, [](const void* w, size_t i) { (*static_cast<const Work*>(w))(i); });
  }

 private:
  using Call = void (*)(const void*, size_t);
  void run(size_t count, const void* work, Call call);
  void start();
  void loop();
  void drain();

  unsigned workers_;
  bool started_ = false;
  std::vector<std::thread> threads_;
  std::mutex mu_;
  std::condition_variable wake_, idle_;
  const void* work_ = nullptr;
  Call call_ = nullptr;
  size_t count_ = 0;
  std::atomic<size_t> next_{0};
  uint64_t generation_ = 0;
  size_t busy_ = 0;
  bool stop_ = false;
};

}  // namespace morvantile
