/*
 * Runs a batch of count independent calls on helper threads plus the caller. run publishes the
 * batch under mu_ and bumps generation_ to wake the helpers. Every thread then claims indices from
 * the atomic next_ until they run out, and the caller waits on idle_ until busy_ reaches zero.
 */
#include "common/parallel.h"

#include <system_error>

namespace morvantile {

unsigned DefaultWorkers() {
  const unsigned cores = std::thread::hardware_concurrency();
  return std::clamp(cores, 1u, 8u);
}

WorkerPool::WorkerPool(unsigned workers) : workers_(workers == 0 ? DefaultWorkers() : workers) {}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(mu_);
    stop_ = true;
  }
  wake_.notify_all();
  for (std::thread& t : threads_) t.join();
}

void WorkerPool::start() {
  started_ = true;
  // Starts at 1 because the calling thread is one of the workers: 4 workers means 3 helpers.
  for (unsigned t = 1; t < workers_; ++t) {
    try {
      threads_.emplace_back([this] { loop(); });
    } catch (const std::system_error&) {
      break;  // fewer helpers; the calling thread takes up the rest
    }
  }
}

void WorkerPool::drain() {
  for (size_t i = next_.fetch_add(1); i < count_; i = next_.fetch_add(1)) call_(work_, i);
}

void WorkerPool::loop() {
  uint64_t seen = 0;
  std::unique_lock lock(mu_);
  while (true) {
    wake_.wait(lock, [&] { return stop_ || generation_ != seen; });
    if (stop_) return;
    seen = generation_;
    lock.unlock();
    drain();
    lock.lock();
    if (--busy_ == 0) idle_.notify_one();
  }
}

void WorkerPool::run(size_t count, const void* work, Call call) {
  if (count == 0) return;
  if (count > 1 && !started_) start();
  if (count == 1 || threads_.empty()) {
    for (size_t i = 0; i < count; ++i) call(work, i);
    return;
  }
  {
    std::lock_guard lock(mu_);
    work_ = work;
    call_ = call;
    count_ = count;
    next_.store(0);
    // Each helper wakes once per generation and decrements busy_ once, so the caller's wait ends
    // only after every helper has left drain.
    busy_ = threads_.size();
    ++generation_;
  }
  wake_.notify_all();
  drain();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return busy_ == 0; });
}

}  // namespace morvantile
