// How a document's score came about: a tree of (description, value) nodes,
// each with optional child explanations and context lines. Weights build one
// for a single document (Weight::explain); the root's value is the score the
// document gets when the query is searched with boost 1.0.
//
//   Explanation e("TermQuery, product of...", score);
//   e.add_detail(Explanation("(K1+1)", 2.2f));
//   e.add_context("Term=" + term.debug());
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "fulltext/error/error.h"

namespace fendral::query {

class Explanation {
 public:
  Explanation(std::string description, float value) : description_(std::move(description)), value_(value) {}

  void add_detail(Explanation child) {
    if (!details_) details_.emplace();
    details_->push_back(std::move(child));
  }
  void add_context(std::string line) {
    if (!context_) context_.emplace();
    context_->push_back(std::move(line));
  }

  float value() const { return value_; }
  const std::string& description() const { return description_; }
  // Absent until the first child or line is added.
  const std::optional<std::vector<Explanation>>& details() const { return details_; }
  const std::optional<std::vector<std::string>>& context() const { return context_; }

 private:
  std::string description_;
  float value_;
  std::optional<std::vector<Explanation>> details_;
  std::optional<std::vector<std::string>> context_;
};

// InvalidArgument "Document #({doc}) does not match": the explain of a
// document the weight does not hold.
FendralError does_not_match(uint32_t doc);

}  // namespace fendral::query
