#include "daemon/daemon_driver.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include "daemon/daemon_account.h"
#include "daemon/daemon_config.h"
#include "daemon/daemon_process.h"
#include "daemon/file_system_ruleset.h"
#include "daemon/host_privileges.h"
#include "daemon/launch_plan.h"
#include "daemon/line_reader.h"
#include "daemon/monitor.h"
#include "daemon/source_address.h"
#include "daemon/start_advice.h"
#include "daemon/system_error.h"
#include "daemon/tun_counters.h"

namespace openvpn::engine::daemon {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using std::chrono::seconds;

// How long the daemon may take to end after SIGTERM before it is killed.
constexpr auto kTerminateGrace = seconds(5);
// How long the daemon may take to open its management session.
constexpr auto kManagementWithin = seconds(30);
// How long the management session is still read once the daemon has ended.
constexpr auto kDrainFor = seconds(2);
// While the tunnel is up the counters are read this often: the daemon
// reports its own only as traffic passes, the tun device never.
constexpr auto kCountersEvery = seconds(1);
// Without a process descriptor the loop looks for the daemon's end this often.
constexpr auto kReapPoll = milliseconds(100);

// The run's timed events. Each is pending at most once; the loop sleeps until
// the earliest.
enum class Deadline {
  HoldRelease,  // the daemon's hold is released
  Reconnect,    // a requested reconnection begins
  Connect,      // a connecting phase that has not connected times out
  Kill,         // a daemon that has not ended after SIGTERM is killed
  Management,   // a daemon that has not opened its management session fails
  Drain,        // the daemon has ended: its management session is read no longer
  Counters,     // the counters are read again
  kCount
};

// Where a run is. It moves forward only, except that a paused run resumes
// into Running; Failing and Stopping are its ends, reached from any other.
enum class Phase {
  Starting,  // until the daemon's first hold is released: the session is not ready
  Running,   // ready: stop and reconnect requests reach the loop
  Paused,    // a connection time-out paused the run until a reconnect
  Failing,   // the daemon is asked to end; the run fails with the failure recorded first
  Stopping,  // the daemon is asked to end on a stop request; the run succeeds
};

class Deadlines {
 public:
  bool pending(Deadline which) const { return at(which).has_value(); }
  void set(Deadline which, Clock::time_point when) { at(which) = when; }
  void clear(Deadline which) { at(which).reset(); }
  // Pending and come.
  bool reached(Deadline which, Clock::time_point now) const { return pending(which) && now >= *at(which); }
  // Reached, and no longer pending.
  bool take(Deadline which, Clock::time_point now) {
    if (!reached(which, now)) return false;
    clear(which);
    return true;
  }
  std::optional<Clock::time_point> earliest() const {
    std::optional<Clock::time_point> next;
    for (const auto& deadline : deadlines_) {
      if (deadline && (!next || *deadline < *next)) next = deadline;
    }
    return next;
  }

 private:
  std::optional<Clock::time_point>& at(Deadline which) { return deadlines_[static_cast<size_t>(which)]; }
  const std::optional<Clock::time_point>& at(Deadline which) const {
    return deadlines_[static_cast<size_t>(which)];
  }

  std::array<std::optional<Clock::time_point>, static_cast<size_t>(Deadline::kCount)> deadlines_;
};

// Every run that starts no daemon ends this one way: the host sees the
// failure as an event and in one log line, as a daemon's own failure to set
// up would show.
ClientAPI::ConnectResult startFailed(Session& session, const StartFailure& failure) {
  session.log(failure.reason);
  ClientAPI::Event event = makeEvent(failure.event, failure.reason);
  session.emit(event);
  return {true, event.name, event.info};
}

std::string joinArguments(const std::vector<std::string>& args) {
  std::string line;
  for (const std::string& arg : args) {
    if (!line.empty()) line.push_back(' ');
    line += arg;
  }
  return line;
}

}  // namespace

