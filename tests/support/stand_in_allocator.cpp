// An allocator to preload (LD_PRELOAD) into the reading program in tests, in the place of another
// allocator a user may preload. It keeps a heap of its own, apart from the C library's, and ends
// the program, saying so, when it is handed a pointer it did not make: memory that one allocator
// made and another releases is caught at once. Like some allocators in use, it brings its own C++
// `new` and `delete`, and defines none of the C library's internal names (`__libc_malloc`).
//
// Two settings, read from the environment at the first request:
//   FOLIOSCAN_STAND_IN_REFUSE_FROM=N        every request of N bytes or more is refused (ENOMEM);
//   FOLIOSCAN_STAND_IN_OVERFLOW_AFTER_REFUSAL  the request after a refusal runs the thread out of
//                                           stack, as a library that crashes when memory runs out
//                                           can leave it: no stack is left for a signal handler.
#include <errno.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <new>

extern char** environ;

namespace {

constexpr uint64_t kInUse = 0x31'4e'49'44'4e'41'54'53;  // "STANDIN1"
constexpr uint64_t kFreed = 0x46'4e'49'44'4e'41'54'53;  // "STANDINF"
constexpr std::size_t kSmallClasses = 12;               // blocks of 16 bytes to 32 KiB
constexpr std::size_t kLarge = kSmallClasses;
constexpr std::size_t kChunkBytes = std::size_t{4} << 20;

// Just before every block it hands out; 32 bytes, so that blocks stay 16-aligned.
struct Header {
  uint64_t magic;
  uint64_t size_class;  // kLarge for a block mapped on its own
  void* mapping;        // a large block's mapping, and its length
  std::size_t mapped;
};
static_assert(sizeof(Header) == 32);

struct FreeBlock {
  FreeBlock* next;
};

std::atomic_flag lock = ATOMIC_FLAG_INIT;
bool configured = false;
std::size_t refuse_from = SIZE_MAX;
bool overflow_after_refusal = false;
bool refused_before = false;
FreeBlock* free_blocks[kSmallClasses] = {};
char* chunk_next = nullptr;
char* chunk_end = nullptr;

class Locked {
 public:
  Locked() {
    while (lock.test_and_set(std::memory_order_acquire)) {
    }
  }
  ~Locked() { lock.clear(std::memory_order_release); }
};

[[noreturn]] void fail(const char* what) {
  (void)!::write(2, what, ::strlen(what));
  ::abort();
}

Header* header_of(void* p) {
  Header* header = static_cast<Header*>(p) - 1;
  if (header->magic == kFreed) fail("stand-in allocator: a pointer released twice\n");
  if (header->magic != kInUse) fail("stand-in allocator: handed a pointer it did not make\n");
  return header;
}

std::size_t class_bytes(std::size_t size_class) { return std::size_t{16} << size_class; }

volatile int overflow_depth_limit = -1;  // never reached: the stack runs out first

int run_out_of_stack(int depth) {
  volatile char frame[4096];
  frame[0] = static_cast<char>(depth);
  if (depth == overflow_depth_limit) return frame[0];
  return run_out_of_stack(depth + 1) + frame[0];
}

// Whether the request is refused; under the lock.
bool refuses(std::size_t size) {
  // The dynamic loader may allocate before the C library has its environment.
  if (!configured && environ != nullptr) {
    configured = true;
    if (const char* from = ::getenv("FOLIOSCAN_STAND_IN_REFUSE_FROM")) {
      refuse_from = ::strtoull(from, nullptr, 10);
    }
    overflow_after_refusal = ::getenv("FOLIOSCAN_STAND_IN_OVERFLOW_AFTER_REFUSAL") != nullptr;
  }
  if (refused_before && overflow_after_refusal) run_out_of_stack(0);
  if (size < refuse_from) return false;
  refused_before = true;
  return true;
}

void* map(std::size_t bytes) {
  void* mapping =
      ::mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  return mapping == MAP_FAILED ? nullptr : mapping;
}

void* allocate(std::size_t size, std::size_t alignment) {
  Locked locked;
  if (refuses(size)) {
    errno = ENOMEM;
    return nullptr;
  }
  if (alignment <= 16) {
    for (std::size_t c = 0; c < kSmallClasses; ++c) {
      if (size > class_bytes(c)) continue;
      void* block = free_blocks[c];
      if (block != nullptr) {
        free_blocks[c] = free_blocks[c]->next;
      } else {
        const std::size_t bytes = sizeof(Header) + class_bytes(c);
        if (chunk_end - chunk_next < static_cast<std::ptrdiff_t>(bytes)) {
          chunk_next = static_cast<char*>(map(kChunkBytes));
          if (chunk_next == nullptr) {
            chunk_end = nullptr;
            errno = ENOMEM;
            return nullptr;
          }
          chunk_end = chunk_next + kChunkBytes;
        }
        block = chunk_next + sizeof(Header);
        chunk_next += bytes;
      }
      Header* header = static_cast<Header*>(block) - 1;
      *header = {kInUse, c, nullptr, 0};
      return block;
    }
  }
  const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  const std::size_t room = sizeof(Header) + alignment;
  if (size > SIZE_MAX - room - page) {
    errno = ENOMEM;
    return nullptr;
  }
  const std::size_t mapped = (size + room + page - 1) / page * page;
  char* mapping = static_cast<char*>(map(mapped));
  if (mapping == nullptr) {
    errno = ENOMEM;
    return nullptr;
  }
  const uintptr_t first = reinterpret_cast<uintptr_t>(mapping) + sizeof(Header);
  void* block = reinterpret_cast<void*>((first + alignment - 1) / alignment * alignment);
  Header* header = static_cast<Header*>(block) - 1;
  *header = {kInUse, kLarge, mapping, mapped};
  return block;
}

std::size_t usable(void* p) {
  const Header* header = header_of(p);
  if (header->size_class != kLarge) return class_bytes(header->size_class);
  return header->mapped -
         static_cast<std::size_t>(static_cast<char*>(p) - static_cast<char*>(header->mapping));
}

void release(void* p) {
  if (p == nullptr) return;
  Locked locked;
  Header* header = header_of(p);
  if (header->size_class == kLarge) {
    ::munmap(header->mapping, header->mapped);
    return;
  }
  header->magic = kFreed;
  auto* block = static_cast<FreeBlock*>(p);
  block->next = free_blocks[header->size_class];
  free_blocks[header->size_class] = block;
}

bool valid_alignment(std::size_t alignment) {
  return alignment != 0 && (alignment & (alignment - 1)) == 0 &&
         alignment <= (std::size_t{1} << 30);
}

void* allocate_new(std::size_t size, std::size_t alignment) {
  void* p = allocate(size == 0 ? 1 : size, alignment);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

}  // namespace

extern "C" {

void* malloc(size_t size) noexcept { return allocate(size, 16); }

void free(void* p) noexcept { release(p); }

void* calloc(size_t count, size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  void* p = allocate(count * size, 16);
  if (p != nullptr) ::memset(p, 0, count * size);
  return p;
}

void* realloc(void* old, size_t size) noexcept {
  if (old == nullptr) return allocate(size, 16);
  if (size == 0) {
    release(old);
    return nullptr;
  }
  const std::size_t had = usable(old);
  if (size <= had) return old;
  void* p = allocate(size, 16);
  if (p == nullptr) return nullptr;
  ::memcpy(p, old, had);
  release(old);
  return p;
}

void* reallocarray(void* old, size_t count, size_t size) noexcept {
  if (size != 0 && count > SIZE_MAX / size) {
    errno = ENOMEM;
    return nullptr;
  }
  return realloc(old, count * size);
}

size_t malloc_usable_size(void* p) noexcept { return p == nullptr ? 0 : usable(p); }

void* memalign(size_t alignment, size_t size) noexcept {
  if (!valid_alignment(alignment)) {
    errno = EINVAL;
    return nullptr;
  }
  return allocate(size, alignment);
}

void* aligned_alloc(size_t alignment, size_t size) noexcept { return memalign(alignment, size); }

int posix_memalign(void** out, size_t alignment, size_t size) noexcept {
  if (!valid_alignment(alignment) || alignment % sizeof(void*) != 0) return EINVAL;
  void* p = allocate(size, alignment);
  if (p == nullptr) return ENOMEM;
  *out = p;
  return 0;
}

void* valloc(size_t size) noexcept {
  return allocate(size, static_cast<std::size_t>(::sysconf(_SC_PAGESIZE)));
}

void* pvalloc(size_t size) noexcept { return valloc(size); }

}  // extern "C"

void* operator new(std::size_t size) { return allocate_new(size, 16); }
void* operator new[](std::size_t size) { return allocate_new(size, 16); }
void* operator new(std::size_t size, std::align_val_t alignment) {
  return allocate_new(size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment) {
  return allocate_new(size, static_cast<std::size_t>(alignment));
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, 16);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, 16);
}
void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}
void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return allocate(size == 0 ? 1 : size, static_cast<std::size_t>(alignment));
}

void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { release(p); }
