// A fixed set of named threads taking jobs from one first-in-first-out queue: jobs start in the
// order they were submitted (with one thread they also end in that order). The segment updater
// runs its jobs on a pool of one thread ("segment_updater") and merges on a pool of four
// ("merge_thread_{}", the braces replaced by the thread's index).
//
// The owner joins every thread when it destroys the pool, after the jobs already queued have run.
// Destroying a pool from one of its own threads would make that thread join itself: it is a
// broken invariant, and the holders of a pool must release it on their own threads.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "engine/common/io_error.h"
#include "engine/common/thread.h"

namespace vantrel {

class ThreadPool {
 public:
  using Job = std::function<void()>;

  // Starts `num_threads` threads (at least one), the i-th named by `name_format` with "{}"
  // replaced by i (a format without "{}" names them all alike). Fails when the system cannot
  // start a thread; the threads already started are then joined.
  static IoResult<std::unique_ptr<ThreadPool>> create(const std::string& name_format,
                                                      size_t num_threads);

  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;
  // Lets the queued jobs run, then joins every thread.
  ~ThreadPool();

  // Queues `job`. A job that throws ends only itself: the failure is dropped, and whoever waits
  // for the job's outcome learns of it through its own channel. False once the pool is stopping.
  bool submit(Job job);

  size_t num_threads() const { return threads_.size(); }
  // True on one of this pool's threads.
  bool on_pool_thread() const;

 private:
  ThreadPool() = default;
  void run_jobs();
  void stop_and_join();

  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<Job> jobs_;
  bool stopping_ = false;
  std::vector<pthread_t> ids_;
  std::vector<JoinHandle<void>> threads_;
};

}  // namespace vantrel
