// The reading program's memory bound, shared by the program (which sets it on itself) and the run
// (which names it when a reader dies after a refusal). A file of a few kilobytes can make a
// document library allocate gigabytes (a page of millions of glyphs drawn at one spot, millions of
// nested elements); under the bound such a file costs itself, not the desktop's memory.
#pragma once

#include <cstdint>
#include <string_view>

namespace folioscan {

// The most address space a reading program may map, its libraries and their data included. The
// largest legal inputs need far less (a Word file of 255 MiB of text about 780 MiB).
inline constexpr uint64_t kReaderMemoryLimit = uint64_t{2} << 30;

// Under AddressSanitizer the address space cannot be bounded (the sanitizer reserves terabytes of
// it at start), so the sanitizer's own bound on resident memory stands in: past it, its allocator
// refuses. The limit, and room for the sanitizer's shadow and quarantine.
inline constexpr uint64_t kReaderSanitizedResidentLimit = uint64_t{3} << 30;

// The exit status of a reader that died after an allocation of the file's was refused (a library
// that aborts or crashes when it gets no memory): the run names memory, and reads the file no
// more, since its reader was fresh enough that the refusal was the file's alone.
inline constexpr int kReaderOutOfMemoryStatus = 99;

// A reader whose resident memory, or the address space it maps, has grown this far past what it
// had at its start ends itself after its answer (a new one takes the next file), so that what one
// file leaves behind (a library's caches, a heap left in pieces) never refuses the next.
inline constexpr uint64_t kReaderRetireAfterGrowth = uint64_t{128} << 20;

// The reason of a file whose reading needed more memory than the limit.
inline constexpr std::string_view kReaderOutOfMemory = "reading needs more than 2 GiB of memory";

}  // namespace folioscan