// One run of the daemon: its process, its management session and the loop.
class DaemonDriver::Run final : public MonitorListener {
 public:
  Run(DaemonDriver& driver, Session& session, DaemonProcess process, ManagementEndpoint endpoint)
      : driver_(driver),
        session_(session),
        process_(std::move(process)),
        endpoint_(std::move(endpoint)),
        monitor_(*this, session.profile().servers(), sourceAddressFor),
        timeout_(session.config().connectTimeoutSeconds) {}

  ClientAPI::ConnectResult loop();

  // MonitorListener
  void emitEvent(ClientAPI::Event event) override { session_.emit(event); }
  void connected(ClientAPI::ConnectionInfo info) override {
    deadlines_.clear(Deadline::Connect);
    session_.reportConnected(std::move(info));
  }
  void logLine(std::string text) override { session_.log(std::move(text)); }
  void transportTotals(TransportCounters::Totals totals) override {
    session_.setCounter(Counter::BYTES_IN, totals.bytesIn);
    session_.setCounter(Counter::BYTES_OUT, totals.bytesOut);
  }
  void tunnelUp(const std::string& device) override {
    tun_.deviceUp(device);
    publishTunCounters();
  }
  void tunnelDown() override {
    tun_.refresh();
    publishTunCounters();
  }
  void holdRequested(int seconds) override;
  void send(std::string command) {
    outgoing_ += command;
    outgoing_.push_back('\n');
  }
  void failed(const Failure& failure) override {
    if (!failure_) failure_ = failure;
    terminate(Phase::Failing);
  }

 private:
  void handleRequests(Clock::time_point now);
  void handleTimers(Clock::time_point now);
  void connectionTimedOut();
  void releaseHold();
  // Asks the daemon to end; `end` is Failing or Stopping.
  void terminate(Phase end);
  bool ending() const { return phase_ == Phase::Failing || phase_ == Phase::Stopping; }
  void sendSignal(const char* name, int number);
  void publishTunCounters();
  void readCounters();
  bool managementOpen() const { return management_ && !managementClosed_; }
  void acceptManagement();
  void readManagement();
  void writeManagement();
  void readOutput();
  void noteExit(Clock::time_point now);

  DaemonDriver& driver_;
  Session& session_;
  DaemonProcess process_;
  ManagementEndpoint endpoint_;
  Monitor monitor_;
  TunCounters tun_;
  const int timeout_;

  UniqueFd management_;
  bool managementClosed_ = false;
  bool outputClosed_ = false;
  LineBuffer managementIn_;
  LineBuffer outputIn_;
  std::string outgoing_;

  Phase phase_ = Phase::Starting;
  std::optional<Failure> failure_;
  // Facts beside the phase: the daemon waits for "hold release"; its next
  // hold is to be released at once (it restarts for a reconnect); the
  // monitor said connected on the loop's previous turn.
  bool holdPending_ = false;
  bool releaseNextHoldAtOnce_ = false;
  bool wasConnected_ = false;

  Deadlines deadlines_;
};

