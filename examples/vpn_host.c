/* quorvel-vpn-host: an example host of libquorvel-sdk2 that uses only the
 * library's plain C functions (quorvel/quorvel.h).
 *
 *   quorvel-vpn-host [--ping] [--reconnect] [--connect-timeout SECONDS]
 *                    [--until-signal] BACKEND IDENTIFIER TOKEN [TOTP]
 *
 * It logs in against the backend at BACKEND ("host:port"), runs the tunnel
 * with Wait() in a thread of its own, waits until Connected() says that the
 * tunnel is up (30 s unless --connect-timeout says otherwise) and shows
 * GetTunnelInfo(), GetCurrentState() and the non-zero counters of
 * PrintVPNStatus(). With --ping it pings the tunnel's gateway and waits
 * until the counters show the traffic; with --reconnect it makes the tunnel
 * connect anew with Reconnect() and waits until it is back. With
 * --until-signal it then keeps the tunnel up until SIGINT or SIGTERM. Then
 * it ends the run with Stop() and reports what Wait() returned. SIGINT and
 * SIGTERM end the run the same way at any step.
 *
 * The backend's TLS material comes from the installation's settings file
 * (QUORVEL_SDK2_SETTINGS may name another one, unless the program has file
 * capabilities: then only the installation's counts). The library logs to
 * standard output and to "sdk2.log" in the working directory; this
 * program's own lines start with "[host] ", the lines of its blocks with two
 * blanks.
 *
 * Exit status: 0 when every step succeeded, 1 when one failed (the "[host]"
 * lines say which), 2 for a usage error. */
#define _POSIX_C_SOURCE 200809L

#include <errno.h>
#include <pthread.h>
#include <quorvel/quorvel.h>
#include <signal.h>
#include <spawn.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

/* ping's packets are 84 bytes with their IP header; carried through the
 * tunnel they take at least as many. */
enum { kTextSize = 16384, kPings = 3, kPingBytes = 84 };
static const double kPollSeconds = 0.05;
/* The tunnel's counters are at most about a second behind the traffic. */
static const double kCountedWithin = 3;
static const double kBackWithin = 30;
static const double kEndWithin = 15;
static const double kForever = 1e12;

/* How the thread that runs the tunnel left Wait(). */
static atomic_int tunnelEnded;
static int tunnelResult; /* written before tunnelEnded is set */

static volatile sig_atomic_t stopSignal;

static void onStopSignal(int signal) { stopSignal = signal; }

static void* runTunnel(void* unused) {
  (void)unused;
  tunnelResult = Wait();
  atomic_store(&tunnelEnded, 1);
  return NULL;
}

static double now(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (double)t.tv_sec + (double)t.tv_nsec / 1e9;
}

static void sleepSeconds(double seconds) {
  struct timespec t = {(time_t)seconds, (long)((seconds - (double)(time_t)seconds) * 1e9)};
  nanosleep(&t, NULL);
}

/* One "[host] " line. The library logs to standard output from the tunnel's
 * thread too: the stream's lock keeps its lines out of this one. */
static void say(const char* format, ...) {
  va_list args;
  va_start(args, format);
  flockfile(stdout);
  fputs("[host] ", stdout);
  vprintf(format, args);
  fputc('\n', stdout);
  fflush(stdout);
  funlockfile(stdout);
  va_end(args);
}

/* "CODE (its text)". */
static const char* describe(int code) {
  static char text[160];
  char name[128];
  if (Code2String(code, name, sizeof name) != 0) strcpy(name, "?");
  snprintf(text, sizeof text, "%d (%s)", code, name);
  return text;
}

/* The value of `key` in text of "key value" lines; 0 when it has no line. */
static int lineValue(const char* text, const char* key, char* value, size_t size) {
  size_t keyLength = strlen(key);
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    if ((size_t)(end - line) > keyLength && strncmp(line, key, keyLength) == 0 && line[keyLength] == ' ') {
      size_t length = (size_t)(end - line) - keyLength - 1;
      if (length >= size) length = size - 1;
      memcpy(value, line + keyLength + 1, length);
      value[length] = '\0';
      return 1;
    }
    line = *end ? end + 1 : end;
  }
  return 0;
}

