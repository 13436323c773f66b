// The reading program's memory bound, shared by the program (which sets it on itself) and the run
// (which names it when a reader dies at it). A file of a few kilobytes can make a document library
// allocate gigabytes (a page of millions of glyphs drawn at one spot, millions of nested
// elements); under the bound such a file costs itself, not the desktop's memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace folioscan {

// The most address space a reading program may map, its libraries and their data included. The
// largest legal inputs need far less (a Word file of 255 MiB of text about 780 MiB).
inline constexpr uint64_t kReaderMemoryLimit = uint64_t{2} << 30;

// Under AddressSanitizer the address space cannot be bounded (the sanitizer reserves terabytes of
// it at start), so the sanitizer's own bound on resident memory stands in: the limit, and room for
// the sanitizer's shadow and quarantine.
inline constexpr uint64_t kReaderSanitizedResidentLimit = uint64_t{3} << 30;

// The exit status of a reader that died at its bound (a library aborted or crashed on a refused
// allocation): its peak resident memory had reached kReaderMemoryNamedFrom.
inline constexpr int kReaderOutOfMemoryStatus = 99;

// A reader whose resident memory has grown this far past what it had at its start ends itself
// after its answer (a new one takes the next file), so that what one file leaves behind (a
// library's caches, a heap left in pieces) never refuses the next.
inline constexpr uint64_t kReaderRetireAfterGrowth = uint64_t{128} << 20;

// A reading that failed, or a reader that died, after its resident memory reached this share of
// the limit failed for want of memory: under the bound, an allocation that doubles a buffer is
// refused once the buffer holds about half of it.
inline constexpr uint64_t kReaderMemoryNamedFrom = kReaderMemoryLimit / 2;

// The reason of a file whose reading needed more memory than the limit.
inline constexpr std::string_view kReaderOutOfMemory = "reading needs more than 2 GiB of memory";

}  // namespace folioscan
