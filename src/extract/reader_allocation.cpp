// The reading program's allocation functions. Defined in the program (and exported by it, see
// reader_exports.list), they come first for every library it loads, and each hands its request on
// to the definition that would have served it without them: the next one in link order, which is
// the C library's, or another allocator's preloaded with LD_PRELOAD. Nothing that releases or
// measures memory is defined here, so `free` and `malloc_usable_size` stay with the allocator that
// made the memory, whichever it is. C++ `new` and `delete` are defined too, over `malloc`,
// `posix_memalign` and `free`: a preloaded allocator may bring a `new` of its own that no
// `malloc` sees. Linked into the reading program alone: nowhere else is a refusal a file's doing.
#include "src/extract/reader_allocation.h"

#include <dlfcn.h>
#include <errno.h>
#include <malloc.h>
#include <sched.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <new>

#if defined(FOLIOSCAN_READER_ASAN)
#include <sanitizer/asan_interface.h>
#endif

namespace folioscan {
namespace {

// Lock-free, so that the fatal-signal handler may read it.
std::atomic<bool> refused{false};
static_assert(std::atomic<bool>::is_always_lock_free);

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

namespace {

// The allocator behind the program's definitions.
struct NextAllocator {
  void* (*malloc)(size_t);
  void* (*calloc)(size_t, size_t);
  void* (*realloc)(void*, size_t);
  void* (*reallocarray)(void*, size_t, size_t);
  void* (*memalign)(size_t, size_t);
  void* (*aligned_alloc)(size_t, size_t);
  int (*posix_memalign)(void**, size_t, size_t);
  void* (*valloc)(size_t);
  void* (*pvalloc)(size_t);
};

NextAllocator next_allocator;
enum : int { kNotFound, kFinding, kFound };
std::atomic<int> next_state{kNotFound};
// The lookup may itself allocate; on the thread that looks, such a request is refused (the C
// library's lookup copes without the memory) rather than looked up again without end.
constinit thread_local bool finding_here = false;

template <typename Function>
Function look_up(const char* name) {
  void* found = ::dlsym(RTLD_NEXT, name);
  if (found == nullptr) {
    // Nothing can be allocated: the program cannot run at all, and the run names it.
    constexpr char kMessage[] = "folioscan-reader: no allocation function to hand requests to\n";
    (void)!::write(2, kMessage, sizeof kMessage - 1);
    ::_exit(127);
  }
  return reinterpret_cast<Function>(found);
}

// Found at the first allocation, while the program starts on one thread; nullptr while this
// thread is finding it.
const NextAllocator* next() {
  if (next_state.load(std::memory_order_acquire) == kFound) return &next_allocator;
  if (finding_here) return nullptr;
  int expected = kNotFound;
  if (next_state.compare_exchange_strong(expected, kFinding, std::memory_order_acq_rel)) {
    finding_here = true;
    next_allocator = {
        look_up<decltype(NextAllocator::malloc)>("malloc"),
        look_up<decltype(NextAllocator::calloc)>("calloc"),
        look_up<decltype(NextAllocator::realloc)>("realloc"),
        look_up<decltype(NextAllocator::reallocarray)>("reallocarray"),
        look_up<decltype(NextAllocator::memalign)>("memalign"),
        look_up<decltype(NextAllocator::aligned_alloc)>("aligned_alloc"),
        look_up<decltype(NextAllocator::posix_memalign)>("posix_memalign"),
        look_up<decltype(NextAllocator::valloc)>("valloc"),
        look_up<decltype(NextAllocator::pvalloc)>("pvalloc"),
    };
    finding_here = false;
    next_state.store(kFound, std::memory_order_release);
  } else {
    while (next_state.load(std::memory_order_acquire) != kFound) ::sched_yield();
  }
  return &next_allocator;
}

void note_refusal() { folioscan::refused.store(true, std::memory_order_relaxed); }

// A null that the allocator gives with ENOMEM is memory refused, an overflowing count × size
// (`calloc`, `reallocarray`) among them: it asks for more than any address space holds. A null
// for an argument the allocator rejects (EINVAL, an alignment it cannot serve) refuses nothing.
// Every allocator sets errno when it fails; only a null that frees (a size of 0 to `realloc`)
// leaves it as it was, and is not looked at.
void* noted(void* allocated) {
  if (allocated == nullptr && errno == ENOMEM) note_refusal();
  return allocated;
}

template <auto NextAllocator::*function, typename... Args>
void* forward(Args... args) {
  const NextAllocator* allocator = next();
  if (allocator == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  return (allocator->*function)(args...);
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return noted(forward<&NextAllocator::malloc>(size)); }

void* calloc(size_t count, size_t size) noexcept {
  return noted(forward<&NextAllocator::calloc>(count, size));
}

void* realloc(void* old, size_t size) noexcept {
  void* allocated = forward<&NextAllocator::realloc>(old, size);
  return size == 0 ? allocated : noted(allocated);
}

void* reallocarray(void* old, size_t count, size_t size) noexcept {
  void* allocated = forward<&NextAllocator::reallocarray>(old, count, size);
  return count == 0 || size == 0 ? allocated : noted(allocated);
}

void* memalign(size_t alignment, size_t size) noexcept {
  return noted(forward<&NextAllocator::memalign>(alignment, size));
}

void* aligned_alloc(size_t alignment, size_t size) noexcept {
  return noted(forward<&NextAllocator::aligned_alloc>(alignment, size));
}

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  const NextAllocator* allocator = next();
  if (allocator == nullptr) return ENOMEM;
  const int error = allocator->posix_memalign(out, alignment, size);
  if (error == ENOMEM) note_refusal();
  return error;
}

void* valloc(size_t size) noexcept { return noted(forward<&NextAllocator::valloc>(size)); }

void* pvalloc(size_t size) noexcept { return noted(forward<&NextAllocator::pvalloc>(size)); }

}  // extern "C"

namespace {

// What the C++ operators allocate with: a refusal is noted on the way, and a `new_handler` may
// free memory and try again, as the standard has it.
void* allocate(std::size_t size, std::size_t alignment) {
  size = std::max<std::size_t>(size, 1);
  for (;;) {
    void* allocated = nullptr;
    if (alignment <= __STDCPP_DEFAULT_NEW_ALIGNMENT__) {
      allocated = std::malloc(size);
    } else if (::posix_memalign(&allocated, alignment, size) != 0) {
      allocated = nullptr;
    }
    if (allocated != nullptr) return allocated;
    const std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) throw std::bad_alloc();
    handler();
  }
}

void* allocate_or_null(std::size_t size, std::size_t alignment) noexcept {
  try {
    return allocate(size, alignment);
  } catch (...) {
    return nullptr;
  }
}

constexpr std::size_t kPlain = __STDCPP_DEFAULT_NEW_ALIGNMENT__;

std::size_t of(std::align_val_t alignment) { return static_cast<std::size_t>(alignment); }

}  // namespace

void* operator new(std::size_t size) { return allocate(size, kPlain); }
void* operator new[](std::size_t size) { return allocate(size, kPlain); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate(size, of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate(size, of(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, kPlain);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, of(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate_or_null(size, of(alignment));
}

void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { std::free(p); }

#endif
