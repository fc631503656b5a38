#include "openvpn/engine/profile.h"

#include <cstdio>
#include <optional>
#include <utility>

#include "profile/profile_text.h"

namespace openvpn::engine {
namespace {

std::string byteText(unsigned char c) {
  char hex[8];
  std::snprintf(hex, sizeof(hex), "0x%02x", c);
  return hex;
}

// Control characters have no place in a profile: the daemon's reader stops
// a line at a NUL, so what follows one would be read apart from the line.
std::optional<std::string> controlCharacterIn(std::string_view line) {
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if ((byte < 0x20 && byte != '\t') || byte == 0x7f) return "control character " + byteText(byte);
  }
  return std::nullopt;
}

std::optional<std::string> nonAsciiIn(std::string_view line) {
  for (char c : line) {
    auto byte = static_cast<unsigned char>(c);
    if (byte >= 0x80) return "byte " + byteText(byte) + " is not printable ASCII";
  }
  return std::nullopt;
}

// Splits a directive line into words as the daemon does, or says why the
// daemon would refuse the line. A quote starts a quoted word only where a
// word starts (inside a bare word it is a plain character), and its closing
// quote ends the word. Where a word could start, '#' or ';' starts a
// comment. Outside single quotes a backslash escapes a backslash, a double
// quote or a blank; before anything else the daemon refuses it.
tl::expected<std::vector<std::string>, std::string> splitWords(std::string_view line) {
  enum class State { kBetween, kBare, kDoubleQuoted, kSingleQuoted };
  std::vector<std::string> words;
  std::string word;
  State state = State::kBetween;
  bool escaped = false;
  auto endWord = [&] {
    words.push_back(std::move(word));
    word.clear();
    state = State::kBetween;
  };
  for (char c : line) {
    if (!escaped && c == '\\' && state != State::kSingleQuoted) {
      escaped = true;
      continue;
    }
    const bool wasEscaped = std::exchange(escaped, false);
    switch (state) {
      case State::kBetween:
        // An escaped blank between words is dropped, an escaped '#' still
        // starts a comment.
        if (isAsciiSpace(c)) continue;
        if (isCommentStart(c)) return words;
        if (!wasEscaped && (c == '"' || c == '\'')) {
          state = c == '"' ? State::kDoubleQuoted : State::kSingleQuoted;
          continue;
        }
        state = State::kBare;
        break;
      case State::kBare:
        if (!wasEscaped && isAsciiSpace(c)) {
          endWord();
          continue;
        }
        break;
      case State::kDoubleQuoted:
        if (!wasEscaped && c == '"') {
          endWord();
          continue;
        }
        break;
      case State::kSingleQuoted:
        if (c == '\'') {
          endWord();
          continue;
        }
        break;
    }
    if (wasEscaped && c != '\\' && c != '"' && !isAsciiSpace(c)) {
      return tl::unexpected("backslash before \"" + std::string(1, c) +
                            "\", which only a backslash, a double quote or a blank may follow");
    }
    word.push_back(c);
  }
  // The daemon's backslash would escape the line end itself.
  if (escaped) return tl::unexpected(std::string("backslash at the end of the line"));
  if (state == State::kDoubleQuoted || state == State::kSingleQuoted) {
    return tl::unexpected(std::string("unterminated quote"));
  }
  if (state == State::kBare) endWord();
  return words;
}

// How `line`, trimmed, stands to the close tag of block <tag>. The daemon
// ends a block at any line that starts with its close tag, whatever follows
// it; the engine takes only a close tag that a comment at most follows.
enum class Close { kNone, kClose, kTextAfter };

Close closeTagIn(std::string_view line, std::string_view tag) {
  std::string close = "</" + std::string(tag) + ">";
  if (!line.starts_with(close)) return Close::kNone;
  std::string_view rest = trimSpace(line.substr(close.size()));
  return rest.empty() || isCommentStart(rest.front()) ? Close::kClose : Close::kTextAfter;
}

std::string textAfter(std::string_view tag) { return "text after </" + std::string(tag) + ">"; }

// Whether the daemon would end block <tag> inside `raw`, a line the engine
// reads as part of the block: the daemon reads a line longer than its limit
// in pieces, and a piece that starts with the close tag ends the block.
bool daemonClosesWithin(std::string_view raw, std::string_view tag) {
  constexpr size_t kPiece = kMaxLineLength + 1;
  for (size_t at = kPiece; at < raw.size(); at += kPiece) {
    if (closeTagIn(trimSpace(raw.substr(at, kPiece)), tag) != Close::kNone) return true;
  }
  return false;
}

const Directive* lastNamed(const std::vector<Directive>& directives, const std::string& name) {
  for (auto it = directives.rbegin(); it != directives.rend(); ++it) {
    if (it->name == name) return &*it;
  }
  return nullptr;
}

}  // namespace

