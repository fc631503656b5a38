/*
 * Gives each counter index its name, made by stringizing the identifiers of the
 * OPENVPN_ENGINE_COUNTERS list; an index outside the list yields an empty view.
 */
#include "openvpn/engine/counters.h"

#include <array>

namespace openvpn::engine {
namespace {

constexpr std::array<std::string_view, kCounterCount> kNames = {
#define OPENVPN_ENGINE_COUNTER_NAME(name) #name,
    OPENVPN_ENGINE_COUNTERS(OPENVPN_ENGINE_COUNTER_NAME)
#undef OPENVPN_ENGINE_COUNTER_NAME
};

}  // namespace

std::string_view counterName(int index) {
  if (index < 0 || index >= kCounterCount) return {};
  return kNames[static_cast<size_t>(index)];
}

}  // namespace openvpn::engine
