// Turns what the openvpn daemon says into the engine's events, connection
// details and failures.
//
// The monitor reads two streams: the management session's lines (states,
// log records with their flags, byte counts, answers to "status", holds,
// up/down reports) and the daemon's own output, which is its log and, when it
// fails before or while its management session ends, the only place its
// reason appears. It keeps no time and does no I/O: what must happen goes to
// its Listener.
#ifndef OPENVPN_ENGINE_DAEMON_MONITOR_H_
#define OPENVPN_ENGINE_DAEMON_MONITOR_H_

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "daemon/management_line.h"
#include "daemon/transport_counters.h"
#include "openvpn/client_api.h"
#include "openvpn/engine/events.h"

namespace openvpn::engine::daemon {

// A reason for the run to end as a failure: a short label and a message.
struct Failure {
  std::string label;
  std::string message;
};

class MonitorListener {
 public:
  virtual ~MonitorListener() = default;
  virtual void emitEvent(ClientAPI::Event event) = 0;
  // A connection is up; `info` has every value the daemon gave.
  virtual void connected(ClientAPI::ConnectionInfo info) = 0;
  virtual void logLine(std::string text) = 0;
  // The run's transport byte totals have been read again.
  virtual void transportTotals(TransportCounters::Totals totals) = 0;
  // The tun device is up, or about to go away.
  virtual void tunnelUp(const std::string& device) = 0;
  virtual void tunnelDown() = 0;
  // The daemon waits for "hold release"; it would have waited `seconds`.
  virtual void holdRequested(int seconds) = 0;
  // The run cannot go on; called once, with the failure the run ends with.
  virtual void failed(const Failure& failure) = 0;
};

class Monitor {
 public:
  // Finds the address the kernel would send from to reach `ip` (the daemon
  // does not report it for UDP); an empty answer is fine.
  using SourceAddressProbe = std::function<std::string(const std::string& ip)>;

  // `servers` are the profile's entries, which name the server's host.
  Monitor(MonitorListener& listener, std::vector<ClientAPI::RemoteEntry> servers, SourceAddressProbe probe);

  void managementLine(std::string_view line);
  // One line of the daemon's standard output or error.
  void outputLine(std::string_view line);
  // The run is over: delivers the closing DISCONNECTED when it is still due.
  void finish();

  // Ends the run with `type`'s event and failure, unless it already failed.
  void failWith(EventType type, std::string info);

  bool connected() const { return connected_; }

  // Why the run failed when the daemon ended without being asked to: the
  // recorded failure, else how it ended (its exit status or signal), with
  // its last output line when that reports an error.
  // `waitStatus` is as waitpid() gives it; nothing when it is unknown.
  Failure exitFailure(std::optional<int> waitStatus) const;

 private:
  void onState(const StateLine& state);
  void onLog(const LogLine& log);
  void onNotice(const Notice& notice);
  void onUpDown(const UpDownLine& line);
  void onStatusReply(StatusReply::Step step);
  void onConnected(const StateLine& state);
  void emit(EventType type, std::string info = {});
  void fail(Failure failure);
  void newAttempt();

  MonitorListener& listener_;
  const std::vector<ClientAPI::RemoteEntry> servers_;
  SourceAddressProbe probe_;

  bool sessionSeen_ = false;  // the management session said anything at all
  bool connected_ = false;
  bool disconnectedSent_ = false;
  std::optional<Failure> failure_;

  StatusReply statusReply_;
  TransportCounters transport_;

  // What the current connection attempt has shown so far.
  std::string linkProto_;
  std::map<std::string, std::string> pushed_;  // first word -> rest
  std::map<std::string, std::string> tunEnv_;
  bool tunEnvOpen_ = false;
  bool tunEnvUp_ = false;
  std::string transportError_;  // the last error line about the link or TLS
  std::string authReason_;      // the server's text after AUTH_FAILED
  std::string notifyText_;      // the server's text with a halt or restart

  std::string exitReason_;
  std::string optionsError_;
  std::string lastOutput_;          // the last output line that says something
  bool lastOutputIsError_ = false;  // and it reports an error
};

}  // namespace openvpn::engine::daemon

#endif  // OPENVPN_ENGINE_DAEMON_MONITOR_H_
