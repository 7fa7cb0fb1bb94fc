#pragma once

// Word-splitting case conversions for marker values.
//
// Words are the segments of Unicode word segmentation (UAX #29) that hold a letter or digit;
// the punctuation and spaces between them are dropped, while an apostrophe or period between
// two letters stays inside a word ("don't"). Each segment is split further: an underscore is
// dropped and ends a word; a lower-case letter followed by an upper-case one ends a word
// (uncased characters such as digits keep the state of the letter before them: "fooBar2Baz" is
// foo, Bar2, Baz); an upper-case letter followed by a lower-case one starts a word, which ends
// an acronym before its last letter ("ParseHTMLDocument" is Parse, HTML, Document).
//
// A text with no letter or digit gives the empty text. Ill-formed UTF-8 bytes read as U+FFFD.

#include <string>
#include <string_view>
#include <vector>

namespace mavlen::router::transformer {

// The words of `text`, as described above, with their original case.
std::vector<std::string> split_words(std::string_view text);

// First word lower-cased, every following word capitalised, joined with nothing: fooBarBaz.
std::string camelize(std::string_view text);

// Words lower-cased, joined with "-": parse-html-document.
std::string dasherize(std::string_view text);

// Words lower-cased, joined with "_": foo_bar2_baz.
std::string underscorize(std::string_view text);

}  // namespace mavlen::router::transformer
