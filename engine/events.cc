/*
 * Builds a ClientAPI::Event from a type number: its name comes from the event list, and its flags
 * from its place there.
 */
#include "openvpn/engine/events.h"

#include <array>

namespace openvpn::engine {
namespace {

constexpr std::array<const char*, kEventTypeCount> kNames = {
#define OPENVPN_ENGINE_EVENT_NAME(name) #name,
    OPENVPN_ENGINE_EVENT_TYPES(OPENVPN_ENGINE_EVENT_NAME)
#undef OPENVPN_ENGINE_EVENT_NAME
};

// List order sets the flags: every type from TRANSPORT_ERROR on is an error, and every type from
// AUTH_FAILED on is also fatal.
constexpr int kFirstError = static_cast<int>(EventType::TRANSPORT_ERROR);
constexpr int kFirstFatal = static_cast<int>(EventType::AUTH_FAILED);

}  // namespace

ClientAPI::Event makeEvent(int type, std::string info) {
  ClientAPI::Event event;
  event.info = std::move(info);
  // Out of range, for example -1: the name says so, both flags stay false and info is kept.
  if (type < 0 || type >= kEventTypeCount) {
    event.name = "UNKNOWN_EVENT_TYPE";
    return event;
  }
  event.name = kNames[static_cast<size_t>(type)];
  event.error = type >= kFirstError;
  event.fatal = type >= kFirstFatal;
  return event;
}

}  // namespace openvpn::engine
