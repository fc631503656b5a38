// The tunnel run of QuorvelClientImpl and the requests that stop or
// reconnect it from other threads.
#include <chrono>
#include <thread>

#include "client_impl.h"
#include "profile_builder.h"
#include "status_text.h"

namespace quorvel::impl {

status QuorvelClientImpl::runVPNRoutine() {
  logger->info("run VPN background routine");
  if (int32_t state = runState.load(); state != kLoginDone) return wrongStateStatus(state);

  openvpn::ClientAPI::Config config;
  {
    std::lock_guard lock(stateLock);
    config = buildProfileConfig(loginResult.configResponse);
  }
  logger->info("evaluate openvpn config");
  std::function<status()> routine = createVPNRoutine(config);
  logger->info("sync start mode, call vpn routine in place");
  runState.store(kSyncStarted);
  // Read only now that "sync_started" is published: see Logout().
  status result = stopBeforeRun.load() ? endBeforeTheRun() : routine();
  logger->info("vpn thread returned an error, code {}, message \"{}\"", result.code, result.message);
  return result;
}

std::function<status()> QuorvelClientImpl::createVPNRoutine(const openvpn::ClientAPI::Config& config) {
  openvpn::ClientAPI::Config evaluated = config;
  evaluated.info = true;
  evaluated.wintun = true;
  // The verdict is not read: the connect reports an unusable profile.
  evaluateConfig(evaluated);

  return [this]() -> status {
    fatalHandled = false;
    try {
      openvpn::ClientAPI::ConnectResult connected = connect();
      runState.store(kExited);
      if (fatalStatus) return *fatalStatus;
      if (connected.error) return status(kInternalVpnError, connected.message, connected.status);
      return makeStatus(kSuccess);
    } catch (const openvpn::Exception& e) {
      runState.store(kExited);
      logger->error("openvpn exception {}", e.what());
      return status(kInternalVpnError, "openvpn fatal error", e.what());
    } catch (const std::exception& e) {
      runState.store(kExited);
      return status(kInternalVpnError, "openvpn interrupted by exception", e.what());
    }
  };
}

status QuorvelClientImpl::endBeforeTheRun() {
  logger->info("stopped before the run began, no tunnel is started");
  runState.store(kExited);
  return makeStatus(kSuccess);
}

bool QuorvelClientImpl::awaitEngineReady() const {
  // The engine wakes this wait at its ready point or when its connect
  // returns; the run state then leaves the running states shortly after.
  for (;;) {
    if (awaitReady(std::chrono::milliseconds(100))) return true;
    if (!isRunning(runState.load())) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

status QuorvelClientImpl::Logout() {
  int32_t state = runState.load();
  logger->info("logout VPN service, start mode {}", state);
  if (state == kLoginDone) {
    // The run may be about to begin: remember the stop until the next
    // login, and a run that begins with it ends at once.
    //
    // Ordering: this stores the request, then reads the run state again;
    // runVPNRoutine stores "sync_started", then reads the request. All four
    // are sequentially consistent, so in their one total order at least one
    // of the two reads comes after the other side's store: the run sees the
    // request and ends before it begins, or this sees the run and stops it
    // below like any running one. When both happen, the run ends without
    // reaching the engine's ready point, and the wait below ends with it.
    stopBeforeRun.store(true);
    state = runState.load();
    if (!isRunning(state)) {
      logger->warn("wrong client state {}", StateName(kLoginDone));
      return makeStatus(kSuccess);
    }
  }
  // A stop before the ready point would be lost: wait for it, but never
  // beyond the run.
  if (isRunning(state) && !awaitEngineReady()) return makeStatus(kSuccess);
  switch (state) {
    case kSyncStarted:
      stop();
      runState.store(kStopped);
      break;
    case kAsyncStarted:
    case kWaiting:
      stop();
      break;
    default:
      logger->warn("wrong client state {}", StateName(state));
  }
  return makeStatus(kSuccess);
}

status QuorvelClientImpl::Reconnect() {
  logger->info("reconnect vpn tunnel");
  int32_t state = runState.load();
  if (isRunning(state) && currentConnection()) {
    reconnect(1);
    return makeStatus(kSuccess);
  }
  return wrongStateStatus(state);
}

}  // namespace quorvel::impl
