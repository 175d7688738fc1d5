// Phonetic codes, by a variant of Metaphone. Index files store them (under the name "soundex"), so
// a change to any rule here would make the existing files useless.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace pellar {

// The code of the word's letters, at most five characters; nothing when it has no letter.
std::optional<std::string> metaphone(std::string_view word);
inline bool metaphone_compare(std::string_view word, std::string_view code) {
  return metaphone(word) == code;
}

}  // namespace pellar
