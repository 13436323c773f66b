/*
 * Starts POSIX threads that own their start record. start_thread hands the record to thread_main,
 * which stores the name in a thread-local for current_thread_name, sets the kernel's copy of the
 * name, and runs the work. run_catching turns an exception from the work into a ThreadFailure
 * value instead of letting it escape.
 */
#include "engine/common/thread.h"

#include <cxxabi.h>
#include <unistd.h>

#include <climits>

namespace vantrel {

namespace {

thread_local std::string t_thread_name;

// Linux keeps 15 bytes of a thread's name (16 with the terminating NUL).
constexpr size_t kKernelNameBytes = 15;

void* thread_main(void* arg) {
  // Owning the record here frees it when the thread's function returns or unwinds.
  std::unique_ptr<thread_detail::Start> start(static_cast<thread_detail::Start*>(arg));
  t_thread_name = start->name;
  if (!start->name.empty()) {
    // Only the kernel's copy is cut to 15 bytes; current_thread_name keeps the full name.
    std::string kernel_name = start->name.substr(0, kKernelNameBytes);
    pthread_setname_np(pthread_self(), kernel_name.c_str());
  }
  start->run();
  return nullptr;
}

size_t usable_stack_size(size_t requested) {
  size_t page = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  size_t minimum = static_cast<size_t>(PTHREAD_STACK_MIN);
  size_t size = requested < minimum ? minimum : requested;
  // Rounds up to a page multiple, so 10000 with 4096-byte pages becomes 12288. Near SIZE_MAX it
  // rounds down instead of overflowing.
  if (size % page != 0) {
    if (size > SIZE_MAX - page) return size - size % page;
    size += page - size % page;
  }
  return size;
}

}  // namespace

const std::string& current_thread_name() { return t_thread_name; }

namespace thread_detail {

IoResult<pthread_t> start_thread(std::unique_ptr<Start> start, size_t stack_size) {
  pthread_attr_t attr;
  if (int rc = pthread_attr_init(&attr); rc != 0) return IoFail(IoError::from_errno(rc));
  if (stack_size != 0) {
    if (int rc = pthread_attr_setstacksize(&attr, usable_stack_size(stack_size)); rc != 0) {
      pthread_attr_destroy(&attr);
      return IoFail(IoError::from_errno(rc));
    }
  }
  pthread_t id;
  int rc = pthread_create(&id, &attr, &thread_main, start.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) return IoFail(IoError::from_errno(rc));
  // On any failure above, start still owns the record and frees it on return.
  start.release();  // owned by the new thread now
  return id;
}

void join_thread(pthread_t id) { pthread_join(id, nullptr); }

std::optional<ThreadFailure> run_catching(const std::function<void()>& work) {
  try {
    work();
    return std::nullopt;
  } catch (abi::__forced_unwind&) {
    throw;  // thread cancellation must go on unwinding
  } catch (const Panic& p) {
    return ThreadFailure{ThreadFailure::Kind::Panic, p.what(), std::current_exception()};
  } catch (const std::exception& e) {
    return ThreadFailure{ThreadFailure::Kind::Exception, e.what(), std::current_exception()};
  } catch (...) {
    return ThreadFailure{ThreadFailure::Kind::Exception, "unknown exception",
                         std::current_exception()};
  }
}

}  // namespace thread_detail

}  // namespace vantrel
