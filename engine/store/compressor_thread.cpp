#include "engine/store/compressor_thread.h"

namespace vantrel {

namespace {

IoError other(const char* text) { return IoError::custom(IoErrorKind::Other, text); }

// Closes the receiving side however the thread's work ends, so that a sender waiting on a full
// channel wakes up even after a panic.
class ReceiverCloser {
 public:
  explicit ReceiverCloser(BoundedChannel<StoreCompressorMessage>& channel) : channel_(channel) {}
  ~ReceiverCloser() { channel_.close_receiver(); }
  ReceiverCloser(const ReceiverCloser&) = delete;
  ReceiverCloser& operator=(const ReceiverCloser&) = delete;

 private:
  BoundedChannel<StoreCompressorMessage>& channel_;
};

}  // namespace

IoResult<std::unique_ptr<CompressorThread>> CompressorThread::start(
    std::unique_ptr<StoreCompressor> compressor) {
  std::unique_ptr<CompressorThread> t(new CompressorThread());
  // The thread's work must be copyable; the compressor is shared with it alone and goes with
  // the work when the thread ends.
  std::shared_ptr<StoreCompressor> owned = std::move(compressor);
  auto handle = spawn_thread(kThreadName, 0, [self = t.get(), owned]() mutable {
    std::shared_ptr<StoreCompressor> compressor = std::move(owned);
    return self->run(*compressor);
  });
  if (!handle) return IoFail(handle.error());
  t->handle_.emplace(std::move(*handle));
  return t;
}

IoResult<void> CompressorThread::run(StoreCompressor& compressor) {
  ReceiverCloser closer(channel_);
  while (auto message = channel_.recv()) {
    IoResult<void> r;
    if (auto* m = std::get_if<CompressMessage>(&*message)) {
      r = compressor.compress_block(m->block, m->num_docs);
    } else {
      r = compressor.stack(std::get<StackMessage>(*message).reader);
    }
    // The compressor goes without closing: the file stays incomplete.
    if (!r) return r;
  }
  return compressor.close();
}

IoResult<void> CompressorThread::join() {
  if (!handle_) return IoFail(other("Thread already joined."));
  auto outcome = handle_->join();
  handle_.reset();
  if (!outcome) return IoFail(other("Compressing thread panicked."));
  return std::move(*outcome);
}

IoResult<void> CompressorThread::send(StoreCompressorMessage message) {
  if (!handle_) return IoFail(other("Thread already joined."));
  if (channel_.send(std::move(message))) return {};
  auto r = join();
  if (!r) return r;
  return IoFail(other("Unidentified error."));
}

IoResult<void> CompressorThread::close() {
  channel_.close_sender();
  return join();
}

CompressorThread::~CompressorThread() {
  // The handle joins when it goes.
  channel_.close_sender();
}

}  // namespace vantrel
