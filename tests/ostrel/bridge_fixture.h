// The test fixture of a running bridge in front of a test Echo server.
#ifndef OSTREL_TESTS_BRIDGE_FIXTURE_H_
#define OSTREL_TESTS_BRIDGE_FIXTURE_H_

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "echo_server.h"
#include "harness.h"

namespace ostrel::testing {

// A running bridge on a free port, forwarding to a test Echo server.
class OstrelBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override { StartBridge(echo_.address()); }

  // The program is linked into a private directory, where its log goes.
  void StartBridge(const std::string& addr, const std::string& executable = BridgePath(),
                   std::optional<unsigned long> soft_fd_limit = std::nullopt) {
    bridge_.reset();
    const std::string program = cwd_ / "ostrel";
    std::filesystem::remove(program);
    std::filesystem::create_symlink(executable, program);
    bridge_ = std::make_unique<BridgeProcess>(BridgeProcess::Launch{.executable = program,
                                                                    .argv0 = program,
                                                                    .args = {"-port", "0", "-addr", addr},
                                                                    .cwd = cwd_.path(),
                                                                    .soft_fd_limit = soft_fd_limit});
    port_ = bridge_->WaitForListeningPort();
    ASSERT_NE(port_, 0) << bridge_->Stderr();
  }

  HttpReply Send(const std::string& request) { return Exchange(port_, request); }

  // The log's messages but the start lines.
  std::vector<std::string> RequestLog() const {
    std::vector<std::string> messages = LogMessages(cwd_ / "service.log");
    std::erase_if(messages, [](const std::string& m) {
      return m.starts_with("gRPC server addr: ") || m.starts_with("http server listen ");
    });
    return messages;
  }

  EchoServer echo_;
  TempDir cwd_;
  std::unique_ptr<BridgeProcess> bridge_;
  int port_ = 0;
};

}  // namespace ostrel::testing

#endif  // OSTREL_TESTS_BRIDGE_FIXTURE_H_
