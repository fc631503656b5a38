// Escaping text for HTML pages.
#ifndef OSTREL_SERVER_HTML_H_
#define OSTREL_SERVER_HTML_H_

#include <string>
#include <string_view>

namespace ostrel::server {

// `text` with the five characters that are special in HTML escaped.
inline std::string HtmlEscape(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char c : text) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&#34;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

}  // namespace ostrel::server

#endif  // OSTREL_SERVER_HTML_H_