std::string directiveLine(const Directive& directive) {
  auto bare = [](std::string_view word) {
    if (word.empty() || isCommentStart(word.front())) return false;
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

const Directive* ConnectionBlock::find(const std::string& name) const { return lastNamed(directives, name); }

const Directive* Profile::find(const std::string& name) const { return lastNamed(directives, name); }

const InlineBlock* Profile::block(std::string_view tag) const {
  for (auto it = inlineBlocks.rbegin(); it != inlineBlocks.rend(); ++it) {
    if (it->tag == tag) return &*it;
  }
  return nullptr;
}

std::vector<ClientAPI::RemoteEntry> Profile::servers() const {
  // A "port", "rport" or "proto" line sets the server being read; a remote
  // line sets its host, and its port and protocol where it gives them.
  auto apply = [](const Directive& d, ClientAPI::RemoteEntry& entry) {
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
  ClientAPI::RemoteEntry defaults;  // what the top-level lines set for every server
  for (const Directive& d : directives) {
    if (d.name != "remote") apply(d, defaults);
  }
  std::vector<ClientAPI::RemoteEntry> out;
  if (connections.empty()) {
    // A top-level remote's own port and protocol win wherever it stands.
    for (const Directive& d : directives) {
      if (d.name != "remote" || d.args.empty()) continue;
      out.push_back(defaults);
      apply(d, out.back());
    }
    return out;
  }
  // In a <connection> block the lines apply in order.
  for (const ConnectionBlock& block : connections) {
    ClientAPI::RemoteEntry entry = defaults;
    bool named = false;
    for (const Directive& d : block.directives) {
      named = named || (d.name == "remote" && !d.args.empty());
      apply(d, entry);
    }
    if (named) out.push_back(std::move(entry));
  }
  return out;
}

tl::expected<Profile, std::string> parseProfile(const std::string& text) {
  Profile profile;
  ConnectionBlock* connection = nullptr;  // the open <connection> block
  std::string openTag;                    // the open inline block
  int openTagLine = 0;
  std::string body;

  int lineNumber = 0;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    std::string_view raw(text.data() + pos, end - pos);
    pos = end + 1;
    ++lineNumber;
    if (!raw.empty() && raw.back() == '\r') raw.remove_suffix(1);
    if (auto bad = controlCharacterIn(raw)) return tl::unexpected(lineError(lineNumber, *bad));

    std::string_view line = trimSpace(raw);
    if (!openTag.empty()) {
      switch (closeTagIn(line, openTag)) {
        case Close::kClose:
          profile.inlineBlocks.push_back(InlineBlock{std::move(openTag), std::move(body), openTagLine});
          body.clear();
          openTag.clear();
          break;
        case Close::kTextAfter:
          return tl::unexpected(lineError(lineNumber, textAfter(openTag)));
        case Close::kNone:
          if (daemonClosesWithin(raw, openTag)) {
            return tl::unexpected(lineError(lineNumber, "<" + openTag +
                                                            "> block: the daemon would end the block inside "
                                                            "this line, which is longer than the " +
                                                            std::to_string(kMaxLineLength) +
                                                            " bytes it reads as one"));
          }
          body.append(raw);
          body.push_back('\n');
          break;
      }
      continue;
    }
    if (connection) {
      Close close = closeTagIn(line, "connection");
      if (close == Close::kTextAfter) return tl::unexpected(lineError(lineNumber, textAfter("connection")));
      if (close == Close::kClose) {
        connection = nullptr;
        continue;
      }
    }

    auto words = splitWords(raw);
    if (!words) return tl::unexpected(lineError(lineNumber, words.error()));
    if (words->empty()) continue;  // blank, or a comment
    for (const std::string& word : *words) {
      if (auto bad = nonAsciiIn(word)) return tl::unexpected(lineError(lineNumber, *bad));
    }

    const std::string& first = words->front();
    if (first.starts_with('<')) {
      if (words->size() != 1 || first.size() < 3 || !first.ends_with('>')) {
        return tl::unexpected(lineError(lineNumber, "malformed tag " + std::string(line)));
      }
      std::string tag = first.substr(1, first.size() - 2);
      if (tag == "connection") {
        if (connection) return tl::unexpected(lineError(lineNumber, "nested <connection> block"));
        connection = &profile.connections.emplace_back();
        connection->line = lineNumber;
      } else if (tag == "/connection") {
        return tl::unexpected(lineError(lineNumber, "</connection> without <connection>"));
      } else if (tag[0] == '/') {
        return tl::unexpected(lineError(lineNumber, "unexpected <" + tag + ">"));
      } else {
        openTag = tag;
        openTagLine = lineNumber;
      }
      continue;
    }

    Directive directive;
    directive.name = bareDirectiveName(first);
    directive.args.assign(std::make_move_iterator(words->begin() + 1), std::make_move_iterator(words->end()));
    directive.line = lineNumber;
    (connection ? connection->directives : profile.directives).push_back(std::move(directive));
  }
  if (!openTag.empty()) {
    return tl::unexpected(lineError(openTagLine, "<" + openTag + "> block is not closed"));
  }
  if (connection) {
    return tl::unexpected(lineError(connection->line, "<connection> block is not closed"));
  }
  return profile;
}

}  // namespace openvpn::engine
