// The forms a script step takes; shared by the script builder and the driver
// that plays it.
#ifndef OPENVPN_ENGINE_SCRIPTED_STEPS_H_
#define OPENVPN_ENGINE_SCRIPTED_STEPS_H_

#include <chrono>
#include <cstdint>
#include <exception>
#include <string>
#include <variant>

#include "openvpn/engine/scripted.h"

namespace openvpn::engine {
namespace step {

// clang-format off
struct Emit { ClientAPI::Event event; };
struct Log { std::string text; };
struct Connected { ClientAPI::ConnectionInfo info; };
struct SetCounter { Counter counter; int64_t value; };
struct Ready { std::chrono::milliseconds delay; };
struct Pause { std::chrono::milliseconds duration; };
struct WaitForStop {};
struct WaitForReconnect {};
struct AskPause {};
struct AskCertificate { std::string alias; };
struct AskSignature { std::string alias, data, algorithm; };
struct AskSocketProtect { int socket; std::string remote; bool ipv6; };
struct End { ClientAPI::ConnectResult result; };
struct Raise { std::exception_ptr exception; };
// clang-format on
// Only in the default reconnect steps: the delay the request asked for, and
// the latest reported connection reported again.
struct ReconnectDelay {};
struct Reconnected {};

}  // namespace step

struct Script::Step {
  std::variant<step::Emit, step::Log, step::Connected, step::SetCounter, step::Ready, step::Pause,
               step::WaitForStop, step::WaitForReconnect, step::AskPause, step::AskCertificate,
               step::AskSignature, step::AskSocketProtect, step::End, step::Raise, step::ReconnectDelay,
               step::Reconnected>
      action;
};

}  // namespace openvpn::engine

#endif  // OPENVPN_ENGINE_SCRIPTED_STEPS_H_
