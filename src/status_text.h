// The SDK's status codes and their fixed texts, and the names of a client's
// run states.
#ifndef QUORVEL_SRC_STATUS_TEXT_H_
#define QUORVEL_SRC_STATUS_TEXT_H_

#include <cstdint>
#include <string>

#include "quorvel/status.h"

namespace quorvel {

// The codes the SDK gives itself, and the backend's success code; the status
// table holds their texts. Other backend codes are only passed through.
enum StatusCode : int32_t {
  kSuccess = 0,
  kServiceDescFailed = 1201,
  kLoginFailed = 1202,
  kConfigFailed = 1203,
  kInternalVpnError = 1208,
  kBufferTooSmall = 1209,
  kWrongClientState = 1210,
  kNeedTotp = 1211,
  kBackendSuccess = 1300,
};

// The table text of `code`, or "unknown code [<code>]".
std::string statusText(int32_t code);

// Run states of a client, stored in one atomic integer.
enum RunState : int32_t {
  kVoid = 0,
  kLoginDone = 1,
  kSyncStarted = 2,
  kAsyncStarted = 3,  // entered by no operation; counts as running
  kWaiting = 4,       // entered by no operation; counts as running
  kExited = 5,
  kStopped = 6,
};

// States in which a tunnel run is in progress.
inline bool isRunning(int32_t state) { return state >= kSyncStarted && state <= kWaiting; }

// "void", "login_done", ... or "unknown state [<state>]".
std::string StateName(int32_t state);

// {kWrongClientState, "wrong client state [<name of state>]", ""}.
status wrongStateStatus(int32_t state);

}  // namespace quorvel

#endif  // QUORVEL_SRC_STATUS_TEXT_H_
