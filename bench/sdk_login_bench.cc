// One complete login through quorvel::Client, next to the same three backend
// calls made directly through the generated stub, each on a fresh channel to
// the test backend over mutual TLS on loopback. Prints both medians and
// their ratio against the target of 1.1.
//
//   sdk_login_bench [iterations]    (default 200)
#include <fcntl.h>
#include <openssl/sha.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <numeric>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "quorvel/client.h"
#include "quorvel/protocol.h"
#include "test_backend.h"

namespace {

namespace sdk = quorvel::rpc::sdk;
using Clock = std::chrono::steady_clock;

// The highest ratio of the SDK login's median time to the direct calls' median that still counts
// as "met" in the report.
constexpr double kTarget = 1.1;

// Lowercase hex of the SHA-1 digest of `text`, high nibble first for each of the 20 bytes, so the
// result is always 40 characters.
std::string sha1Hex(const std::string& text) {
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string hex;
  for (unsigned char byte : digest) {
    hex.push_back(kDigits[byte >> 4]);
    hex.push_back(kDigits[byte & 0x0f]);
  }
  return hex;
}

template <typename Duration>
void setDeadline(grpc::ClientContext& context, Duration timeout) {
  context.set_deadline(std::chrono::system_clock::now() + timeout);
}

// A Client is built for every login, so each timing includes opening its channel; success means a
// result code of zero.
bool sdkLogin(const quorvel::ClientConfig& config) {
  quorvel::Client client(config);
  return client.Login("alice", "secret", std::nullopt, {}).code == 0;
}

// The same three calls a login makes, in order: the service description decides whether the
// password goes out as its SHA-1 hex or as is, and the auth reply's trusted token is what the
// config request carries. A failed status or a result code other than 1300 ends it with false.
bool directCalls(const quorvel::testing::TestBackend& backend) {
  auto stub =
      sdk::QuorvelSDKService::NewStub(quorvel::testing::makeTlsChannel(backend.address(), backend.pki()));
  sdk::ServiceDesc desc;
  {
    grpc::ClientContext context;
    setDeadline(context, std::chrono::milliseconds(5000));
    if (!stub->GetServiceDesc(&context, sdk::ServiceHello(), &desc).ok()) return false;
  }
  sdk::AuthResult auth;
  {
    sdk::AuthRequest request;
    request.set_identifier("alice");
    request.set_token(desc.auth_type() == sdk::DEFAULT ? sha1Hex("secret") : "secret");
    request.mutable_platform()->set_type(sdk::LINUX);
    request.mutable_platform()->set_arch(sdk::AMD64);
    request.mutable_sdk_version()->set_patch(1);
    request.mutable_sdk_version()->set_wrapper("raw");
    grpc::ClientContext context;
    setDeadline(context, std::chrono::milliseconds(5000));
    if (!stub->SDKAuth(&context, request, &auth).ok() || auth.auth_result_code() != 1300) return false;
  }
  sdk::ConfigResponse config;
  sdk::ConfigRequest request;
  request.mutable_client_token()->set_trusted_token(auth.trusted_token());
  grpc::ClientContext context;
  setDeadline(context, std::chrono::seconds(3));
  return stub->RequireConfig(&context, request, &config).ok() && config.status_code() == 1300;
}

// `f` always runs, even after an earlier failure, so every timing covers the full work; `*ok` is
// only ever cleared, so one failure anywhere marks the whole run failed.
template <typename F>
double timeOnce(F&& f, bool* ok) {
  auto start = Clock::now();
  *ok = f() && *ok;
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count();
}

// Only ever given at least one value, since `iterations` is at least 1.
double mean(const std::vector<double>& values) {
  return std::accumulate(values.begin(), values.end(), 0.0) / static_cast<double>(values.size());
}

}  // namespace

int main(int argc, char** argv) {
  // A zero, negative or unparsable argument makes atoi give 0 or less, which is raised to 1.
  const int iterations = argc > 1 ? std::max(1, atoi(argv[1])) : 200;

  // The SDK writes "sdk2.log" into the working directory and its lines to
  // standard output: keep both out of the way of the report.
  std::string dir = (std::filesystem::temp_directory_path() / "quorvel-login-bench-XXXXXX").string();
  // mkdtemp rewrites the trailing XXXXXX in place, hence the string's own buffer; the process then
  // works from inside that directory.
  if (!mkdtemp(dir.data()) || chdir(dir.c_str()) != 0) {
    std::perror("sdk_login_bench: working directory");
    return 1;
  }
  // Buffered output is flushed before the swap so it still reaches the real output, and `report`
  // keeps that descriptor for restoring it afterwards.
  fflush(stdout);
  int report = dup(STDOUT_FILENO);
  int devNull = open("/dev/null", O_WRONLY);
  dup2(devNull, STDOUT_FILENO);

  quorvel::testing::TestBackend backend;
  quorvel::ClientConfig config;
  config.remote = backend.address();
  config.tls = quorvel::BackendTLS{backend.pki().ca.certPem, backend.pki().client.certPem,
                                   backend.pki().client.keyPem, backend.pki().serverName};

  bool ok = true;
  // Twenty untimed warm-up rounds of each kind; their failures still count against `ok`.
  for (int i = 0; i < 20; ++i) {
    timeOnce([&] { return sdkLogin(config); }, &ok);
    timeOnce([&] { return directCalls(backend); }, &ok);
  }
  // Interleaved, so that drift of the machine affects both alike.
  std::vector<double> sdkTimes, directTimes;
  for (int i = 0; i < iterations; ++i) {
    sdkTimes.push_back(timeOnce([&] { return sdkLogin(config); }, &ok));
    directTimes.push_back(timeOnce([&] { return directCalls(backend); }, &ok));
  }

  // Whatever the SDK left buffered goes to /dev/null here; restoring first would let it into the
  // report.
  fflush(stdout);
  dup2(report, STDOUT_FILENO);
  std::filesystem::remove_all(dir);
  if (!ok) {
    std::fprintf(stderr, "sdk_login_bench: a login failed\n");
    return 1;
  }
  // Medians of 1100 us and 1000 us, for example, give 1.100, which meets the target of 1.1.
  double ratio = median(sdkTimes) / median(directTimes);
  std::printf("login over mutual TLS on loopback, fresh channel each, %d iterations\n", iterations);
  std::printf("  quorvel::Client login : median %8.0f us  mean %8.0f us\n", median(sdkTimes), mean(sdkTimes));
  std::printf("  direct stub calls     : median %8.0f us  mean %8.0f us\n", median(directTimes),
              mean(directTimes));
  std::printf("  ratio (median)        : %.3f  (target <= %.1f: %s)\n", ratio, kTarget,
              ratio <= kTarget ? "met" : "MISSED");
  return 0;
}
