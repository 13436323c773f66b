/*
 * Copies of a Resolver share one State; its atomic flag lets only the first answer reach the sink,
 * and the last copy's destruction rejects a call never answered.
 */
#include "src/shell/invoke.h"

#include <atomic>

namespace folioscan::shell {

struct Resolver::State {
  explicit State(Sink s) : sink(std::move(s)) {}
  ~State() {
    if (!done.exchange(true) && sink) sink(false, "the command ended without an answer");
  }
  Sink sink;
  std::atomic<bool> done{false};
};

Resolver::Resolver(Sink sink) : state_(std::make_shared<State>(std::move(sink))) {}

bool Resolver::answered() const { return state_->done.load(); }

void Resolver::answer(bool ok, std::string payload) const {
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(payload));
}

void deliver_invoke(const InvokeHandler& handler, InvokeCall call) {
  // Copied first: the handler gets the call by reference and may move these out.
  Resolver resolver = call.resolver;
  std::string name = call.command;
  bool known = handler && handler(call);
  if (!known) resolver.reject("Command " + name + " not found");
}

}  // namespace folioscan::shell
