/*
 * Turns the tunnel daemon's management-session lines and its console output into calls on the
 * listener. managementLine() first offers each non-'>' line to statusReply_, which assembles the
 * answer to "status", and otherwise parses the line and dispatches it by kind to the on* handlers.
 * A failure is recorded once, through fail() or failWith(), and from then on most events are held
 * back while the daemon winds down. Fields about the current attempt are cleared by newAttempt()
 * on each RECONNECTING. The output side records the first options error and the last meaningful
 * line, which exitFailure() later reads.
 */
#include "daemon/monitor.h"

#include <sys/wait.h>

#include <array>
#include <utility>

#include "daemon/log_text.h"

namespace openvpn::engine::daemon {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Strips any run of trailing CR and LF, so "x\r\n" gives "x"; a line made only of line ends
// becomes empty, and both callers drop it.
std::string_view trimLineEnd(std::string_view s) {
  while (!s.empty() && (s.back() == '\r' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The daemon's state names and the events they stand for.
constexpr std::array<std::pair<std::string_view, EventType>, 9> kStateEvents = {{
    {"CONNECTING", EventType::CONNECTING},
    {"TCP_CONNECT", EventType::CONNECTING},
    {"AUTH", EventType::CONNECTING},
    {"RESOLVE", EventType::RESOLVE},
    {"WAIT", EventType::WAIT},
    {"GET_CONFIG", EventType::GET_CONFIG},
    {"ASSIGN_IP", EventType::ASSIGN_IP},
    {"ADD_ROUTES", EventType::ADD_ROUTES},
    {"AUTH_PENDING", EventType::AUTH_PENDING},
}};

// Restart reasons that mean the link or its TLS session failed.
bool isTransportFailure(std::string_view reason) {
  return reason == "tls-error" || reason == "connection-reset" || reason == "connection-failed";
}

// Log lines of a failed check of the server's certificate.
bool isCertificateFailure(std::string_view text) {
  // A "VERIFY " line counts only when it also holds "ERROR", so a "VERIFY OK" line is not treated
  // as a failure.
  return (text.starts_with("VERIFY ") && contains(text, "ERROR")) ||
         contains(text, "certificate hash verification failed");
}

bool isUnspecifiedAddress(std::string_view ip) {
  // Any of these means the daemon gave no usable local address, so onConnected() falls back to the
  // probe.
  return ip.empty() || ip == "0.0.0.0" || ip == "::" || ip == "[undef]";
}

// Gives an empty string for a missing key, so callers treat an absent option and an empty one
// alike.
std::string lookup(const std::map<std::string, std::string>& map, const std::string& key) {
  auto it = map.find(key);
  return it == map.end() ? std::string() : it->second;
}

}  // namespace

Monitor::Monitor(MonitorListener& listener, std::vector<ClientAPI::RemoteEntry> servers,
                 SourceAddressProbe probe)
    : listener_(listener), servers_(std::move(servers)), probe_(std::move(probe)) {}

void Monitor::managementLine(std::string_view raw) {
  std::string_view line = trimLineEnd(raw);
  if (line.empty()) return;
  // Set before any filtering, so that finish() sends DISCONNECTED for any session that produced at
  // least one non-empty line.
  sessionSeen_ = true;
  // Real-time messages may come between the lines of a command's answer.
  if (!line.starts_with('>')) {
    // NotPart means no status answer claims the line, and it goes on to the parser below; any
    // other step is consumed here.
    StatusReply::Step step = statusReply_.take(line);
    if (step != StatusReply::Step::NotPart) {
      onStatusReply(step);
      return;
    }
  }
  ManagementLine parsed = parseManagementLine(line);
  if (auto* state = std::get_if<StateLine>(&parsed)) {
    onState(*state);
  } else if (auto* log = std::get_if<LogLine>(&parsed)) {
    onLog(*log);
  } else if (auto* count = std::get_if<ByteCountLine>(&parsed)) {
    transport_.daemonTotals({count->bytesIn, count->bytesOut});
    listener_.transportTotals(transport_.totals());
  } else if (auto* hold = std::get_if<HoldLine>(&parsed)) {
    listener_.holdRequested(hold->seconds);
  } else if (auto* upDown = std::get_if<UpDownLine>(&parsed)) {
    onUpDown(*upDown);
  } else {
    // std::get relies on Notice being the only alternative of ManagementLine left after the checks
    // above.
    onNotice(std::get<Notice>(parsed));
  }
}

void Monitor::outputLine(std::string_view raw) {
  std::string_view line = trimLineEnd(raw);
  if (line.empty()) return;
  // Echoes of the management session's real-time messages are not log lines.
  if (line.starts_with("MANAGEMENT: >")) return;
  listener_.logLine(std::string(line));
  // Only the first options error is kept, from its marker onward: "prefix Options error: bad
  // option" keeps "Options error: bad option".
  if (optionsError_.empty() && contains(line, "Options error:")) {
    optionsError_ = std::string(line.substr(line.find("Options error:")));
  }
  // The help hint and MANAGEMENT lines never replace lastOutput_, so the daemon's own message
  // survives until exitFailure() reads it.
  if (line == "Exiting due to fatal error") {
    // The line before it is the daemon's fatal message, whatever its words.
    lastOutputIsError_ = !lastOutput_.empty();
  } else if (line != "Use --help for more information." && !line.starts_with("MANAGEMENT: ")) {
    lastOutput_ = std::string(line);
    lastOutputIsError_ = isErrorLine(line);
  }
}

void Monitor::finish() {
  // disconnectedSent_ makes repeated calls send DISCONNECTED at most once; connected_ is cleared
  // on every call.
  if (sessionSeen_ && !disconnectedSent_) {
    disconnectedSent_ = true;
    listener_.emitEvent(makeEvent(EventType::DISCONNECTED, exitReason_));
  }
  connected_ = false;
}

Failure Monitor::exitFailure(std::optional<int> waitStatus) const {
  // Precedence: a recorded failure, then an options error, then a message built from the wait
  // status.
  if (failure_) return *failure_;
  if (!optionsError_.empty()) return {"CONFIG_ERROR", optionsError_};
  std::string what = "the tunnel daemon ";
  bool failedStatus = false;
  if (!waitStatus) {
    what += "ended";
  } else if (WIFEXITED(*waitStatus)) {
    int code = WEXITSTATUS(*waitStatus);
    failedStatus = code != 0;
    what += failedStatus ? "exited with status " + std::to_string(code) : "exited";
  } else if (WIFSIGNALED(*waitStatus)) {
    failedStatus = true;
    what += "was killed by signal " + std::to_string(WTERMSIG(*waitStatus));
  } else {
    what += "ended";
  }
  if (!exitReason_.empty()) what += " (" + exitReason_ + ")";
  // Any other line is unrelated to how it ended: a daemon killed from
  // outside last logged whatever it was doing.
  if (failedStatus && lastOutputIsError_) what += ": " + lastOutput_;
  return {"DAEMON_EXITED", what};
}

void Monitor::onState(const StateLine& state) {
  // The counts follow the daemon, whatever becomes of the run.
  if (state.name == "RECONNECTING") {
    transport_.restarted();
  } else if (state.name != "EXITING") {
    transport_.attemptStarted();
  }
  // EXITING is handled even after a failure, so exitReason_ is recorded and finish() still runs.
  if (state.name == "EXITING") {
    exitReason_ = state.detail;
    connected_ = false;
    if (!failure_) {
      if (state.detail == "auth-failure") {
        // authReason_ comes from an earlier AUTH_FAILED log line of the same attempt.
        failWith(EventType::AUTH_FAILED, authReason_.empty() ? "authentication failed" : authReason_);
      } else if (state.detail == "server-pushed-halt") {
        failWith(EventType::CLIENT_HALT, notifyText_.empty() ? state.detail : notifyText_);
      } else if (state.detail == "inactive") {
        failWith(EventType::INACTIVE_TIMEOUT, state.detail);
      }
    }
    finish();
    return;
  }
  if (failure_) return;  // the run is ending; what follows is the daemon winding down
  if (state.name == "CONNECTED") {
    onConnected(state);
    return;
  }
  if (state.name == "RECONNECTING") {
    connected_ = false;
    if (isTransportFailure(state.detail)) {
      // transportError_ holds the first error line of the attempt; without one, the restart reason
      // itself is sent.
      emit(EventType::TRANSPORT_ERROR, transportError_.empty() ? state.detail : transportError_);
    } else if (state.detail == "server-pushed-connection-reset") {
      emit(EventType::CLIENT_RESTART, notifyText_.empty() ? state.detail : notifyText_);
    }
    // RECONNECTING follows any cause event; newAttempt() then clears the per-attempt data, though
    // notifyText_ and tunEnv_ are kept.
    emit(EventType::RECONNECTING, state.detail);
    newAttempt();
    return;
  }
  // A linear search over the table; a state name it does not list produces no event.
  for (const auto& [name, type] : kStateEvents) {
    if (state.name == name) {
      emit(type, state.detail);
      return;
    }
  }
}

void Monitor::onLog(const LogLine& log) {
  const std::string& text = log.text;
  if (failure_) return;
  if (std::string proto = linkProtocol(text); !proto.empty()) {
    linkProto_ = std::move(proto);
  } else if (text.starts_with("PUSH: Received control message: ")) {
    collectPushedOptions(text, pushed_);
  } else if (text.starts_with("AUTH: Received control message: AUTH_FAILED")) {
    // 43 is the length of the matched prefix: "...AUTH_FAILED,bad password" leaves ",bad
    // password", stored as "bad password"; without a comma authReason_ is left as it was.
    std::string_view rest = std::string_view(text).substr(43);
    if (rest.starts_with(",")) authReason_ = std::string(rest.substr(1));
  } else if (isCertificateFailure(text)) {
    // The early return also skips the WARN event for this line.
    failWith(EventType::CERT_VERIFY_FAIL, text);
    return;
  } else if (text.starts_with("TLS Error: ") || text.starts_with("Connection reset") ||
             (text.starts_with("TCP: connect to ") && contains(text, " failed"))) {
    // The first error of an attempt names the cause; later ones follow from it.
    if (transportError_.empty()) transportError_ = text;
  }
  // Lines recorded above still raise WARN when their flags hold 'W'.
  if (log.flags.find('W') != std::string::npos) emit(EventType::WARN, text);
}

void Monitor::onNotice(const Notice& notice) {
  switch (notice.kind) {
    case Notice::Kind::Password:
      // Never logged: these lines can carry the server's session token.
      if (failure_) return;
      if (notice.text.starts_with("Verification Failed")) {
        failWith(EventType::AUTH_FAILED, authReason_.empty() ? notice.text : authReason_);
      } else if (notice.text.starts_with("Need 'HTTP Proxy'")) {
        failWith(EventType::PROXY_NEED_CREDS, notice.text);
      } else if (notice.text.starts_with("Need ")) {
        // Other credential requests fail the run without sending an event first.
        fail(Failure{"NEED_CREDS",
                     "the profile needs credentials that the engine cannot give (" + notice.text + ")"});
      }
      return;
    case Notice::Kind::Fatal:
      if (failure_) return;
      if (contains(notice.text, "TUN/TAP")) {
        failWith(EventType::TUN_SETUP_FAILED, notice.text);
      } else {
        fail(Failure{"FATAL_ERROR", notice.text});
      }
      return;
    case Notice::Kind::InfoMsg:
      if (!failure_) emit(EventType::INFO, notice.text);
      return;
    case Notice::Kind::Echo:
      if (!failure_) emit(EventType::ECHO, notice.text);
      return;
    case Notice::Kind::Notify: {
      // "severity,type,text": the server's halt or restart notice.
      std::string_view rest = notice.text;
      // "warn,halt,bye now" gives first 4 and second 9, so notifyText_ becomes "bye now"; with
      // fewer than two commas, or nothing after the second, notifyText_ stays unchanged.
      size_t first = rest.find(',');
      size_t second = first == std::string_view::npos ? first : rest.find(',', first + 1);
      if (second != std::string_view::npos && second + 1 < rest.size()) {
        notifyText_ = std::string(rest.substr(second + 1));
      }
      return;
    }
    case Notice::Kind::Error:
      listener_.logLine("management: ERROR: " + notice.text);
      return;
    case Notice::Kind::Info:
    case Notice::Kind::Success:
    case Notice::Kind::Other:
      return;
  }
}

void Monitor::onStatusReply(StatusReply::Step step) {
  // Complete replaces the connection's counts and reports the run's totals; steps other than
  // Complete and Unreadable report nothing.
  if (step == StatusReply::Step::Complete) {
    const ConnectionTraffic& traffic = statusReply_.traffic();
    transport_.connectionTotals({traffic.bytesIn, traffic.bytesOut});
    listener_.transportTotals(transport_.totals());
  } else if (step == StatusReply::Step::Unreadable) {
    listener_.logLine("management: the answer to \"status\" lacks its transport byte counts");
  }
}

void Monitor::onUpDown(const UpDownLine& line) {
  switch (line.kind) {
    // Up and Down both open a fresh environment that the following Env lines fill until End.
    case UpDownLine::Kind::Up:
    case UpDownLine::Kind::Down:
      tunEnv_.clear();
      tunEnvOpen_ = true;
      tunEnvUp_ = line.kind == UpDownLine::Kind::Up;
      // Read the device's counters while it still exists.
      if (!tunEnvUp_) listener_.tunnelDown();
      return;
    case UpDownLine::Kind::Env:
      if (tunEnvOpen_) tunEnv_[line.name] = line.value;
      return;
    case UpDownLine::Kind::End:
      // Only an Up block reports tunnelUp, with the collected "dev" value, which may be empty.
      if (tunEnvOpen_ && tunEnvUp_) listener_.tunnelUp(lookup(tunEnv_, "dev"));
      tunEnvOpen_ = false;
      return;
  }
}

void Monitor::onConnected(const StateLine& state) {
  ClientAPI::ConnectionInfo info;
  info.serverHost = serverHost(servers_, state.remoteIp, state.remotePort);
  info.serverPort = state.remotePort;
  info.serverProto = linkProto_;
  info.serverIp = state.remoteIp;
  info.vpnIp4 = state.vpnIp4;
  info.vpnIp6 = state.vpnIp6;

  std::string gateway = word(lookup(pushed_, "route-gateway"), 0);
  if (gateway.empty() || gateway == "dhcp") {
    // Without subnet topology the second word of "ifconfig" is the peer.
    std::string ifconfig = lookup(pushed_, "ifconfig");
    gateway = lookup(pushed_, "topology") == "subnet" ? "" : word(ifconfig, 1);
  }
  if (gateway.empty()) gateway = lookup(tunEnv_, "route_vpn_gateway");
  if (gateway.empty()) gateway = lookup(tunEnv_, "ifconfig_remote");
  info.gateway4 = gateway;
  info.gateway6 = word(lookup(pushed_, "ifconfig-ipv6"), 1);
  if (info.gateway6.empty()) info.gateway6 = lookup(tunEnv_, "ifconfig_ipv6_remote");

  // The daemon reports its own address only for TCP.
  info.clientIp = isUnspecifiedAddress(state.localIp) ? "" : state.localIp;
  // The probe runs only when the daemon gave no address and the server's address is known.
  if (info.clientIp.empty() && !state.remoteIp.empty() && probe_) info.clientIp = probe_(state.remoteIp);
  info.tunName = lookup(tunEnv_, "dev");

  connected_ = true;
  // Cleared so that the first error line of a later attempt is recorded.
  transportError_.clear();
  listener_.connected(std::move(info));
}

void Monitor::emit(EventType type, std::string info) {
  listener_.emitEvent(makeEvent(type, std::move(info)));
}

void Monitor::failWith(EventType type, std::string info) {
  if (failure_) return;
  ClientAPI::Event event = makeEvent(type, std::move(info));
  // The name and text are copied before the event is moved, so the listener sees the event and
  // then failed() with the same words.
  Failure failure{event.name, event.info};
  listener_.emitEvent(std::move(event));
  fail(std::move(failure));
}

void Monitor::fail(Failure failure) {
  // Only the first failure is kept, so the listener's failed() is called once at most.
  if (failure_) return;
  failure_ = std::move(failure);
  listener_.failed(*failure_);
}

void Monitor::newAttempt() {
  linkProto_.clear();
  pushed_.clear();
  transportError_.clear();
  authReason_.clear();
}

}  // namespace openvpn::engine::daemon
