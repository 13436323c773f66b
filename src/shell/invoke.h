// One call of the page through the invoke bridge: the command name, its arguments, the
// application handle and the resolver through which exactly one answer goes back.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/shell/app_handle.h"

namespace folioscan::shell {

// The arguments as sent: a JSON value (normally an object), or a raw byte payload.
struct InvokeArgs {
  bool is_bytes = false;
  std::string json = "{}";
  std::vector<uint8_t> bytes;
};

// Takes one answer: a JSON value, or an error text (sent to the page as a string). Copies share
// the answer; answers after the first are ignored; a call dropped without an answer is rejected
// so that the page's promise never hangs. Usable from any thread.
class Resolver {
 public:
  // `ok` true: `payload` is JSON text; false: `payload` is the error text.
  using Sink = std::function<void(bool ok, std::string payload)>;

  explicit Resolver(Sink sink);

  void resolve_json(std::string json) const { answer(true, std::move(json)); }
  void reject(std::string text) const { answer(false, std::move(text)); }
  bool answered() const;

 private:
  struct State;
  void answer(bool ok, std::string payload) const;
  std::shared_ptr<State> state_;
};

struct InvokeCall {
  std::string command;
  InvokeArgs args;
  AppHandle app;
  Resolver resolver;
};

// The application's invoke handler: true when it knows the command (and answers it, now or
// later); false makes the shell answer "Command {} not found".
using InvokeHandler = std::function<bool(InvokeCall& call)>;

// Hands a call to the handler and answers unknown commands.
void deliver_invoke(const InvokeHandler& handler, InvokeCall call);

}  // namespace folioscan::shell
