/*
 * Holds the texts for SDK and backend status codes and builds status values from them. statusText
 * looks a code up in the table, and makeStatus pairs a code with that text. StateName and
 * wrongStateStatus turn run states into text.
 */
#include "quorvel/status.h"

#include <map>

#include "status_text.h"

namespace quorvel {
namespace {

const std::map<int32_t, const char*>& statusMessages() {
  // The map is built once, on first use, with thread-safe initialization of the function-local
  // static. Every lookup, from any thread, then shares it.
  static const std::map<int32_t, const char*> messages = {
      {kSuccess, "success"},
      {kServiceDescFailed, "get service desc failed"},
      {kLoginFailed, "do login failed"},
      {kConfigFailed, "require vpn config failed"},
      {kInternalVpnError, "internal vpn error"},
      {kBufferTooSmall, "buffer too small"},
      {kWrongClientState, "wrong client state"},
      {kNeedTotp, "need TOTP token"},
      {kBackendSuccess, "server-side success"},
      // The backend's refusals.
      {1308, "internal server error"},
      {1310, "wrong user or password"},
      {1311, "invalid hardware id"},
      {1312, "account suspended"},
      {1313, "password expired"},
      {1314, "no available configs"},
      {1315, "account expired"},
  };
  return messages;
}

}  // namespace

status::status(int32_t code, const std::string& message, const std::string& details) noexcept
    : code(code), message(message), details(details) {}

// An unknown code still gets a text: 42 gives "unknown code [42]".
status makeStatus(int32_t code) noexcept { return status(code, statusText(code), ""); }

std::string statusText(int32_t code) {
  auto it = statusMessages().find(code);
  if (it != statusMessages().end()) return it->second;
  return "unknown code [" + std::to_string(code) + "]";
}

std::string StateName(int32_t state) {
  static const char* const names[] = {"void",    "login_done", "sync_started", "async_started",
                                      "waiting", "exited",     "stopped"};
  // The range check guards the array index. names has seven entries, matching kVoid through
  // kStopped, so 7 or -1 give "unknown state [7]" or "unknown state [-1]".
  if (state >= kVoid && state <= kStopped) return names[state];
  return "unknown state [" + std::to_string(state) + "]";
}

status wrongStateStatus(int32_t state) {
  // State 5 gives the message "wrong client state [exited]".
  return status(kWrongClientState, "wrong client state [" + StateName(state) + "]", "");
}

}  // namespace quorvel
