// The index writer: creation, adds, deletes, commits, finishing and teardown. See index_writer.h.
#include "engine/indexer/index_writer.h"

#include <string>
#include <utility>

#include "engine/common/thread.h"
#include "engine/directory/directory.h"
#include "engine/indexer/delete_queue.h"
#include "engine/indexer/indexing_worker.h"
#include "engine/indexer/segment_updater.h"
#include "engine/query/term_query.h"

namespace vantrel {

namespace {
constexpr const char* kStatusPoisoned = "This lock should never be poisoned";
constexpr const char* kWorkerTail =
    ". A worker thread encountered an error (io::Error most likely) or panicked.";
}  // namespace

IndexWriterStatus::IndexWriterStatus(OperationReceiver receiver)
    : receiver_(std::optional<OperationReceiver>(std::move(receiver))) {}

std::optional<OperationReceiver> IndexWriterStatus::receiver_copy() const {
  return *receiver_.read_or_panic(kStatusPoisoned);
}

void IndexWriterStatus::kill() {
  alive_.store(false, std::memory_order_release);
  std::optional<OperationReceiver> removed;  // released after the lock
  auto guard = receiver_.write_or_panic(kStatusPoisoned);
  std::swap(removed, *guard);
}

struct IndexWriter::State {
  DirectoryLock writer_lock;
  Index index;
  size_t memory_budget_per_thread = 0;
  std::vector<JoinHandle<Result<void>>> workers;
  std::shared_ptr<IndexWriterStatus> status;
  OperationSender sender;
  SharedSegmentUpdater segment_updater;
  size_t worker_counter = 0;
  size_t num_threads = 0;
  DeleteQueue delete_queue;
  SharedStamper stamper;
  Opstamp committed_opstamp = 0;
  // Set by a failed commit: from then on the writer refuses all work.
  bool failed = false;

  State(DirectoryLock lock, Index idx, OperationSender s)
      : writer_lock(std::move(lock)), index(std::move(idx)), sender(std::move(s)) {}

  // Lets the workers see their channel closed once its queue is drained.
  void close_channel() { sender.release(); }

