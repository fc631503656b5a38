// Texts from outside rendered safe for one line of a message.
#ifndef OSTREL_QUOTE_H_
#define OSTREL_QUOTE_H_

#include <string>
#include <string_view>

namespace ostrel {

// Renders `text` as a double-quoted literal fit for one line of a message:
// '"' and '\' get a backslash; \a \b \f \n \r \t \v their short forms;
// other control bytes, DEL and each byte of malformed UTF-8 become \xNN;
// other code points that do not print (spaces but the ASCII one, format
// and private-use characters, unassigned code points) become \uNNNN or
// \UNNNNNNNN; everything printable is kept as UTF-8. Hex digits are
// lower-case.
std::string Quote(std::string_view text);

// `text` with every control character escaped, so that it cannot break a
// log line or pose as one: \a \b \f \n \r \t \v in their short forms,
// other bytes below 0x20 and DEL as \xNN, the C1 controls U+0080-U+009F and
// the line and paragraph separators U+2028 and U+2029 as \uNNNN, and the
// backslash itself as \\, so that an escape in the text cannot pass for one
// of ours. Everything else, malformed UTF-8 included, is kept byte for byte.
std::string EscapeControls(std::string_view text);

}  // namespace ostrel

#endif  // OSTREL_QUOTE_H_
