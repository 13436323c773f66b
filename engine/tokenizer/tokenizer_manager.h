// `TokenizerManager`: the registry of analyzers by name. Copies of a manager share one table;
// lookups hand out independent copies of the registered analyzer, so threads never share one.
// An index holds two registries: one for text fields and one for fast fields.
#pragma once

#include <atomic>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/tokenizer/analyzer.h"

namespace vantrel {

class TokenizerManager {
 public:
  // An empty registry.
  TokenizerManager();

  // Registers `analyzer` under `name`, replacing an earlier one of that name.
  void register_analyzer(std::string name, std::unique_ptr<Analyzer> analyzer);
  // A copy of the analyzer registered under `name`, or null.
  std::unique_ptr<Analyzer> get(std::string_view name) const;

  // Whether two handles share one table.
  bool shares_table_with(const TokenizerManager& other) const { return state_ == other.state_; }

 private:
  struct StringHash {
    using is_transparent = void;
    size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
  };
  struct State {
    mutable std::shared_mutex lock;
    // Set when a writer failed inside the lock; every later use stops.
    std::atomic<bool> poisoned{false};
    std::unordered_map<std::string, std::unique_ptr<Analyzer>, StringHash, std::equal_to<>>
        analyzers;
  };
  std::shared_ptr<State> state_;
};

// A registry holding "raw", "default", "en_stem" and "whitespace".
TokenizerManager default_tokenizer_manager();

inline void register_analyzer(TokenizerManager& manager, std::string name,
                              std::unique_ptr<Analyzer> analyzer) {
  manager.register_analyzer(std::move(name), std::move(analyzer));
}

inline std::unique_ptr<Analyzer> tokenizer_manager_get(const TokenizerManager& manager,
                                                       std::string_view name) {
  return manager.get(name);
}

}  // namespace vantrel
