// A pool of worker threads for work that may block (dialogs, indexing launchers, searches).
// It grows on demand up to a cap, and its owner joins every thread at shutdown after the queued
// jobs ran. A job must never wait for another job of the same pool: once every thread held such
// a waiter, nothing queued could start (command bodies continue from their job's end instead).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace folioscan::shell {

class BlockingPool {
 public:
  explicit BlockingPool(std::string thread_name, size_t max_threads = 64);
  ~BlockingPool();
  BlockingPool(const BlockingPool&) = delete;
  BlockingPool& operator=(const BlockingPool&) = delete;

  // Queues a job; false once the pool is shutting down (the job is then dropped unrun).
  // Jobs must not throw: callers wrap them.
  bool submit(std::function<void()> job);

  // Refuses new jobs, lets the queued and running ones finish and joins every thread.
  void shutdown();

 private:
  void worker_loop();

  const std::string thread_name_;
  const size_t max_threads_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool stopping_ = false;
};

}  // namespace folioscan::shell
