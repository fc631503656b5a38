/*
 * Turns profile text into a Profile line by line, and reads back from it the directives and
 * servers that count. parseProfile walks the text once, holding at most one open <connection>
 * block and one open inline block, and returns on the first bad line with an error naming that
 * line. Directive lines are split into words by splitWords. directiveLine quotes arguments so that
 * they split back into the same words. Profile::find and Profile::servers work on the parsed
 * result.
 */
#include "openvpn/engine/profile.h"

#include <cstdio>
#include <optional>

#include "profile_text.h"

namespace openvpn::engine {
namespace {

// Formats a byte for error messages, e.g. 0x0c becomes "0x0c"; the 8-byte buffer holds the four
// characters and the terminating NUL.
std::string byteText(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), "0x%02x", c);
  return hex;
}

// Control characters have no place in a profile: the daemon's reader stops
// a line at a NUL, so what follows one would be read apart from the line.
std::optional<std::string> controlCharacterIn(std::string_view line) {
  // Tab is the only byte below 0x20 let through, and DEL (0x7f) is refused too; a form feed, for
  // example, yields "control character 0x0c".
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return "control character " + byteText(byte);
  }
  return std::nullopt;
}

std::optional<std::string> nonAsciiIn(std::string_view line) {
  // Every byte from 0x80 up is refused, so UTF-8 text is rejected; parseProfile applies this only
  // to directive and tag lines, not to comments or inline block bodies.
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return "byte " + byteText(byte) + " is not printable ASCII";
  }
  return std::nullopt;
}

// Splits a directive line into words; false on an unterminated quote.
bool splitWords(std::string_view line, std::vector<std::string>* words) {
  // inWord is separate from word being non-empty, so that "" still yields an empty word.
  std::string word;
  bool inWord = false;
  for (size_t i = 0; i < line.size(); ++i) {
    char c = line[i];
    // A quote inside a word continues that word rather than starting a new one, e.g. ab"c d" gives
    // the single word `abc d`.
    if (c == '"' || c == '\'') {
      size_t close = i + 1;
      inWord = true;
      for (; close < line.size() && line[close] != c; ++close) {
        // Only double quotes honour backslashes: the backslash is skipped and the next byte is
        // taken as it is; inside single quotes every byte up to the closing quote is literal.
        if (c == '"' && line[close] == '\\' && close + 1 < line.size()) ++close;
        word.push_back(line[close]);
      }
      // The inner loop ran off the line without finding the closing quote.
      if (close >= line.size()) return false;
      i = close;
    } else if (c == '\\' && i + 1 < line.size()) {
      word.push_back(line[++i]);
      inWord = true;
    } else if (isAsciiSpace(c)) {
      if (inWord) words->push_back(std::move(word));
      word.clear();
      inWord = false;
    } else {
      word.push_back(c);
      inWord = true;
    }
  }
  if (inWord) words->push_back(std::move(word));
  return true;
}

}  // namespace

// Writes a directive back as one profile line that splitWords reads into the same words. A bare
// argument is left as it is. Any other argument is double-quoted with '"' and '\' escaped; e.g.
// `C:\a b` is written as "C:\\a b".
std::string directiveLine(const Directive& directive) {
  auto bare = [](std::string_view word) {
    // An empty argument, or one that starts with a comment character, must be quoted, or it would
    // vanish or turn the rest of the line into a comment.
    if (word.empty() || word.front() == '#' || word.front() == ';') return false;
    for (char c : word) {
      if (c == ' ' || c == '\t' || c == '"' || c == '\'' || c == '\\') return false;
    }
    return true;
  };
  std::string line = directive.name;
  for (const std::string& arg : directive.args) {
    line.push_back(' ');
    if (bare(arg)) {
      line += arg;
      continue;
    }
    line.push_back('"');
    for (char c : arg) {
      if (c == '"' || c == '\\') line.push_back('\\');
      line.push_back(c);
    }
    line.push_back('"');
  }
  return line;
}