ClientAPI::ConnectResult DaemonDriver::Run::loop() {
  const auto start = Clock::now();
  deadlines_.set(Deadline::Management, start + kManagementWithin);
  if (timeout_ > 0) deadlines_.set(Deadline::Connect, start + seconds(timeout_));

  for (;;) {
    auto now = Clock::now();
    handleRequests(now);
    handleTimers(now);
    if (process_.exited() && outputClosed_ && (!management_ || managementClosed_)) break;
    if (deadlines_.reached(Deadline::Drain, now)) break;

    std::vector<pollfd> fds;
    auto watch = [&fds](int fd, short events) {
      fds.push_back(pollfd{fd, events, 0});
      return fds.size() - 1;
    };
    size_t wakeAt = watch(driver_.wake_.get(), POLLIN);
    size_t listenAt = management_ || process_.exited() ? SIZE_MAX : watch(endpoint_.listenFd(), POLLIN);
    size_t managementAt =
        managementOpen() ? watch(management_.get(), POLLIN | (outgoing_.empty() ? 0 : POLLOUT)) : SIZE_MAX;
    size_t outputAt = outputClosed_ ? SIZE_MAX : watch(process_.outputFd(), POLLIN);
    size_t exitAt =
        !process_.exited() && process_.exitFd() >= 0 ? watch(process_.exitFd(), POLLIN) : SIZE_MAX;

    int waitMs = -1;
    auto deadline = deadlines_.earliest();
    if (!process_.exited() && process_.exitFd() < 0) {
      deadline = deadline ? std::min(*deadline, now + kReapPoll) : now + kReapPoll;
    }
    if (deadline) {
      auto left = std::chrono::ceil<milliseconds>(*deadline - now).count();
      waitMs = static_cast<int>(std::clamp<int64_t>(left, 0, 60 * 60 * 1000));
    }
    if (::poll(fds.data(), fds.size(), waitMs) < 0 && errno != EINTR) {
      failed(Failure{"ENGINE_ERROR", std::string("poll failed: ") + std::strerror(errno)});
      break;
    }

    auto ready = [&fds](size_t at) { return at != SIZE_MAX && fds[at].revents != 0; };
    if (ready(wakeAt)) {
      uint64_t count = 0;
      while (::read(driver_.wake_.get(), &count, sizeof(count)) > 0) {
      }
    }
    if (ready(listenAt)) acceptManagement();
    if (ready(managementAt)) {
      if (fds[managementAt].revents & (POLLIN | POLLHUP | POLLERR)) readManagement();
    }
    if (managementOpen() && !outgoing_.empty()) writeManagement();
    if (ready(outputAt)) readOutput();
    if (!process_.exited() && (ready(exitAt) || process_.exitFd() < 0)) {
      if (process_.tryReap()) noteExit(Clock::now());
    }
  }

  if (!process_.exited()) {
    // Only an engine failure leaves the loop with the daemon still there.
    process_.signal(SIGKILL);
  }
  tun_.refresh();
  publishTunCounters();
  monitor_.finish();

  if (phase_ == Phase::Stopping) return {};
  Failure failure = failure_ ? *failure_ : monitor_.exitFailure(process_.waitStatus());
  return {true, failure.label, failure.message};
}

void DaemonDriver::Run::handleRequests(Clock::time_point now) {
  Requests requests = driver_.takeRequests();
  // A stop that comes while the run fails leaves it failing.
  if (requests.stop && !ending()) terminate(Phase::Stopping);
  if (requests.reconnectSeconds && !ending()) {
    deadlines_.set(Deadline::Reconnect, now + seconds(std::max(0, *requests.reconnectSeconds)));
  }
}

void DaemonDriver::Run::handleTimers(Clock::time_point now) {
  if (deadlines_.take(Deadline::Kill, now)) process_.signal(SIGKILL);
  if (deadlines_.take(Deadline::Management, now)) {
    if (!management_ && !process_.exited()) {
      failed(Failure{"DAEMON_ERROR", "the tunnel daemon did not open its management session"});
    }
  }
  if (ending()) return;
  if (deadlines_.take(Deadline::HoldRelease, now)) releaseHold();
  if (deadlines_.take(Deadline::Reconnect, now)) {
    if (timeout_ > 0) deadlines_.set(Deadline::Connect, now + seconds(timeout_));
    // Reconnect requests reach the driver only once it is ready, so a pause
    // always resumes into Running.
    if (phase_ == Phase::Paused) {
      phase_ = Phase::Running;
      session_.emit(EventType::RESUME);
    }
    if (holdPending_) {
      // Already down and waiting out a back-off: connect now.
      releaseHold();
    } else if (managementOpen()) {
      // The connection's last count, before the restart sets it to 0.
      if (monitor_.connected()) readCounters();
      send("signal SIGUSR1");
      releaseNextHoldAtOnce_ = true;
    }
  }
  // A connection that was up and is gone starts a new connecting phase.
  if (wasConnected_ && !monitor_.connected() && timeout_ > 0 && !deadlines_.pending(Deadline::Connect)) {
    deadlines_.set(Deadline::Connect, now + seconds(timeout_));
  }
  wasConnected_ = monitor_.connected();
  if (deadlines_.take(Deadline::Connect, now)) {
    if (!monitor_.connected()) connectionTimedOut();
  }
  // Read as the connection comes up, so that its set-up counts at once.
  if (!monitor_.connected() || !managementOpen()) {
    deadlines_.clear(Deadline::Counters);
  } else if (!deadlines_.pending(Deadline::Counters) || deadlines_.reached(Deadline::Counters, now)) {
    deadlines_.set(Deadline::Counters, now + kCountersEvery);
    readCounters();
  }
}

