// The reading program's allocation functions. Defined in the program, they take the place of the
// C library's for every library it loads (the dynamic linker binds each call to the program's
// own), and hand each request on to the C library's allocator, noting a refusal. C++ `new`
// allocates through `malloc`, so a library's `new` and its `malloc` are both seen. Linked into the
// reading program alone: nowhere else is a refusal a file's doing.
#include "src/extract/reader_allocation.h"

#include <errno.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstring>

#if defined(FOLIOSCAN_READER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace folioscan {
namespace {

// Lock-free, so that the fatal-signal handler may read it.
std::atomic<bool> refused{false};
static_assert(std::atomic<bool>::is_always_lock_free);

void note(const void* allocated) {
  if (allocated == nullptr) refused.store(true, std::memory_order_relaxed);
}

}  // namespace

bool allocation_was_refused() { return refused.load(std::memory_order_relaxed); }

void forget_refused_allocations() { refused.store(false, std::memory_order_relaxed); }

#if defined(FOLIOSCAN_READER_ASAN)

namespace {

// The sanitizer reports a refusal and then ends the program; the report's summary names it.
void on_sanitizer_report(const char* report) {
  for (const char* kind :
       {"rss-limit-exceeded", "out-of-memory", "allocation-size-too-big", "calloc-overflow"}) {
    constexpr char kSummary[] = "SUMMARY: AddressSanitizer: ";
    for (const char* at = report; (at = std::strstr(at, kSummary)) != nullptr; ++at) {
      if (std::strncmp(at + sizeof kSummary - 1, kind, std::strlen(kind)) == 0) {
        refused.store(true, std::memory_order_relaxed);
        return;
      }
    }
  }
}

}  // namespace

void watch_refused_allocations() { __asan_set_error_report_callback(on_sanitizer_report); }

#else

void watch_refused_allocations() {}

#endif

}  // namespace folioscan

#if !defined(FOLIOSCAN_READER_SANITIZED)

// The C library's allocator under the names it exports for programs that wrap it.
extern "C" {
void* __libc_malloc(size_t size) noexcept;
void* __libc_calloc(size_t count, size_t size) noexcept;
void* __libc_realloc(void* old, size_t size) noexcept;
void* __libc_memalign(size_t alignment, size_t size) noexcept;
}

namespace {

bool is_power_of_two(size_t n) { return n != 0 && (n & (n - 1)) == 0; }

void* noted(void* allocated) {
  folioscan::note(allocated);
  return allocated;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return noted(__libc_malloc(size)); }

void* calloc(size_t count, size_t size) noexcept { return noted(__libc_calloc(count, size)); }

void* realloc(void* old, size_t size) noexcept {
  void* allocated = __libc_realloc(old, size);
  // A size of 0 frees, and gives nothing back.
  return size == 0 ? allocated : noted(allocated);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return noted(__libc_memalign(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  if (!is_power_of_two(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return noted(__libc_memalign(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (!is_power_of_two(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* allocated = noted(__libc_memalign(alignment, size));
  if (allocated == nullptr) return ENOMEM;
  *out = allocated;
  return 0;
}

void* valloc(size_t size) noexcept {
  return noted(__libc_memalign(static_cast<size_t>(::sysconf(_SC_PAGESIZE)), size));
}

void* pvalloc(size_t size) noexcept {
  const auto page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
  // Rounded up to whole pages; a size that cannot be is refused as the C library refuses it.
  if (size > SIZE_MAX - page) {
    folioscan::note(nullptr);
    errno = ENOMEM;
    return nullptr;
  }
  return noted(__libc_memalign(page, (size + page - 1) / page * page));
}

}  // extern "C"

#endif
