// The test Echo server as a program, for the benchmark and for trying the
// bridge by hand: prints "port <n>" and serves until killed.

#include <cstdio>

#include "echo_server.h"

int main() {
  ostrel::testing::EchoServer server(/*keep_received=*/false);
  std::printf("port %d\n", server.port());
  std::fflush(stdout);
  server.Wait();
}
