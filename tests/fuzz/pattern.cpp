// A pattern, a NUL and a text.
#include "fuzz.h"
#include "regexp/regexp.h"

void pellar::test::fuzz(std::string_view input) {
  const std::string_view pattern = input.substr(0, input.find('\0'));
  // Without a NUL the whole input is the pattern, and the clamp gives an empty text where substr
  // would throw past the end.
  const std::string_view text = input.substr(std::min(input.size(), pattern.size() + 1));
  const auto match = regexp::regcomp(pattern).regexec(text);
  for (std::size_t group = 0; match && group < regexp_match::group_count; ++group) {
    // A group that took no part has no bounds to check.
    if (match->startp[group] == regexp_match::unset) continue;
    require(match->startp[0] <= match->startp[group] &&
            match->startp[group] <= match->endp[group] && match->endp[group] <= match->endp[0] &&
            match->endp[0] <= text.size());
  }
}
