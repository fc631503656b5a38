#include "openvpn/engine/driver.h"

namespace openvpn::engine {
namespace {

// Stands in until the daemon data plane is built.
class UnavailableDriver final : public Driver {
 public:
  ClientAPI::ConnectResult run(Session&) override {
    return {true, "NO_DATA_PLANE", "this build has no tunnel data plane"};
  }
  void stop() override {}
  void reconnect(int) override {}
};

}  // namespace

std::unique_ptr<Driver> makeDefaultDriver() { return std::make_unique<UnavailableDriver>(); }

}  // namespace openvpn::engine
