#include "router/transformer/word_case.h"

#include <unicode/brkiter.h>
#include <unicode/locid.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>

#include <climits>
#include <memory>

#include "router/transformer/utf8.h"
#include "text/unicode_case.h"

namespace mavlen::router::transformer {
namespace {

bool is_letter_or_digit(UChar32 c) { return u_isalpha(c) || u_isdigit(c); }

bool holds_letter_or_digit(const icu::UnicodeString& text) {
  for (int32_t i = 0; i < text.length(); i = text.moveIndex32(i, 1)) {
    if (is_letter_or_digit(text.char32At(i))) return true;
  }
  return false;
}

// Creating a word iterator loads its rules; one per thread is kept and reused.
icu::BreakIterator* word_iterator() {
  thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<icu::BreakIterator> created(
        icu::BreakIterator::createWordInstance(icu::Locale::getRoot(), status));
    if (U_FAILURE(status)) created.reset();
    return created;
  }();
  return iterator.get();
}

enum class LastCased { kNone, kLower, kUpper };

// Splits one segment into words at underscores and case changes (see the header).
void split_segment(const icu::UnicodeString& segment, std::vector<std::string>& words) {
  std::vector<UChar32> chars;
  for (int32_t i = 0; i < segment.length(); i = segment.moveIndex32(i, 1)) {
    chars.push_back(segment.char32At(i));
  }
  icu::UnicodeString word;
  LastCased last = LastCased::kNone;
  auto flush = [&] {
    if (holds_letter_or_digit(word)) {
      std::string utf8;
      words.push_back(word.toUTF8String(utf8));
    }
    word.remove();
    last = LastCased::kNone;
  };
  for (std::size_t i = 0; i < chars.size(); ++i) {
    const UChar32 c = chars[i];
    if (c == u'_') {
      flush();
      continue;
    }
    if (!word.isEmpty() && u_isUUppercase(c)) {
      const bool after_lower = last == LastCased::kLower;
      const bool starts_capitalised = i + 1 < chars.size() && u_isULowercase(chars[i + 1]);
      if (after_lower || starts_capitalised) flush();
    }
    word.append(c);
    if (u_isULowercase(c)) {
      last = LastCased::kLower;
    } else if (u_isUUppercase(c)) {
      last = LastCased::kUpper;
    }
  }
  flush();
}

// Lower-cases every character; a final capital sigma becomes the final small sigma.
std::string lower_word(std::string_view word) { return text::to_lower(word); }

// Upper-cases the first character and lower-cases the rest. The rest is lower-cased in the
// context of the whole word, so that a final sigma is recognised even in a two-letter word.
std::string capitalise_word(std::string_view word) {
  if (word.empty()) return {};
  const std::size_t first_length = utf8_char_length(word, 0);
  const std::string_view first = word.substr(0, first_length);
  const std::string lowered = text::to_lower(word);
  const std::string first_lowered = text::to_lower(first);
  std::string out = text::to_upper(first);
  if (lowered.compare(0, first_lowered.size(), first_lowered) == 0) {
    out.append(lowered, first_lowered.size());
  } else {
    out.append(text::to_lower(word.substr(first_length)));
  }
  return out;
}

std::string join_lowered(std::string_view text, std::string_view separator) {
  std::string out;
  bool first = true;
  for (const std::string& word : split_words(text)) {
    if (!first) out.append(separator);
    out.append(lower_word(word));
    first = false;
  }
  return out;
}

}  // namespace

std::vector<std::string> split_words(std::string_view text) {
  std::vector<std::string> words;
  // ICU indexes with 32-bit integers; no marker value comes near this, and a larger one gives
  // no words rather than a truncated conversion.
  if (text.size() > static_cast<std::size_t>(INT32_MAX)) return words;
  const icu::UnicodeString unicode = icu::UnicodeString::fromUTF8(
      icu::StringPiece(text.data(), static_cast<int32_t>(text.size())));
  icu::BreakIterator* iterator = word_iterator();
  if (iterator == nullptr) {
    split_segment(unicode, words);
    return words;
  }
  iterator->setText(unicode);
  int32_t start = iterator->first();
  for (int32_t end = iterator->next(); end != icu::BreakIterator::DONE;
       start = end, end = iterator->next()) {
    const icu::UnicodeString segment(unicode, start, end - start);
    if (holds_letter_or_digit(segment)) split_segment(segment, words);
  }
  // The iterator keeps a reference to its text; leave it on one that outlives this call.
  static const icu::UnicodeString kNoText;
  iterator->setText(kNoText);
  return words;
}

std::string camelize(std::string_view text) {
  std::string out;
  bool first = true;
  for (const std::string& word : split_words(text)) {
    out.append(first ? lower_word(word) : capitalise_word(word));
    first = false;
  }
  return out;
}

std::string dasherize(std::string_view text) { return join_lowered(text, "-"); }

std::string underscorize(std::string_view text) { return join_lowered(text, "_"); }

}  // namespace mavlen::router::transformer
