// The delete queue's blocks, their links and the cursors walking them.
#include "engine/indexer/delete_queue.h"

#include <string_view>
#include <utility>
#include <variant>

#include "engine/common/sync.h"

namespace vantrel {
namespace delete_queue_detail {

namespace {
constexpr std::string_view kLinkPoisoned = "Failed to acquire write lock in delete queue";
constexpr std::string_view kQueuePoisoned = "Failed to acquire write lock on delete queue writer";
}  // namespace

struct Queued {
  std::vector<DeleteOperation> pending;
  // The newest published block; never owning, so that the queue keeps no block alive.
  std::weak_ptr<DeleteBlock> last_block;
};

struct QueueState {
  PoisonableRwLock<Queued> queued;
};

using Operations = std::shared_ptr<const std::vector<DeleteOperation>>;

// Open: nothing follows yet, the next block will come from this queue's pending operations.
// Closed: the block that follows, for good.
using Link = std::variant<std::shared_ptr<QueueState>, std::shared_ptr<DeleteBlock>>;

struct DeleteBlock {
  DeleteBlock(Operations ops, std::shared_ptr<QueueState> queue)
      : operations(std::move(ops)), next(Link(std::move(queue))) {}
  ~DeleteBlock();

  const Operations operations;
  PoisonableRwLock<Link> next;

  size_t size() const { return operations->size(); }
  // The following block, publishing the pending operations when none follows yet; null when
  // nothing is pending.
  std::shared_ptr<DeleteBlock> following();
  // Detaches the block that follows, if any, for this block's destruction.
  std::shared_ptr<DeleteBlock> take_following();
};

namespace {
const Operations& no_operations() {
  static const Operations empty = std::make_shared<const std::vector<DeleteOperation>>();
  return empty;
}
}  // namespace

std::shared_ptr<DeleteBlock> DeleteBlock::following() {
  {
    auto link = next.read_or_panic(kLinkPoisoned);
    if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&*link)) return *closed;
  }
  auto link = next.write_or_panic(kLinkPoisoned);
  if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&*link)) return *closed;
  auto queue = std::get<std::shared_ptr<QueueState>>(*link);
  std::shared_ptr<DeleteBlock> block;
  {
    auto queued = queue->queued.write_or_panic(kQueuePoisoned);
    if (queued->pending.empty()) return nullptr;
    auto pending = std::exchange(queued->pending, {});
    pending.shrink_to_fit();
    block = std::make_shared<DeleteBlock>(
        std::make_shared<const std::vector<DeleteOperation>>(std::move(pending)), queue);
    queued->last_block = block;
  }
  *link = block;  // releases this block's hold on the queue
  return block;
}

std::shared_ptr<DeleteBlock> DeleteBlock::take_following() {
  // Runs during destruction, which must not fail: a Closed link is whole even if poisoned.
  auto locked = next.write();
  auto link = locked ? std::move(*locked) : std::move(locked.error()).into_inner();
  if (auto* closed = std::get_if<std::shared_ptr<DeleteBlock>>(&*link)) return std::move(*closed);
  return nullptr;
}

// A cursor far behind may be the last holder of a long chain. Releasing the chain block by block
// here, instead of each block releasing the next from its own destructor, keeps the stack flat.
// Only a block whose link is Closed is detached; such a block is never the queue's last block,
// so nothing but strong references reach it and a sole holder stays the sole holder.
DeleteBlock::~DeleteBlock() {
  auto chain = take_following();
  while (chain && chain.use_count() == 1) {
    auto after = chain->take_following();
    chain.reset();
    chain = std::move(after);
  }
}

}  // namespace delete_queue_detail

using delete_queue_detail::DeleteBlock;
using delete_queue_detail::kQueuePoisoned;
using delete_queue_detail::QueueState;

DeleteQueue::DeleteQueue() : state_(std::make_shared<QueueState>()) {}

void DeleteQueue::push(DeleteOperation operation) {
  auto queued = state_->queued.write_or_panic(kQueuePoisoned);
  queued->pending.push_back(std::move(operation));
}

DeleteCursor DeleteQueue::open_delete_cursor() const {
  {
    auto queued = state_->queued.read_or_panic(kQueuePoisoned);
    if (auto last = queued->last_block.lock()) {
      size_t end = last->size();
      return DeleteCursor(std::move(last), end);
    }
  }
  auto queued = state_->queued.write_or_panic(kQueuePoisoned);
  if (auto last = queued->last_block.lock()) {
    size_t end = last->size();
    return DeleteCursor(std::move(last), end);
  }
  auto block = std::make_shared<DeleteBlock>(delete_queue_detail::no_operations(), state_);
  queued->last_block = block;
  return DeleteCursor(std::move(block), 0);
}

bool DeleteCursor::peek() {
  if (position_ < block_->size()) return true;
  auto following = block_->following();
  if (!following) return false;
  block_ = std::move(following);
  position_ = 0;
  return true;
}

const DeleteOperation* DeleteCursor::current() {
  if (!peek()) return nullptr;
  return &(*block_->operations)[position_];
}

bool DeleteCursor::advance() {
  if (!peek()) return false;
  ++position_;
  return true;
}

void DeleteCursor::skip_to(Opstamp target) {
  while (const DeleteOperation* op = current()) {
    if (op->opstamp >= target) return;
    ++position_;
  }
}

}  // namespace vantrel
