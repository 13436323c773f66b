#include "engine/store/compressor_thread.h"

#include <pthread.h>

#include <system_error>

namespace vantrel {

namespace {

IoError other(const char* text) { return IoError::custom(IoErrorKind::Other, text); }

}  // namespace

IoResult<std::unique_ptr<CompressorThread>> CompressorThread::start(
    std::unique_ptr<StoreCompressor> compressor) {
  std::unique_ptr<CompressorThread> t(new CompressorThread());
  try {
    t->thread_ = std::thread(
        [self = t.get(), c = std::move(compressor)]() mutable { self->run(std::move(c)); });
  } catch (const std::system_error& e) {
    return IoFail(IoError::from_errno(e.code().value()));
  }
  return t;
}

void CompressorThread::run(std::unique_ptr<StoreCompressor> compressor) {
  pthread_setname_np(pthread_self(), std::string(kThreadName).substr(0, 15).c_str());
  try {
    while (auto message = channel_.recv()) {
      IoResult<void> r;
      if (auto* m = std::get_if<CompressMessage>(&*message)) {
        r = compressor->compress_block(m->block, m->num_docs);
      } else {
        r = compressor->stack(std::get<StackMessage>(*message).reader);
      }
      if (!r) {
        error_ = r.error();
        channel_.close_receiver();
        return;  // the compressor goes without closing: the file stays incomplete
      }
    }
    if (auto r = compressor->close(); !r) error_ = r.error();
  } catch (...) {
    panicked_ = true;
  }
  channel_.close_receiver();
}

IoResult<void> CompressorThread::join() {
  if (joined_) return IoFail(other("Thread already joined."));
  joined_ = true;
  thread_.join();
  if (panicked_) return IoFail(other("Compressing thread panicked."));
  if (error_) return IoFail(*error_);
  return {};
}

IoResult<void> CompressorThread::send(StoreCompressorMessage message) {
  if (joined_) return IoFail(other("Thread already joined."));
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
  channel_.close_sender();
  if (!joined_ && thread_.joinable()) thread_.join();
}

}  // namespace vantrel
