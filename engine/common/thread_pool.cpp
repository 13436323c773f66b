// The named first-in-first-out thread pool.
#include "engine/common/thread_pool.h"

#include <algorithm>
#include <utility>

#include "engine/common/panic.h"

namespace vantrel {

namespace {

std::string thread_name(const std::string& format, size_t index) {
  std::string name = format;
  auto at = name.find("{}");
  if (at != std::string::npos) name.replace(at, 2, std::to_string(index));
  return name;
}

}  // namespace

IoResult<std::unique_ptr<ThreadPool>> ThreadPool::create(const std::string& name_format,
                                                         size_t num_threads) {
  std::unique_ptr<ThreadPool> pool(new ThreadPool());
  num_threads = std::max<size_t>(num_threads, 1);
  for (size_t i = 0; i < num_threads; ++i) {
    // Every thread registers its id before taking jobs, so that `on_pool_thread` is right
    // from its first job on.
    auto handle = spawn_thread(thread_name(name_format, i), 0, [p = pool.get()] {
      {
        std::lock_guard lock(p->mutex_);
        p->ids_.push_back(pthread_self());
      }
      p->run_jobs();
    });
    if (!handle) return tl::unexpected(handle.error());  // the pool joins those started
    pool->threads_.push_back(std::move(*handle));
  }
  return pool;
}

ThreadPool::~ThreadPool() { stop_and_join(); }

void ThreadPool::stop_and_join() {
  if (on_pool_thread()) panic("thread pool released on one of its own threads");
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) (void)thread.join();
  }
}

bool ThreadPool::submit(Job job) {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    jobs_.push_back(std::move(job));
  }
  wake_.notify_one();
  return true;
}

bool ThreadPool::on_pool_thread() const {
  auto self = pthread_self();
  std::lock_guard lock(mutex_);
  return std::any_of(ids_.begin(), ids_.end(),
                     [&](pthread_t id) { return pthread_equal(id, self); });
}

void ThreadPool::run_jobs() {
  for (;;) {
    Job job;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return stopping_ || !jobs_.empty(); });
      if (jobs_.empty()) return;  // stopping, and nothing left to run
      job = std::move(jobs_.front());
      jobs_.pop_front();
    }
    (void)thread_detail::run_catching(job);
    // The job's captures go here, on the pool thread, before the next job is taken.
    job = nullptr;
  }
}

}  // namespace vantrel
