// An OpenVPN profile, parsed: directives with their arguments, <connection>
// blocks and inline blocks such as <ca>.
#ifndef OPENVPN_ENGINE_PROFILE_H_
#define OPENVPN_ENGINE_PROFILE_H_

#include <string>
#include <string_view>
#include <tl/expected.hpp>
#include <vector>

#include "openvpn/client_api.h"

namespace openvpn::engine {

struct Directive {
  std::string name;  // without a leading "--"
  std::vector<std::string> args;
  int line = 0;  // 1-based line of the profile text
};

struct InlineBlock {
  std::string tag;   // e.g. "ca"
  std::string body;  // the lines between the tags, each ending with '\n'
  int line = 0;      // the line of the opening tag
};

struct ConnectionBlock {
  std::vector<Directive> directives;  // in order
  int line = 0;                       // the line of its <connection> tag

  // The block's last directive called `name`; null when there is none.
  const Directive* find(const std::string& name) const;
};

struct Profile {
  std::vector<Directive> directives;         // outside any block, in order
  std::vector<ConnectionBlock> connections;  // in order
  // In profile order. Wherever a block stands it applies to the whole
  // profile; what a later block of the same tag does to an earlier one is
  // the profile policy's to say.
  std::vector<InlineBlock> inlineBlocks;
  // The warnings for the lines the engine approved but leaves out of what
  // the daemon reads, in line order, e.g. `ignoring "user" (profile
  // line 12): ...`; empty until a profile is approved.
  std::vector<std::string> ignored;

  // The last top-level directive called `name`, the one that counts for a
  // directive that holds one value; null when there is none.
  const Directive* find(const std::string& name) const;
  // The last inline block <tag>; null when there is none.
  const InlineBlock* block(std::string_view tag) const;
  // The servers to try, in order: the remotes of the <connection> blocks, or
  // the top-level remote lines when there are no blocks. Each with the port
  // and protocol the daemon takes for it, as the daemon reads the lines
  // written by the engine (every top-level line before the blocks); empty
  // where no line gives one.
  std::vector<ClientAPI::RemoteEntry> servers() const;
};

// Parses profile text as the daemon reads it: one directive per line, its
// words split at blanks; a word that starts with a double quote runs to the
// next unescaped one, one that starts with a single quote to the next
// single quote; a backslash outside single quotes escapes a backslash, a
// double quote or a blank; where a word could start, '#' or ';' starts a
// comment that runs to the line end; "<tag>" ... "</tag>" encloses a block,
// which the daemon ends at any line that starts with its close tag: the
// engine refuses such a line unless a comment at most follows the tag.
// The text may hold no control character but tab (a carriage return just
// before a line end is dropped), and words only printable ASCII. The error
// names the offending line.
tl::expected<Profile, std::string> parseProfile(const std::string& text);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_PROFILE_H_