void DaemonDriver::Run::connectionTimedOut() {
  std::string info = "no connection within " + std::to_string(timeout_) + " s";
  if (!session_.pauseOnConnectionTimeout()) {
    monitor_.failWith(EventType::CONNECTION_TIMEOUT, info);
    return;
  }
  session_.emit(EventType::CONNECTION_TIMEOUT, info);
  session_.emit(EventType::PAUSE, info);
  phase_ = Phase::Paused;
  deadlines_.clear(Deadline::HoldRelease);
  // The daemon restarts into a hold that stays until a reconnect.
  if (!holdPending_ && managementOpen()) send("signal SIGUSR1");
}

void DaemonDriver::Run::holdRequested(int seconds) {
  holdPending_ = true;
  if (phase_ == Phase::Paused || ending()) return;
  auto delay = releaseNextHoldAtOnce_ ? std::chrono::seconds(0) : std::chrono::seconds(seconds);
  releaseNextHoldAtOnce_ = false;
  deadlines_.set(Deadline::HoldRelease, Clock::now() + delay);
}

void DaemonDriver::Run::releaseHold() {
  if (!holdPending_ || !managementOpen()) return;
  holdPending_ = false;
  send("hold release");
  if (phase_ == Phase::Starting) {
    phase_ = Phase::Running;
    session_.markReady();
  }
}

void DaemonDriver::Run::terminate(Phase end) {
  if (ending()) return;
  phase_ = end;
  for (Deadline d : {Deadline::HoldRelease, Deadline::Reconnect, Deadline::Connect, Deadline::Counters}) {
    deadlines_.clear(d);
  }
  sendSignal("SIGTERM", SIGTERM);
  deadlines_.set(Deadline::Kill, Clock::now() + kTerminateGrace);
}

void DaemonDriver::Run::sendSignal(const char* name, int number) {
  if (managementOpen()) {
    send(std::string("signal ") + name);
  } else {
    process_.signal(number);
  }
}

void DaemonDriver::Run::publishTunCounters() {
  TunCounters::Totals totals = tun_.totals();
  session_.setCounter(Counter::TUN_BYTES_IN, totals.bytesIn);
  session_.setCounter(Counter::TUN_BYTES_OUT, totals.bytesOut);
  session_.setCounter(Counter::TUN_PACKETS_IN, totals.packetsIn);
  session_.setCounter(Counter::TUN_PACKETS_OUT, totals.packetsOut);
}

// The tun device's counters now, the daemon's with its answer to "status".
void DaemonDriver::Run::readCounters() {
  tun_.refresh();
  publishTunCounters();
  send("status");
}

void DaemonDriver::Run::acceptManagement() {
  UniqueFd connection = endpoint_.accept(process_.pid());
  if (!connection) return;
  management_ = std::move(connection);
  // The daemon is the only one ever to connect: leave nothing behind, also
  // if this process is killed.
  endpoint_.close();
  deadlines_.clear(Deadline::Management);
  // Real-time states, counters, log records and echoes feed the monitor.
  send("state on");
  send("bytecount 1");
  send("log on");
  send("echo on");
}

void DaemonDriver::Run::readManagement() {
  auto result = drain(management_.get(), managementIn_,
                      [this](std::string_view line) { monitor_.managementLine(line); });
  if (result == ReadResult::Closed) {
    managementClosed_ = true;
    outgoing_.clear();
    holdPending_ = false;
  }
}