  // `drop_index_writer`: nothing is registered or saved from here on, every thread this writer
  // started (workers, then the updater's pools) is joined here, on the owner's thread.
  void tear_down() {
    if (segment_updater) segment_updater->kill();
    close_channel();
    for (auto& worker : workers) {
      if (worker.joinable()) (void)worker.join();
    }
    workers.clear();
    if (segment_updater) {
      wait_until_no_merge(*segment_updater);
      segment_updater->join_pools();
    }
  }
};

namespace {

VantrelError failed_commit_error() { return VantrelError::system_error(kWriterFailedCommitText); }

}  // namespace

IndexWriter::IndexWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
IndexWriter::IndexWriter(IndexWriter&& other) noexcept = default;
IndexWriter& IndexWriter::operator=(IndexWriter&& other) noexcept {
  if (this != &other) {
    if (state_) state_->tear_down();
    state_ = std::move(other.state_);
  }
  return *this;
}
IndexWriter::~IndexWriter() {
  if (state_) state_->tear_down();
}

const Index& IndexWriter::index() const { return state_->index; }
const std::shared_ptr<SegmentUpdater>& IndexWriter::segment_updater() const {
  return state_->segment_updater;
}
Opstamp IndexWriter::committed_opstamp() const { return state_->committed_opstamp; }
std::vector<std::string> IndexWriter::worker_thread_names() const {
  std::vector<std::string> names;
  for (const auto& worker : state_->workers) names.push_back(worker.name());
  return names;
}

Result<IndexWriter> create_index_writer(const Index& index, size_t num_threads,
                                        size_t memory_budget_per_thread) {
  auto lock = index.directory().take_lock(writer_lock_descriptor());
  if (!lock) {
    return Error(VantrelError::lock_failure(std::move(lock.error()), kWriterLockExplanation));
  }
  auto [sender, receiver] = bounded_channel<OperationBatch>(kOperationChannelCapacity);
  auto state = std::make_unique<IndexWriter::State>(std::move(*lock), clone_index_handle(index),
                                                    std::move(sender));
  auto meta = read_meta_file(index.directory(), index.inventory());
  if (!meta) return Error(std::move(meta.error()));
  const Opstamp committed = meta->opstamp;
  meta = {};  // only its opstamp is needed
  state->stamper = std::make_shared<Stamper>(committed);
  state->committed_opstamp = committed;

  auto updater = create_segment_updater(clone_index_handle(index), state->stamper,
                                        state->delete_queue.open_delete_cursor());
  if (!updater) return Error(std::move(updater.error()));
  state->segment_updater = std::move(*updater);
  // Files left by an interrupted commit (a deletes file written before its meta, say) would
  // collide with the files this writer's commits write under the same opstamps. The committed
  // segments are registered by now, so only dead files go; a failure here changes nothing.
  (void)garbage_collect_files(state->segment_updater->index());
  // A process killed while it replaced "meta.json" or ".managed.json" left the temporary file of
  // the replacement; nothing lists it, so garbage collection never sees it. Only this holder of
  // the writer lock replaces files now, so every such file is stale.
  (void)index.directory().remove_atomic_write_temporaries(state->writer_lock);

  state->status = std::make_shared<IndexWriterStatus>(std::move(receiver));
  state->memory_budget_per_thread = memory_budget_per_thread;
  state->num_threads = num_threads;
  IndexWriter writer(std::move(state));
  for (size_t i = 0; i < num_threads; ++i) {
    VANTREL_TRY(add_indexing_worker(writer));  // a failure tears the half-built writer down
  }
  return writer;
}

Result<void> add_indexing_worker(IndexWriter& writer) {
  IndexWriter::State& s = *writer.state_;
  std::optional<OperationReceiver> receiver = s.status->receiver_copy();
  if (!receiver) return Error(VantrelError::error_in_thread(kWorkerStartAfterKillText));
  IndexingWorker worker{std::move(*receiver),       KillGuard(s.status),
                        s.segment_updater,          s.delete_queue.open_delete_cursor(),
                        s.memory_budget_per_thread, clone_index_handle(s.index)};
  auto handle = spawn_thread("thrd-vantrel-index" + std::to_string(s.worker_counter), 0,
                             [worker = std::make_shared<IndexingWorker>(std::move(worker))] {
                               return run_indexing_worker(std::move(*worker));
                             });
  // Not started: the captured worker is released here, its armed guard killing the status.
  if (!handle) return Error(VantrelError::io(std::move(handle.error())));
  ++s.worker_counter;
  s.workers.push_back(std::move(*handle));
  return {};
}

Result<Opstamp> add_document_to_writer(IndexWriter& writer, VantrelDocument document) {
  IndexWriter::State& s = *writer.state_;
  if (s.failed) return Error(failed_commit_error());
  const Opstamp opstamp = s.stamper->stamp();
  OperationBatch batch;
  batch.push_back(AddOperation{opstamp, std::move(document)});
  if (!s.status->is_alive() || !s.sender.send(std::move(batch))) {
    return Error(
        VantrelError::error_in_thread(std::string("An index writer was killed.") + kWorkerTail));
  }
  return opstamp;
}

void delete_documents_by_term(IndexWriter& writer, const Term& term) {
  IndexWriter::State& s = *writer.state_;
  if (s.failed) return;
  TermQuery query(term, RecordOption::Basic);
  auto weight = query.weight(ScoringMode::disabled(*s.index.schema()));
  const Opstamp opstamp = s.stamper->stamp();
  if (!weight) return;  // e.g. a field that is not indexed: nothing to delete
  s.delete_queue.push(DeleteOperation{opstamp, std::move(*weight)});
}

void set_merge_policy(IndexWriter& writer, std::shared_ptr<const MergePolicy> policy) {
  writer.state_->segment_updater->set_merge_policy(std::move(policy));
}

namespace {

// The commit proper; any error leaves the writer failed.
Result<Opstamp> run_commit(IndexWriter& writer, IndexWriter::State& s) {
  auto [sender, receiver] = bounded_channel<OperationBatch>(kOperationChannelCapacity);
  s.sender = std::move(sender);  // the old channel closes once drained
  s.status = std::make_shared<IndexWriterStatus>(std::move(receiver));

  std::vector<JoinHandle<Result<void>>> workers = std::move(s.workers);
  s.workers.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    auto outcome = workers[i].join();
    if (!outcome) {
      // The rest are joined by the teardown; the writer is failed from here.
      for (size_t j = i + 1; j < workers.size(); ++j) s.workers.push_back(std::move(workers[j]));
      return Error(VantrelError::error_in_thread("Any { .. }"));
    }
    if (!*outcome) {
      for (size_t j = i + 1; j < workers.size(); ++j) s.workers.push_back(std::move(workers[j]));
      return Error(std::move(outcome->error()));
    }
    VANTREL_TRY(add_indexing_worker(writer));
  }

  const Opstamp opstamp = s.stamper->stamp();
  SegmentUpdater* updater = s.segment_updater.get();
  auto committed = wait_future_result(schedule_segment_update<Opstamp>(
      *updater, [updater, opstamp]() { return commit_job(*updater, opstamp, std::nullopt); }));
  if (!committed) return committed;
  s.committed_opstamp = *committed;
  return committed;
}

}  // namespace

Result<Opstamp> commit_index_writer(IndexWriter& writer) {
  IndexWriter::State& s = *writer.state_;
  if (s.failed) return Error(failed_commit_error());
  auto result = run_commit(writer, s);
  if (!result) s.failed = true;
  return result;
}

tl::expected<void, std::string> wait_merging_threads(IndexWriter writer) {
  IndexWriter::State& s = *writer.state_;
  auto committed = commit_index_writer(writer);
  if (!committed) return tl::unexpected(committed.error().display());  // torn down on return

  s.close_channel();
  std::vector<JoinHandle<Result<void>>> workers = std::move(s.workers);
  s.workers.clear();
  for (size_t i = 0; i < workers.size(); ++i) {
    auto outcome = workers[i].join();
    if (!outcome || !*outcome) {
      for (size_t j = i + 1; j < workers.size(); ++j) s.workers.push_back(std::move(workers[j]));
      std::string context = !outcome ? "Worker thread panicked." : "Worker thread failed.";
      return tl::unexpected(VantrelError::error_in_thread(context + kWorkerTail).display());
    }
  }
  wait_until_no_merge(*s.segment_updater);
  return {};  // the teardown joins the updater's pools
}

}  // namespace vantrel
