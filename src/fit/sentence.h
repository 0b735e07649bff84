// A message of the fit's own: the parts written one after another in the
// classic locale, so that a locale the caller has set cannot change a
// number's digits.
#ifndef FIT_SENTENCE_H_
#define FIT_SENTENCE_H_

#include <locale>
#include <sstream>
#include <string>

namespace wls::internal {

template <typename... Parts>
std::string Sentence(Parts... parts) {
  std::ostringstream text;
  text.imbue(std::locale::classic());
  (text << ... << parts);
  return text.str();
}

}  // namespace wls::internal

#endif  // FIT_SENTENCE_H_