/* A counter of PrintVPNStatus(); -1 while the tunnel is not connected. */
static long long counter(const char* name) {
  static char stats[kTextSize];
  char value[32];
  if (PrintVPNStatus(stats, sizeof stats) != 0 || !lineValue(stats, name, value, sizeof value)) return -1;
  return strtoll(value, NULL, 10);
}

static int stateIs(const char* expected) {
  char state[64];
  return GetCurrentState(state, sizeof state) == 0 && strcmp(state, expected) == 0;
}

/* Prints "[host] TITLE:" and then `text` with its lines indented, in one
 * write, so that the library's log lines cannot come in between. With
 * `nonZero`, lines whose value is 0 are left out. */
static void showBlock(const char* title, const char* text, int nonZero) {
  static char block[2 * kTextSize];
  size_t used = (size_t)snprintf(block, sizeof block, "[host] %s:\n", title);
  for (const char* line = text; *line;) {
    const char* end = strchr(line, '\n');
    if (!end) end = line + strlen(line);
    int length = (int)(end - line);
    int zero = length >= 2 && line[length - 2] == ' ' && line[length - 1] == '0';
    if (!(nonZero && zero) && used < sizeof block) {
      used += (size_t)snprintf(block + used, sizeof block - used, "  %.*s\n", length, line);
    }
    line = *end ? end + 1 : end;
  }
  fputs(block, stdout);
  fflush(stdout);
}

/* Why a wait ended. */
typedef enum { kHolds, kTimedOut, kTunnelEnded, kInterrupted } Outcome;

/* Polls `holds` until it answers non-zero, the tunnel ends, a stop signal
 * arrives or `seconds` have passed. */
static Outcome waitFor(int (*holds)(void*), void* arg, double seconds) {
  double until = now() + seconds;
  for (;;) {
    if (holds(arg)) return kHolds;
    if (atomic_load(&tunnelEnded)) return kTunnelEnded;
    if (stopSignal) return kInterrupted;
    if (now() >= until) return kTimedOut;
    sleepSeconds(kPollSeconds);
  }
}

/* Says why a wait for `what` failed; answers 0. */
static int waitFailed(Outcome outcome, const char* what, double seconds) {
  switch (outcome) {
    case kTimedOut:
      say("%s: not within %g s", what, seconds);
      break;
    case kTunnelEnded:
      say("%s: the tunnel ended first", what);
      break;
    case kInterrupted:
      say("%s: interrupted by signal %d", what, (int)stopSignal);
      break;
    case kHolds:
      return 1;
  }
  return 0;
}

static int never(void* unused) {
  (void)unused;
  return 0;
}

static int isConnected(void* unused) {
  (void)unused;
  return Connected() == 1;
}

static int stateConnected(void* unused) {
  (void)unused;
  return stateIs("CONNECTED");
}

static int showTunnel(void) {
  static char text[kTextSize];
  int code = GetTunnelInfo(text, sizeof text);
  if (code != 0) {
    say("GetTunnelInfo: %s", describe(code));
    return 0;
  }
  showBlock("GetTunnelInfo", text, 0);

  char state[64];
  code = GetCurrentState(state, sizeof state);
  if (code != 0) {
    say("GetCurrentState: %s", describe(code));
    return 0;
  }
  say("GetCurrentState: %s", state);

  code = PrintVPNStatus(text, sizeof text);
  if (code != 0) {
    say("PrintVPNStatus: %s", describe(code));
    return 0;
  }
  int counters = 0;
  for (const char* c = text; *c; ++c) counters += *c == '\n';
  char title[64];
  snprintf(title, sizeof title, "PrintVPNStatus: %d counters, the non-zero ones", counters);
  showBlock(title, text, 1);
  return 1;
}

