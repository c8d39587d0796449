/*
 * Merges token usage field by field, so the resulting counts may stem from different reports.
 */
#include "assistant/records/run.h"

#include <algorithm>

namespace velk::assistant {

namespace {

void merge_count(std::optional<std::uint64_t>& self, const std::optional<std::uint64_t>& other) {
  // An absent count leaves the stored one alone: 5 stays 5, and absent stays absent, not 0.
  if (!other) return;
  self = self ? std::max(*self, *other) : *other;
}

}  // namespace

void RunUsage::merge_turn_report(const RunUsage& other) {
  merge_count(input_tokens, other.input_tokens);
  merge_count(output_tokens, other.output_tokens);
  merge_count(reasoning_tokens, other.reasoning_tokens);
  merge_count(total_tokens, other.total_tokens);
}

}  // namespace velk::assistant