const Directive* Profile::find(const std::string& name) const {
  // Searching from the back returns the last matching line, so a later line overrides an earlier
  // one.
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

std::vector<ClientAPI::RemoteEntry> Profile::servers() const {
  // A "port", "rport" or "proto" line sets the server being read; a remote
  // line sets its host, and its port and protocol where it gives them.
  auto apply = [](const Directive& d, ClientAPI::RemoteEntry& entry) {
    // A line without arguments changes nothing.
    if (d.args.empty()) return;
    if (d.name == "remote") {
      entry.host = d.args[0];
      if (d.args.size() > 1) entry.port = d.args[1];
      if (d.args.size() > 2) entry.protocol = d.args[2];
    } else if (d.name == "port" || d.name == "rport") {
      entry.port = d.args[0];
    } else if (d.name == "proto") {
      entry.protocol = d.args[0];
    }
  };
  // Every top-level port, rport or proto line is applied in order, wherever it stands, so the last
  // one sets the default.
  ClientAPI::RemoteEntry defaults;  // what the top-level lines set for every server
  for (const Directive& d : directives) {
    if (d.name != "remote") apply(d, defaults);
  }
  std::vector<ClientAPI::RemoteEntry> out;
  if (connections.empty()) {
    // A top-level remote's own port and protocol win wherever it stands.
    for (const Directive& d : directives) {
      // Example: `proto tcp`, `remote a 443`, `port 1194`, `remote b` give a:443/tcp and
      // b:1194/tcp, because the defaults are applied before each remote's own values.
      if (d.name != "remote" || d.args.empty()) continue;
      out.push_back(defaults);
      apply(d, out.back());
    }
    return out;
  }
  // In a <connection> block the lines apply in order.
  for (const ConnectionBlock& block : connections) {
    // Each block starts from the top-level defaults; a `port` line after `remote x 443` in the
    // same block replaces 443.
    ClientAPI::RemoteEntry entry = defaults;
    bool named = false;
    for (const Directive& d : block.directives) {
      // A block without a remote that has a host adds no server.
      named = named || (d.name == "remote" && !d.args.empty());
      apply(d, entry);
    }
    if (named) out.push_back(std::move(entry));
  }
  return out;
}

tl::expected<Profile, std::string> parseProfile(const std::string& text) {
  Profile profile;
  // Points into profile.connections. It stays valid because a new block is appended only while
  // none is open; nested blocks are refused.
  ConnectionBlock* connection = nullptr;  // the open <connection> block
  std::string openTag;                    // the open inline block
  int openTagLine = 0;
  std::string body;

  int lineNumber = 0;
  size_t pos = 0;
  // The last line is read even without a trailing newline, and a final newline does not produce an
  // extra empty line; empty text gives an empty Profile.
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    // Dropping a CR that ends a line lets CRLF text through; a CR anywhere else is then refused as
    // control character 0x0d.
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    // This check runs before comments and block bodies are skipped, so it covers every line.
    if (auto bad = controlCharacterIn(raw)) return tl::unexpected(lineError(lineNumber, *bad));

    std::string_view line = trimSpace(raw);
    // While an inline block is open, every line is body text until its close tag. Neither
    // directives nor <connection> tags are recognised there.
    if (!openTag.empty()) {
      // The close tag must be the whole trimmed line.
      if (line == "</" + openTag + ">") {
        profile.inlineBlocks[openTag] = InlineBlock{std::move(body), openTagLine};
        body.clear();
        openTag.clear();
      } else {
        // The body keeps the untrimmed line, so indentation inside e.g. a certificate survives.
        body.append(raw);
        body.push_back('\n');
      }
      continue;
    }
    if (line.empty() || line[0] == '#' || line[0] == ';') continue;
    if (auto bad = nonAsciiIn(line)) return tl::unexpected(lineError(lineNumber, *bad));

    if (line[0] == '<') {
      // The shortest tag accepted is three characters, such as "<a>".
      if (line.size() < 3 || line.back() != '>') {
        return tl::unexpected(lineError(lineNumber, "malformed tag " + std::string(line)));
      }
      std::string tag(line.substr(1, line.size() - 2));
      if (tag == "connection") {
        if (connection) return tl::unexpected(lineError(lineNumber, "nested <connection> block"));
        connection = &profile.connections.emplace_back();
        connection->line = lineNumber;
      } else if (tag == "/connection") {
        if (!connection) return tl::unexpected(lineError(lineNumber, "</connection> without <connection>"));
        connection = nullptr;
      } else if (tag[0] == '/') {
        return tl::unexpected(lineError(lineNumber, "unexpected <" + tag + ">"));
      } else {
        openTag = tag;
        openTagLine = lineNumber;
      }
      continue;
    }

    std::vector<std::string> words;
    // The error names only the line, not the position of the quote.
    if (!splitWords(line, &words)) {
      return tl::unexpected(lineError(lineNumber, "unterminated quote"));
    }
    Directive directive;
    directive.name = bareDirectiveName(words.front());
    directive.args.assign(std::make_move_iterator(words.begin() + 1), std::make_move_iterator(words.end()));
    directive.line = lineNumber;
    (connection ? connection->directives : profile.directives).push_back(std::move(directive));
  }
  // An unclosed inline block is reported at its opening line, and is checked before an unclosed
  // <connection>.
  if (!openTag.empty()) {
    return tl::unexpected(lineError(openTagLine, "<" + openTag + "> block is not closed"));
  }
  if (connection) {
    return tl::unexpected(lineError(connection->line, "<connection> block is not closed"));
  }
  return profile;
}

}  // namespace openvpn::engine
