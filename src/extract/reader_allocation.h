// Whether the reading program's allocator refused memory: the only proof that a file needed more
// than the program may have. The program defines the allocation functions of the C library and of
// C++ (reader_allocation.cpp, linked into the program alone), so every library's `malloc` and
// `new` pass through them, whichever allocator serves them; memory mapped directly (`mmap`, thread
// stacks) does not. Under AddressSanitizer, the sanitizer's own allocator refuses, and its report
// says so here.
#pragma once

// The sanitizers reserve terabytes of address space at start, so no bound on it can hold under
// them, and they bring allocators of their own. (g++ names them with __SANITIZE_*, clang++ with
// __has_feature.)
#if defined(__SANITIZE_ADDRESS__)
#define FOLIOSCAN_READER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define FOLIOSCAN_READER_ASAN 1
#endif
#endif
#if defined(FOLIOSCAN_READER_ASAN) || defined(__SANITIZE_THREAD__)
#define FOLIOSCAN_READER_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define FOLIOSCAN_READER_SANITIZED 1
#endif
#endif

namespace folioscan {

// Called once at the program's start, before the first file.
void watch_refused_allocations();

// True once an allocation has been refused since the last `forget_refused_allocations`. Safe in
// a signal handler.
bool allocation_was_refused();

// Called once a file's answer has been written, so that a refusal belongs to the file being read.
void forget_refused_allocations();

}  // namespace folioscan
