#include "regex_radix_tree/child_index.h"

#include <algorithm>

#include "regex_radix_tree/node_expression.h"

namespace mavlen::regex_radix_tree {

void ChildIndex::rebuild(const Children& children, std::size_t key_position) {
  key_position_ = key_position;
  case_insensitive_ = false;
  buckets_.clear();
  unfiled_.clear();
  for (std::size_t i = 0; i < children.size(); ++i) {
    const RegexTreeNode* child = children[i].get();
    if (child == nullptr) {
      continue;
    }
    const auto position = static_cast<std::uint32_t>(i);
    const std::string* head = child->expression().head();
    if (head == nullptr || head->size() <= key_position) {
      unfiled_.push_back(position);
      continue;
    }
    const auto byte = static_cast<unsigned char>((*head)[key_position]);
    auto it = std::lower_bound(buckets_.begin(), buckets_.end(), byte,
                               [](const auto& entry, unsigned char b) { return entry.first < b; });
    if (it == buckets_.end() || it->first != byte) {
      it = buckets_.insert(it, {byte, Positions()});
    }
    it->second.push_back(position);  // ascending: positions are visited in order
    case_insensitive_ = case_insensitive_ || child->ignore_case();
  }
  recount(children);
  valid_ = true;
}

bool ChildIndex::needs_full_visit(std::string_view value) const {
  if (unverified_ > 0) {
    return true;
  }
  if (case_insensitive_) {
    const std::size_t end = std::min(value.size(), key_position_ + 1);
    for (std::size_t i = 0; i < end; ++i) {
      if (static_cast<unsigned char>(value[i]) >= 0x80) {
        return true;
      }
    }
  }
  return false;
}

const ChildIndex::Positions* ChildIndex::bucket(unsigned char byte) const {
  auto it = std::lower_bound(buckets_.begin(), buckets_.end(), byte,
                             [](const auto& entry, unsigned char b) { return entry.first < b; });
  return it != buckets_.end() && it->first == byte ? &it->second : nullptr;
}

void ChildIndex::recount(const Children& children) {
  unverified_ = 0;
  for (const auto& [byte, positions] : buckets_) {
    for (std::uint32_t position : positions) {
      if (!children[position]->expression().known_to_compile()) {
        ++unverified_;
      }
    }
  }
}

}  // namespace mavlen::regex_radix_tree