/* Runs `ping` and answers its exit status. */
static int runPing(const char* address) {
  char count[8];
  snprintf(count, sizeof count, "%d", kPings);
  char* argv[] = {"ping", "-n", "-q", "-c", count, "-i", "0.2", "-W", "2", (char*)address, NULL};
  pid_t pid;
  if (posix_spawnp(&pid, "ping", NULL, NULL, argv, environ) != 0) return -1;
  int status;
  pid_t waited;
  do {
    waited = waitpid(pid, &status, 0);
  } while (waited < 0 && errno == EINTR); /* a stop signal must not leave ping behind */
  return waited == pid && WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

/* The counters a ping moves, seen from the tunnel engine: the echo
 * requests it reads from the tun device (TUN_PACKETS_IN) and sends to the
 * server (BYTES_OUT), the replies it receives (BYTES_IN) and writes to the
 * device (TUN_PACKETS_OUT). */
enum { kTunPacketsIn, kBytesOut, kBytesIn, kTunPacketsOut, kTrafficCounters };
static const char* const kTrafficNames[kTrafficCounters] = {"TUN_PACKETS_IN", "BYTES_OUT", "BYTES_IN",
                                                            "TUN_PACKETS_OUT"};

struct Traffic {
  long long value[kTrafficCounters];
};

static struct Traffic traffic(void) {
  struct Traffic t;
  for (int i = 0; i < kTrafficCounters; ++i) t.value[i] = counter(kTrafficNames[i]);
  return t;
}

static int trafficCounted(void* arg) {
  const struct Traffic* before = arg;
  struct Traffic now = traffic();
  return now.value[kTunPacketsIn] >= before->value[kTunPacketsIn] + kPings &&
         now.value[kBytesOut] >= before->value[kBytesOut] + kPings * kPingBytes &&
         now.value[kBytesIn] >= before->value[kBytesIn] + kPings * kPingBytes &&
         now.value[kTunPacketsOut] >= before->value[kTunPacketsOut] + kPings;
}

/* Pings the tunnel's gateway and waits until the counters show it. */
static int pingGateway(void) {
  static char info[kTextSize];
  char gateway[64];
  if (GetTunnelInfo(info, sizeof info) != 0 || !lineValue(info, "gateway4", gateway, sizeof gateway) ||
      !*gateway) {
    say("ping: the tunnel has no IPv4 gateway");
    return 0;
  }
  struct Traffic before = traffic();
  say("ping %s through the tunnel", gateway);
  int status = runPing(gateway);
  if (status != 0) {
    say("ping %s: failed (exit status %d)", gateway, status);
    return 0;
  }
  Outcome outcome = waitFor(trafficCounted, &before, kCountedWithin);
  if (outcome != kHolds) return waitFailed(outcome, "the pings in the counters", kCountedWithin);
  struct Traffic after = traffic();
  say("counted: requests TUN_PACKETS_IN %lld -> %lld, BYTES_OUT %lld -> %lld; "
      "replies BYTES_IN %lld -> %lld, TUN_PACKETS_OUT %lld -> %lld",
      before.value[kTunPacketsIn], after.value[kTunPacketsIn], before.value[kBytesOut],
      after.value[kBytesOut], before.value[kBytesIn], after.value[kBytesIn], before.value[kTunPacketsOut],
      after.value[kTunPacketsOut]);
  return 1;
}

struct Reconnection {
  long long reconnectsBefore;
  int connectedPolls;
};

/* Back: the reconnection has been counted and the state has said
 * "CONNECTED" on two polls in a row (the count comes just before the state
 * leaves "CONNECTED"). Connected() cannot tell: it stays 1 while the tunnel
 * reconnects. */
static int tunnelBack(void* arg) {
  struct Reconnection* r = arg;
  if (counter("N_RECONNECT") <= r->reconnectsBefore) return 0;
  r->connectedPolls = stateIs("CONNECTED") ? r->connectedPolls + 1 : 0;
  return r->connectedPolls >= 2;
}

static int reconnectTunnel(void) {
  struct Reconnection r = {counter("N_RECONNECT"), 0};
  double asked = now();
  int code = Reconnect();
  say("Reconnect: %s", describe(code));
  if (code != 0) return 0;
  Outcome outcome = waitFor(tunnelBack, &r, kBackWithin);
  if (outcome != kHolds) return waitFailed(outcome, "the tunnel back", kBackWithin);
  say("the tunnel is back after %.1f s (N_RECONNECT %lld); Wait() still runs", now() - asked,
      counter("N_RECONNECT"));
  return showTunnel();
}

/* Ends the run unless it has ended on its own, joins the tunnel thread and
 * reports. Answers the exit status. */
static int finish(pthread_t thread, int stepsSucceeded) {
  if (atomic_load(&tunnelEnded)) {
    say("Wait returned %s on its own", describe(tunnelResult));
    stepsSucceeded = 0;
  } else {
    double stopped = now();
    /* Also a Stop() that comes before Wait() has begun its run ends it. */
    say("Stop: %s", describe(Stop()));
    while (!atomic_load(&tunnelEnded)) {
      if (now() - stopped > kEndWithin) {
        say("Wait did not return within %g s after Stop", kEndWithin);
        _exit(1); /* the library must not be torn down under a running Wait() */
      }
      sleepSeconds(0.005);
    }
    say("Wait returned %s, %.0f ms after Stop", describe(tunnelResult), (now() - stopped) * 1000);
  }
  pthread_join(thread, NULL);

  char state[64];
  if (GetCurrentState(state, sizeof state) == 0) say("GetCurrentState: %s", state);
  say("Connected: %d", Connected());
  return stepsSucceeded && tunnelResult == 0 ? 0 : 1;
}

static void usage(void) {
  fputs(
      "usage: quorvel-vpn-host [--ping] [--reconnect] [--connect-timeout SECONDS] [--until-signal] "
      "BACKEND IDENTIFIER TOKEN [TOTP]\n",
      stderr);
  exit(2);
}

int main(int argc, char** argv) {
  int ping = 0, reconnect = 0, untilSignal = 0;
  double connectTimeout = 30;
  int i = 1;
  for (; i < argc && strncmp(argv[i], "--", 2) == 0; ++i) {
    if (strcmp(argv[i], "--ping") == 0) {
      ping = 1;
    } else if (strcmp(argv[i], "--reconnect") == 0) {
      reconnect = 1;
    } else if (strcmp(argv[i], "--until-signal") == 0) {
      untilSignal = 1;
    } else if (strcmp(argv[i], "--connect-timeout") == 0 && i + 1 < argc) {
      connectTimeout = atof(argv[++i]);
      if (connectTimeout <= 0) usage();
    } else {
      usage();
    }
  }
  if (argc - i != 3 && argc - i != 4) usage();
  const char* backend = argv[i];
  const char* identifier = argv[i + 1];
  const char* token = argv[i + 2];
  const char* totp = argc - i == 4 ? argv[i + 3] : NULL;

  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onStopSignal;
  sigemptyset(&action.sa_mask);
  sigaction(SIGINT, &action, NULL);
  sigaction(SIGTERM, &action, NULL);

  say("QuorvelLogin to %s as %s", backend, identifier);
  int code = QuorvelLogin(backend, identifier, token, totp);
  say("QuorvelLogin: %s", describe(code));
  if (code != 0) return 1;

  pthread_t thread;
  if (pthread_create(&thread, NULL, runTunnel, NULL) != 0) {
    say("cannot start the tunnel thread");
    return 1;
  }
  say("Wait() runs the tunnel in its own thread; waiting for Connected()");
  double started = now();
  Outcome outcome = waitFor(isConnected, NULL, connectTimeout);
  int succeeded = waitFailed(outcome, "Connected", connectTimeout);
  if (succeeded) {
    say("connected after %.1f s", now() - started);
    /* Connected() turns 1 as the engine records the connection, just before
     * it reports the "CONNECTED" event. */
    waitFor(stateConnected, NULL, 1);
    succeeded = showTunnel() && (!ping || pingGateway()) && (!reconnect || reconnectTunnel()) &&
                (!(ping && reconnect) || pingGateway());
  }
  if (succeeded && untilSignal) {
    say("the tunnel stays up until SIGINT or SIGTERM");
    /* The signal is this step's end; the tunnel ending first is reported by finish(). */
    if (waitFor(never, NULL, kForever) == kInterrupted) say("signal %d: stopping", (int)stopSignal);
  }
  return finish(thread, succeeded);
}
