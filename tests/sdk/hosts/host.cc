// A C++ host of the installed library: the class interface, and the
// generated protocol code it exports (messages, the stub in its blocking,
// asynchronous and callback forms, the server base) against the backend
// named on the command line. Its own channel takes the TLS material from the
// installation settings too.
//
//   host BACKEND_ADDRESS      (the installation settings come from
//                              QUORVEL_SDK2_SETTINGS)
// Exits 0 when every check holds.
#include <grpcpp/grpcpp.h>
#include <quorvel/client.h>
#include <quorvel/hardware_info.h>
#include <quorvel/protocol.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <map>
#include <memory>
#include <sstream>
#include <string>

namespace sdk = quorvel::rpc::sdk;

namespace {

// The number of failed checks; main turns it into the exit code.
int failures = 0;

// Reports a failed check on stderr and carries on, so one run lists every failing check.
void expect(bool holds, const std::string& what) {
  if (holds) return;
  std::fprintf(stderr, "%s\n", what.c_str());
  ++failures;
}

// Reads the whole file as bytes. A file that can't be opened yields an empty string rather than an
// error.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// The "key = value" lines of the settings file.
std::map<std::string, std::string> readSettings(const std::string& path) {
  // Only lines containing " = " (with the spaces) count; blank lines, lines starting with '#' and
  // other lines are skipped. A repeated key keeps its last value. For "ca_file = /x/ca.pem",
  // equals is 7, so the key is "ca_file" and the value starts at offset 10: "/x/ca.pem".
  std::map<std::string, std::string> values;
  std::istringstream lines(readFile(path));
  std::string line;
  while (std::getline(lines, line)) {
    size_t equals = line.find(" = ");
    if (line.empty() || line[0] == '#' || equals == std::string::npos) continue;
    values[line.substr(0, equals)] = line.substr(equals + 3);
  }
  return values;
}

// Every call gets a five-second deadline, so a backend that never answers ends the check instead
// of hanging it. The context is heap-allocated because grpc::ClientContext can't be copied or
// moved.
std::unique_ptr<grpc::ClientContext> withDeadline() {
  auto context = std::make_unique<grpc::ClientContext>();
  context->set_deadline(std::chrono::system_clock::now() + std::chrono::seconds(5));
  return context;
}

void checkClassInterface(const std::string& remote) {
  // The Client gets no TLS block, so its channel takes the TLS material from the installation
  // settings. The expected values come from the test backend.
  quorvel::ClientConfig config;
  config.remote = remote;
  quorvel::Client client(config);
  quorvel::status login = client.Login("alice", "secret", std::nullopt, {});
  expect(login == quorvel::makeStatus(0), "Login: " + std::to_string(login.code) + " " + login.message);
  expect(client.GetUserDesc().serviceGroup == "staff", "GetUserDesc: wrong service group");
  expect(client.CurrentState() == "undefined", "CurrentState: " + client.CurrentState());
  expect(quorvel::makeStatus(1209).message == "buffer too small", "makeStatus(1209): wrong text");
  expect(HardwareInfo().description.empty(), "HardwareInfo: description not empty");
}

void checkStub(const std::string& remote, const std::map<std::string, std::string>& settings) {
  grpc::SslCredentialsOptions tls;
  // settings.at throws if a key is missing, which ends the program rather than counting a failure.
  tls.pem_root_certs = readFile(settings.at("ca_file"));
  tls.pem_cert_chain = readFile(settings.at("cert_file"));
  tls.pem_private_key = readFile(settings.at("key_file"));
  grpc::ChannelArguments arguments;
  arguments.SetSslTargetNameOverride(settings.at("target_name"));
  std::unique_ptr<sdk::QuorvelSDKService::StubInterface> stub = sdk::QuorvelSDKService::NewStub(
      grpc::CreateCustomChannel(remote, grpc::SslCredentials(tls), arguments));
  // The concrete Stub type must be recognised through the interface pointer, which needs type
  // information exported from the library.
  expect(dynamic_cast<sdk::QuorvelSDKService::Stub*>(stub.get()) != nullptr, "NewStub: not a Stub");

  // Blocking.
  sdk::ServiceDesc desc;
  // The temporary context lives until the end of the full expression, and the blocking call
  // doesn't outlast it.
  grpc::Status call = stub->GetServiceDesc(withDeadline().get(), sdk::ServiceHello(), &desc);
  expect(call.ok() && desc.auth_type() == sdk::DEFAULT, "GetServiceDesc: " + call.error_message());
  sdk::AuthRequest auth;
  auth.set_identifier("alice");
  auth.set_token("secret");
  auth.mutable_totp_auth()->set_code("123456");
  sdk::AuthResult result;
  call = stub->SDKAuth(withDeadline().get(), auth, &result);
  expect(call.ok() && result.auth_result_code() == 1300 && result.user_desc().service_group() == "staff",
         "SDKAuth: " + call.error_message());

  // Asynchronous, through a completion queue and the reply reader.
  grpc::CompletionQueue queue;
  {
    sdk::ConfigRequest request;
    // The trusted token from the SDKAuth reply authorises the calls that follow.
    request.mutable_client_token()->set_trusted_token(result.trusted_token());
    sdk::ConfigResponse reply;
    auto context = withDeadline();
    // The context, request and reply are scoped to this block and stay alive until the completion
    // has been taken from the queue.
    auto reader = stub->AsyncRequireConfig(context.get(), request, &queue);
    // Finish uses the queue's own address as its tag, which the Next check below compares against.
    reader->Finish(&reply, &call, &queue);
    void* tag = nullptr;
    bool ok = false;
    expect(queue.Next(&tag, &ok) && ok && tag == &queue, "RequireConfig: no completion");
    expect(call.ok() && reply.status_code() == 1300, "RequireConfig: " + call.error_message());
  }
  // A completion queue must be shut down and drained until Next returns false before it is
  // destroyed.
  queue.Shutdown();
  void* tag = nullptr;
  bool ok = false;
  while (queue.Next(&tag, &ok)) {
  }

  // The callback form.
  sdk::SDKGoodBye bye;
  bye.mutable_client_token()->set_trusted_token(result.trusted_token());
  sdk::SDKGoodBye byeReply;
  std::promise<grpc::Status> done;
  auto context = withDeadline();
  // The callback runs on a gRPC thread and passes the status back through the promise. bye,
  // byeReply and context stay alive because this thread blocks on the future until the callback
  // has run.
  stub->async()->SayGoodbye(context.get(), &bye, &byeReply,
                            [&done](grpc::Status status) { done.set_value(std::move(status)); });
  call = done.get_future().get();
  expect(call.ok(), "SayGoodbye: " + call.error_message());

  // Type information and descriptors across the library's boundary.
  const google::protobuf::Message& message = result;
  // Casting back from the base Message reference must give the same object. This checks that the
  // messages' type information crosses the library boundary.
  expect(dynamic_cast<const sdk::AuthResult*>(&message) == &result, "AuthResult: no type information");
  expect(message.GetDescriptor()->full_name() == "quorvel.rpc.sdk.AuthResult",
         "AuthResult: wrong descriptor");
  expect(sdk::AuthType_Name(sdk::ZT) == "ZT", "AuthType_Name(ZT): " + sdk::AuthType_Name(sdk::ZT));
}

// The server base answers every method as unimplemented until a server
// overrides it.
void checkServiceBase() {
  // A default Service with no override. Calling its method directly with a bare context needs no
  // running server.
  sdk::QuorvelSDKService::Service service;
  grpc::ServerContext context;
  sdk::ServiceHello hello;
  sdk::ServiceDesc desc;
  expect(service.GetServiceDesc(&context, &hello, &desc).error_code() == grpc::StatusCode::UNIMPLEMENTED,
         "Service::GetServiceDesc: not unimplemented");
}

}  // namespace

// Needs exactly one argument and the settings variable, because the stub check reads the file it
// names. Exit code 2 marks wrong usage and 1 a failed check.
int main(int argc, char** argv) {
  const char* settings = std::getenv("QUORVEL_SDK2_SETTINGS");
  if (argc != 2 || !settings) {
    std::fprintf(stderr, "usage: QUORVEL_SDK2_SETTINGS=FILE host BACKEND_ADDRESS\n");
    return 2;
  }
  checkClassInterface(argv[1]);
  checkStub(argv[1], readSettings(settings));
  checkServiceBase();
  if (failures == 0) std::printf("c++ host: all checks passed\n");
  return failures == 0 ? 0 : 1;
}
