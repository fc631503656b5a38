// Wire form of the backend messages as the backend sees it.
#include <gmock/gmock.h>
#include <google/protobuf/descriptor.h>
#include <google/protobuf/stubs/logging.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sdk/quorvel-sdk.pb.h"

namespace sdk = quorvel::rpc::sdk;
using ::testing::HasSubstr;

namespace {

// Builds a byte string from small integers so the expected wire bytes can be written out one by
// one. Each value is cast to char, so 0xff becomes the byte with all bits set.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Collects what the protocol library logs while it is alive.
class CapturedLog {
 public:
  // Installs its own handler and keeps the one it replaced, so the destructor can put it back.
  // Emptying the shared list means each test sees only lines logged while its own instance is
  // alive. All instances share that one list, so only one should be alive at a time.
  CapturedLog() : previous_(google::protobuf::SetLogHandler(&CapturedLog::handle)) { lines().clear(); }
  ~CapturedLog() { google::protobuf::SetLogHandler(previous_); }
  // The list lives in a function-local static because the handler is a plain function pointer with
  // no object to reach.
  static std::vector<std::string>& lines() {
    static std::vector<std::string> captured;
    return captured;
  }

 private:
  // Keeps only messages at error level or above. The file name and line number are ignored.
  static void handle(google::protobuf::LogLevel level, const char*, int, const std::string& text) {
    if (level >= google::protobuf::LOGLEVEL_ERROR) lines().push_back(text);
  }
  google::protobuf::LogHandler* previous_;
};

// The smallest request the golden cases build on. Every case that starts from it expects the same
// leading bytes, held in `base`.
sdk::AuthRequest minimalAuthRequest() {
  sdk::AuthRequest request;
  request.set_identifier("u");
  request.set_token("t");
  return request;
}

TEST(WireFormat, GoldenBytes) {
  const std::string base = bytes({0x12, 0x01, 'u', 0x1a, 0x01, 't'});

  struct Case {
    const char* name;
    std::string serialized;
    std::string expected;
  };
  std::vector<Case> cases;

  cases.push_back({"AuthRequest without totp_auth", minimalAuthRequest().SerializeAsString(), base});

  // Calling mutable_totp_auth alone marks the submessage as present. Even with no fields set, it
  // is then written as its tag plus a zero length, unlike the first case, where it is absent and
  // adds nothing.
  sdk::AuthRequest emptyTotp = minimalAuthRequest();
  emptyTotp.mutable_totp_auth();
  cases.push_back(
      {"AuthRequest with an empty totp_auth", emptyTotp.SerializeAsString(), base + bytes({0x32, 0x00})});

  sdk::AuthRequest extra = minimalAuthRequest();
  extra.mutable_extra_arg()->set_arg1("a");
  extra.mutable_extra_arg()->set_arg5("e");
  cases.push_back({"AuthRequest with extra_arg", extra.SerializeAsString(),
                   base + bytes({0x3a, 0x06, 0x3a, 0x01, 'a', 0x5a, 0x01, 'e'})});

  // A negative int32 is sign-extended to 64 bits before varint encoding, hence ten bytes rather
  // than five.
  sdk::AuthResult negative;
  negative.set_auth_result_code(-1);
  cases.push_back({"negative int32 as ten-byte varint", negative.SerializeAsString(),
                   bytes({0x08, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0x01})});

  cases.push_back({"empty ServiceHello", sdk::ServiceHello().SerializeAsString(), ""});

  // Fields set explicitly to their default values are not written, so this message serializes to
  // nothing, just as an untouched one does.
  sdk::ServiceDesc defaults;
  defaults.set_auth_type(sdk::DEFAULT);
  defaults.set_totp_enabled(false);
  cases.push_back({"ServiceDesc at its defaults", defaults.SerializeAsString(), ""});

  // A repeated string keeps every entry in order, including the empty one, which is still written
  // with a zero length.
  sdk::Config servers;
  servers.add_server("a");
  servers.add_server("");
  servers.add_server("b");
  cases.push_back({"repeated server with an empty middle entry", servers.SerializeAsString(),
                   bytes({0x22, 0x01, 'a', 0x22, 0x00, 0x22, 0x01, 'b'})});

  sdk::Platform platform;
  platform.set_type(sdk::LINUX);
  platform.set_arch(sdk::AMD64);
  platform.set_hardwareinfo("h");
  cases.push_back({"Platform keeps the gap before field 10", platform.SerializeAsString(),
                   bytes({0x08, 0x02, 0x10, 0x02, 0x52, 0x01, 'h'})});

  // Each mismatch is reported under its case name, and every case is checked even after an earlier
  // one differs.
  for (const Case& c : cases) {
    EXPECT_EQ(c.serialized, c.expected) << c.name;
  }
}

// Parsing keeps the unrecognised field. Reserializing writes the known fields first and the kept
// unknown bytes after them, so the input order is not preserved.
TEST(WireFormat, UnknownFieldsSurviveAndFollowKnownOnes) {
  // Field 15 (length-delimited "hi") arrives before the known auth_type.
  const std::string input = bytes({0x7a, 0x02, 'h', 'i', 0x08, 0x02});
  sdk::ServiceDesc desc;
  ASSERT_TRUE(desc.ParseFromString(input));
  EXPECT_EQ(desc.auth_type(), sdk::KOLVSSO);
  EXPECT_EQ(desc.SerializeAsString(), bytes({0x08, 0x02, 0x7a, 0x02, 'h', 'i'}));
}

// A number with no name in the enum is still stored and written back as is. Its name lookup yields
// an empty string, and the descriptor has no value for it.
TEST(WireFormat, AuthTypeWithoutNameIsKept) {
  sdk::ServiceDesc desc;
  ASSERT_TRUE(desc.ParseFromString(bytes({0x08, 0x01})));
  EXPECT_EQ(desc.auth_type(), 1);
  EXPECT_FALSE(sdk::AuthType_IsValid(1));
  EXPECT_EQ(sdk::AuthType_Name(desc.auth_type()), "");
  EXPECT_EQ(sdk::AuthType_descriptor()->FindValueByNumber(1), nullptr);
  EXPECT_EQ(desc.SerializeAsString(), bytes({0x08, 0x01}));
}

// A string field holding bytes that are not valid UTF-8 makes parsing fail. Exactly one
// error-level line is logged, naming the field's full name.
TEST(WireFormat, InvalidUtf8FailsToParseAndIsLogged) {
  CapturedLog log;
  sdk::UserDesc user;
  EXPECT_FALSE(user.ParseFromString(bytes({0x1a, 0x01, 0xff})));
  ASSERT_EQ(CapturedLog::lines().size(), 1u);
  EXPECT_THAT(CapturedLog::lines()[0], HasSubstr("quorvel.rpc.sdk.UserDesc.service_group"));
  EXPECT_THAT(CapturedLog::lines()[0], HasSubstr("parsing"));
}

// On the writing side the same check only logs. Serialization still succeeds and the bytes go out
// unchanged.
TEST(WireFormat, InvalidUtf8IsLoggedAndWrittenUnchanged) {
  CapturedLog log;
  sdk::AuthRequest request;
  request.set_identifier("\xff");
  std::string out;
  ASSERT_TRUE(request.SerializeToString(&out));
  EXPECT_EQ(out, bytes({0x12, 0x01, 0xff}));
  ASSERT_EQ(CapturedLog::lines().size(), 1u);
  EXPECT_THAT(CapturedLog::lines()[0], HasSubstr("quorvel.rpc.sdk.AuthRequest.identifier"));
  EXPECT_THAT(CapturedLog::lines()[0], HasSubstr("serializing"));
}

TEST(WireFormat, MoveSwapsContents) {
  sdk::UserDesc kept;
  kept.set_service_group("old");
  sdk::UserDesc received;
  received.set_service_group("new");
  kept = std::move(received);
  EXPECT_EQ(kept.service_group(), "new");
  EXPECT_EQ(received.service_group(), "old");  // NOLINT(bugprone-use-after-move)
}

}  // namespace
