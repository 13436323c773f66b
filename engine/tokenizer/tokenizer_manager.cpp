/*
 * Keeps named analyzers in one table that every copy of a manager shares. Registration takes the
 * lock exclusively, and lookups take it shared and return a fresh clone. A failed write poisons
 * the table for all later calls.
 */
#include "engine/tokenizer/tokenizer_manager.h"

#include <mutex>

#include "engine/common/panic.h"

namespace vantrel {

namespace {
constexpr const char* kPoisoned = "Acquiring the lock should never fail";
}

TokenizerManager::TokenizerManager() : state_(std::make_shared<State>()) {}

void TokenizerManager::register_analyzer(std::string name, std::unique_ptr<Analyzer> analyzer) {
  std::unique_lock guard(state_->lock);
  VANTREL_ASSERT(!state_->poisoned.load(), kPoisoned);
  // If the insertion throws, the table is marked poisoned before the exception goes on, so each
  // later register or get stops at its assertion.
  try {
    state_->analyzers.insert_or_assign(std::move(name), std::move(analyzer));
  } catch (...) {
    state_->poisoned.store(true);
    throw;
  }
}

std::unique_ptr<Analyzer> TokenizerManager::get(std::string_view name) const {
  std::shared_lock guard(state_->lock);
  VANTREL_ASSERT(!state_->poisoned.load(), kPoisoned);
  auto it = state_->analyzers.find(name);
  if (it == state_->analyzers.end()) return nullptr;
  // The clone is made under the shared lock, so the caller gets its own analyzer and the
  // registered one never leaves the table.
  return it->second->clone_boxed();
}

TokenizerManager default_tokenizer_manager() {
  TokenizerManager manager;
  manager.register_analyzer("raw", raw_analyzer());
  manager.register_analyzer("default", default_analyzer());
  manager.register_analyzer("en_stem", en_stem_analyzer());
  manager.register_analyzer("whitespace", whitespace_analyzer());
  return manager;
}

}  // namespace vantrel
