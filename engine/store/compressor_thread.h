// The "docstore-compressor-thread" of a store writer: it owns the `StoreCompressor` (and with it
// the file) and takes finished blocks and stack requests from a channel of capacity 3, so that
// the writing thread only serialises documents. Its first error ends it; the writer sees that
// error at its next send or at close. The owner always joins it.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <variant>
#include <vector>

#include "engine/common/channel.h"
#include "engine/common/io_error.h"
#include "engine/common/thread.h"
#include "engine/store/store_compressor.h"
#include "engine/store/store_reader.h"

namespace vantrel {

struct CompressMessage {
  std::vector<uint8_t> block;
  uint32_t num_docs = 0;
};
struct StackMessage {
  StoreReader reader;
};
using StoreCompressorMessage = std::variant<CompressMessage, StackMessage>;

class CompressorThread {
 public:
  static constexpr size_t kChannelCapacity = 3;
  static constexpr const char* kThreadName = "docstore-compressor-thread";

  // Starts the thread; a failure to start it is an I/O error.
  static IoResult<std::unique_ptr<CompressorThread>> start(
      std::unique_ptr<StoreCompressor> compressor);

  // `compressor_channel_send`. When the thread has already ended, joins it and gives its error
  // ("Unidentified error." when it ended without one).
  IoResult<void> send(StoreCompressorMessage message);

  // Disconnects the channel, so that the thread closes the store, and joins it.
  IoResult<void> close();

  // Also disconnects and joins: the thread still finishes the file, nobody reads its result.
  ~CompressorThread();

  size_t queued() const { return channel_.queued(); }

 private:
  CompressorThread() : channel_(kChannelCapacity) {}
  // `compressor_thread_main`: the thread's whole life; its result is what `join` gives.
  IoResult<void> run(StoreCompressor& compressor);
  // `join_compressor_thread`.
  IoResult<void> join();

  BoundedChannel<StoreCompressorMessage> channel_;
  // Declared after the channel, so that it is joined before the channel goes; empty once joined.
  std::optional<JoinHandle<IoResult<void>>> handle_;
};

}  // namespace vantrel
