#include "regex_radix_tree/child_index.h"

#include <algorithm>
#include <bit>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "regex_radix_tree/literal_pattern.h"
#include "regex_radix_tree/node_expression.h"

namespace mavlen::regex_radix_tree {

void ChildIndex::rebuild(const Children& children, std::size_t key_position) {
  key_position_ = key_position;
  case_insensitive_ = false;
  filed_.clear();
  keys_.clear();
  unfiled_.clear();
  for (std::size_t i = 0; i < children.size(); ++i) {
    RegexTreeNode* child = children[i].get();
    if (child == nullptr) {
      continue;
    }
    const auto position = static_cast<std::uint32_t>(i);
    const std::string* head = child->expression().head();
    if (head == nullptr || head->size() <= key_position) {
      unfiled_.emplace_back(position, child);
      continue;
    }
    Filed filed;
    filed.child = child;
    filed.position = position;
    filed.key = static_cast<unsigned char>((*head)[key_position]);
    const std::size_t rest = head->size() - key_position - 1;
    filed.tail_size = static_cast<unsigned char>(std::min(rest, Filed::kTail));
    filed.whole_head = rest <= Filed::kTail;
    filed.ignore_case = child->ignore_case();
    std::memcpy(filed.tail, head->data() + key_position + 1, filed.tail_size);
    filed_.push_back(filed);
    case_insensitive_ = case_insensitive_ || filed.ignore_case;
  }
  std::stable_sort(filed_.begin(), filed_.end(),
                   [](const Filed& a, const Filed& b) { return a.key < b.key; });
  keys_.clear();
  std::memset(inline_keys_, 0, sizeof inline_keys_);
  if (filed_.size() <= kInlineKeys) {
    for (std::size_t i = 0; i < filed_.size(); ++i) {
      inline_keys_[i] = filed_[i].key;
    }
  } else {
    keys_.reserve(filed_.size());
    for (const Filed& filed : filed_) {
      keys_.push_back(filed.key);
    }
  }
  recount();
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

ChildIndex::FiledRange ChildIndex::filed_under(unsigned char byte) const {
  const std::size_t count = filed_.size();
  if (count <= kInlineKeys) {
    // Keys are sorted, so the entries under `byte` are one run: its start and length.
    std::uint32_t hits = 0;
#if defined(__SSE2__)
    const __m128i keys = _mm_loadu_si128(reinterpret_cast<const __m128i*>(inline_keys_));
    hits = static_cast<std::uint32_t>(
        _mm_movemask_epi8(_mm_cmpeq_epi8(keys, _mm_set1_epi8(static_cast<char>(byte)))));
#else
    for (std::size_t i = 0; i < kInlineKeys; ++i) {
      hits |= static_cast<std::uint32_t>(inline_keys_[i] == byte) << i;
    }
#endif
    hits &= (std::uint32_t{1} << count) - 1;
    if (hits == 0) {
      return {filed_.data(), filed_.data()};
    }
    // One run of set bits: its start, and its length as the ones from there (the hardware's
    // trailing-zero count, where a population count may be a library call).
    const int start = std::countr_zero(hits);
    const Filed* first = filed_.data() + start;
    return {first, first + std::countr_one(hits >> start)};
  }
  const auto [first, last] = std::equal_range(keys_.begin(), keys_.end(), byte);
  return {filed_.data() + (first - keys_.begin()), filed_.data() + (last - keys_.begin())};
}

bool ChildIndex::may_match(const Filed& filed, std::string_view value) const {
  // The value's bytes up to the key position are ASCII whenever a case-insensitive child is
  // filed (else the lookup visits every child), so the tail lines up with the bytes after it.
  const std::string_view rest = value.substr(key_position_ + 1);
  return may_begin_with(rest, std::string_view(filed.tail, filed.tail_size), filed.ignore_case);
}

void ChildIndex::recount() {
  unverified_ = 0;
  for (const Filed& filed : filed_) {
    if (!filed.child->expression().known_to_compile()) {
      ++unverified_;
    }
  }
}

}  // namespace mavlen::regex_radix_tree
