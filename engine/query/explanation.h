// `Explanation`: the tree that tells how a document's score was computed, built by the `explain`
// operations of weights and queries: a value, a description, sub-explanations and context texts.
#pragma once

#include <string>
#include <vector>

namespace vantrel {

class Explanation {
 public:
  Explanation(std::string description, float value)
      : description_(std::move(description)), value_(value) {}

  void add_detail(Explanation child) { details_.push_back(std::move(child)); }
  // A leaf child.
  void add_const(std::string name, float value) { details_.emplace_back(std::move(name), value); }
  void add_context(std::string text) { context_.push_back(std::move(text)); }

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  const std::vector<Explanation>& details() const { return details_; }
  const std::vector<std::string>& context() const { return context_; }

 private:
  std::string description_;
  float value_;
  std::vector<Explanation> details_;
  std::vector<std::string> context_;
};

}  // namespace vantrel
