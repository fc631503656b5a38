/*
 * Builds a script as a list of steps: each builder method appends one step and returns the script
 * so calls can be chained, while onStop and onReconnect replace the steps played after a stop or
 * for each reconnect request. A new script already holds default stop steps that emit
 * DISCONNECTED, and default reconnect steps that emit RECONNECTING, wait the requested delay and
 * report the latest connection again.
 */
#include "steps.h"

#include <utility>

namespace openvpn::engine {

// These defaults apply until onStop or onReconnect replaces them; ReconnectDelay and Reconnected
// appear only here, since no builder method adds them.
Script::Script()
    : stopSteps_{{step::Emit{makeEvent(EventType::DISCONNECTED)}}},
      reconnectSteps_{
          {step::Emit{makeEvent(EventType::RECONNECTING)}}, {step::ReconnectDelay{}}, {step::Reconnected{}}} {
}

Script::~Script() = default;
Script::Script(const Script&) = default;
Script& Script::operator=(const Script&) = default;
Script::Script(Script&&) noexcept = default;
Script& Script::operator=(Script&&) noexcept = default;

Script& Script::add(Step step) {
  steps_.push_back(std::move(step));
  return *this;
}

Script& Script::event(ClientAPI::Event event) { return add({step::Emit{std::move(event)}}); }
Script& Script::event(EventType type, std::string info) {
  return add({step::Emit{makeEvent(type, std::move(info))}});
}
Script& Script::log(std::string text) { return add({step::Log{std::move(text)}}); }
Script& Script::connected(ClientAPI::ConnectionInfo info) { return add({step::Connected{std::move(info)}}); }
Script& Script::counter(Counter counter, int64_t value) { return add({step::SetCounter{counter, value}}); }
Script& Script::ready(std::chrono::milliseconds delay) { return add({step::Ready{delay}}); }
Script& Script::pause(std::chrono::milliseconds duration) { return add({step::Pause{duration}}); }
Script& Script::waitForStop() { return add({step::WaitForStop{}}); }
Script& Script::waitForReconnect() { return add({step::WaitForReconnect{}}); }

Script& Script::askPauseOnConnectionTimeout() { return add({step::AskPause{}}); }
Script& Script::askCertificate(std::string alias) { return add({step::AskCertificate{std::move(alias)}}); }
Script& Script::askSignature(std::string alias, std::string data, std::string algorithm) {
  return add({step::AskSignature{std::move(alias), std::move(data), std::move(algorithm)}});
}
Script& Script::askSocketProtect(int socket, std::string remote, bool ipv6) {
  return add({step::AskSocketProtect{socket, std::move(remote), ipv6}});
}

// An End carrying a default-constructed result; fail instead builds the result from true, status
// and message in field order.
Script& Script::succeed() { return add({step::End{{}}}); }
Script& Script::fail(std::string status, std::string message) {
  return add({step::End{{true, std::move(status), std::move(message)}}});
}
Script& Script::raise(std::exception_ptr exception) { return add({step::Raise{std::move(exception)}}); }

// Only the argument's main steps are taken; its own stop and reconnect steps are dropped, so
// handlers set on a nested script have no effect.
Script& Script::onStop(Script steps) {
  stopSteps_ = std::move(steps.steps_);
  return *this;
}
Script& Script::onReconnect(Script steps) {
  reconnectSteps_ = std::move(steps.steps_);
  return *this;
}

}  // namespace openvpn::engine