void DaemonDriver::Run::writeManagement() {
  while (!outgoing_.empty()) {
    ssize_t n = ::send(management_.get(), outgoing_.data(), outgoing_.size(), MSG_NOSIGNAL);
    if (n > 0) {
      outgoing_.erase(0, static_cast<size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      return;
    } else {
      // The daemon is going away; its end is seen on the other descriptors.
      managementClosed_ = true;
      outgoing_.clear();
      return;
    }
  }
}

void DaemonDriver::Run::readOutput() {
  auto result =
      drain(process_.outputFd(), outputIn_, [this](std::string_view line) { monitor_.outputLine(line); });
  if (result == ReadResult::Closed) outputClosed_ = true;
}

void DaemonDriver::Run::noteExit(Clock::time_point now) {
  for (Deadline d :
       {Deadline::Kill, Deadline::HoldRelease, Deadline::Reconnect, Deadline::Connect, Deadline::Counters}) {
    deadlines_.clear(d);
  }
  deadlines_.set(Deadline::Drain, now + kDrainFor);
  // All the daemon wrote is in its pipe now, and it runs nothing that could
  // write more. The pipe's end may never come: a child that another thread
  // of the host forked while the daemon started holds it as long as it lives.
  if (!outputClosed_) {
    readOutput();
    outputIn_.flush([this](std::string_view line) { monitor_.outputLine(line); });
    outputClosed_ = true;
  }
}

DaemonDriver::DaemonDriver(DaemonSettingsOrRefusal settings)
    : settings_(std::move(settings)), wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
  if (!wake_) wakeError_ = errno;
}

DaemonDriver::~DaemonDriver() = default;

ClientAPI::ConnectResult DaemonDriver::run(Session& session) {
  auto started = start(session);
  if (!started) return startFailed(session, started.error());
  Run run(*this, session, std::move(started->process), std::move(started->endpoint));
  return run.loop();
}

tl::expected<DaemonDriver::Started, StartFailure> DaemonDriver::start(Session& session) {
  auto setUpFailed = [](std::string reason) {
    return tl::unexpected(StartFailure{EventType::CLIENT_SETUP, std::move(reason)});
  };
  if (!settings_) return setUpFailed(settings_.error());
  if (!wake_) return setUpFailed(systemError("cannot create an eventfd", wakeError_));
  auto host = hostPrivileges();
  if (!host) return setUpFailed(host.error());
  auto plan = launchPlan(*host, *settings_, daemonAccount(settings_->user));
  if (!plan) return tl::unexpected(plan.error());

  auto ruleset = FileSystemRuleset::allowingOnly(plan->fileSystem);
  if (!ruleset) return setUpFailed(ruleset.error());
  if (!ruleset->unavailable().empty()) {
    session.log(ruleset->unavailable() + ": the tunnel daemon starts without its file-system confinement");
  }
  auto endpoint = ManagementEndpoint::open();
  if (!endpoint) return setUpFailed(endpoint.error());
  DaemonSetup setup{settings_->binary, "/dev/fd/" + std::to_string(DaemonProcess::kConfigFd),
                    endpoint->socketPath(), plan->account};
  std::vector<std::string> args = daemonArguments(setup, session.profile());
  auto process =
      DaemonProcess::start(args, daemonProfileText(session.profile()), plan->confinement, *ruleset);
  if (!process && process.error().device) {
    return tl::unexpected(StartFailure{EventType::TUN_SETUP_FAILED,
                                       deviceUnavailable({kTunDevice, process.error().error, host->uid,
                                                          deviceNode(kTunDevice), host->inContainer})});
  }
  if (!process) return setUpFailed(process.error().message);
  session.log("started the tunnel daemon (pid " + std::to_string(process->pid()) +
              "): " + joinArguments(args));
  return Started{std::move(*process), std::move(*endpoint)};
}

void DaemonDriver::stop() {
  {
    std::lock_guard lock(mu_);
    requests_.stop = true;
  }
  wake();
}

void DaemonDriver::reconnect(int seconds) {
  {
    std::lock_guard lock(mu_);
    requests_.reconnectSeconds = seconds;
  }
  wake();
}

DaemonDriver::Requests DaemonDriver::takeRequests() {
  std::lock_guard lock(mu_);
  Requests taken = requests_;
  requests_.reconnectSeconds.reset();
  return taken;
}

void DaemonDriver::wake() {
  if (!wake_) return;
  uint64_t one = 1;
  // A full counter already wakes the loop.
  [[maybe_unused]] ssize_t n = ::write(wake_.get(), &one, sizeof(one));
}

}  // namespace openvpn::engine::daemon
