// The directives a client profile may carry.
//
// Profiles come from outside (the backend's configuration) and the daemon
// starts as root, so the engine accepts only what a client's tunnel needs:
// transport and servers, TLS and data-channel crypto, compression, routes
// and pull filters, timers and keepalive, verbosity. Anything else is
// refused, among it everything that runs a program, loads code, opens a
// host path, or changes the daemon's identity, output or management.
// Options that can name a file exist here only as inline blocks
// (inline_blocks.h).
#ifndef OPENVPN_ENGINE_DIRECTIVE_TABLE_H_
#define OPENVPN_ENGINE_DIRECTIVE_TABLE_H_

#include <string_view>

namespace openvpn::engine {

struct DirectiveRule {
  std::string_view name;
  int minArgs;
  int maxArgs;
  // Allowed inside a <connection> block too; outside one it is a default
  // for every block.
  bool perConnection;
};

// The rule for directive `name`, or null when profiles may not carry it.
const DirectiveRule* findDirectiveRule(std::string_view name);

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_DIRECTIVE_TABLE_H_
