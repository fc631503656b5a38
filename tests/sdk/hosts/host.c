/* A C host of the installed library: logs in through the plain functions
 * against the backend named on the command line and checks what the
 * functions answer before a tunnel runs.
 *
 *   host BACKEND_ADDRESS      (the installation settings come from
 *                              QUORVEL_SDK2_SETTINGS)
 * Exits 0 when every check holds. */
#include <quorvel/quorvel.h>
#include <stdio.h>
#include <string.h>

static int failures = 0;

static void expectCode(const char* what, int actual, int expected) {
  if (actual != expected) {
    fprintf(stderr, "%s: answered %d, expected %d\n", what, actual, expected);
    ++failures;
  }
}

static void expectText(const char* what, const char* actual, const char* expected) {
  if (strcmp(actual, expected) != 0) {
    fprintf(stderr, "%s: gave \"%s\", expected \"%s\"\n", what, actual, expected);
    ++failures;
  }
}

int main(int argc, char** argv) {
  char buf[256];
  if (argc != 2) {
    fprintf(stderr, "usage: host BACKEND_ADDRESS\n");
    return 2;
  }

  expectCode("Wait without a client", Wait(), 1210);
  expectCode("Connected without a client", Connected(), 0);
  expectCode("Code2String(0)", Code2String(0, buf, 8), 0);
  expectText("Code2String(0)", buf, "success");
  expectCode("Code2String(0) in 7 bytes", Code2String(0, buf, 7), 1209);

  expectCode("QuorvelLogin without a token", QuorvelLogin(argv[1], "alice", "", NULL), 1202);
  expectCode("Wait after a failed login", Wait(), 1210);

  expectCode("QuorvelLogin", QuorvelLogin(argv[1], "alice", "secret", NULL), 0);
  expectCode("GetCurrentState", GetCurrentState(buf, sizeof buf), 0);
  expectText("GetCurrentState", buf, "undefined");
  expectCode("Connected", Connected(), 0);
  expectCode("PrintVPNStatus", PrintVPNStatus(buf, sizeof buf), 0);
  expectText("PrintVPNStatus", buf, "");
  expectCode("GetTunnelInfo", GetTunnelInfo(buf, sizeof buf), 0);
  if (strlen(buf) != 120 || strncmp(buf, "clientIP \n", 10) != 0) {
    fprintf(stderr, "GetTunnelInfo: unexpected text \"%s\"\n", buf);
    ++failures;
  }
  expectCode("GetTunnelInfo in 120 bytes", GetTunnelInfo(buf, 120), 1209);
  expectCode("Reconnect before a run", Reconnect(), 1210);
  expectCode("Stop before a run", Stop(), 0);

  if (failures == 0) printf("c host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
