#include "client/client.h"

#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/proto_utils.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <fmt/format.h>

#include "log.h"
#include "ostrel/proto/api.pb.h"
#include "utf8.h"

namespace ostrel::client {
namespace {

constexpr char kEchoMethod[] = "/route.Route/Echo";

std::string CodeName(grpc::StatusCode code) {
  static constexpr const char* kNames[] = {
      "OK",       "Canceled",       "Unknown",          "InvalidArgument",   "DeadlineExceeded",
      "NotFound", "AlreadyExists",  "PermissionDenied", "ResourceExhausted", "FailedPrecondition",
      "Aborted",  "OutOfRange",     "Unimplemented",    "Internal",          "Unavailable",
      "DataLoss", "Unauthenticated"};
  const auto index = static_cast<int>(code);
  if (index >= 0 && index < static_cast<int>(std::size(kNames))) return kNames[index];
  return fmt::format("Code({})", index);
}

std::string RpcError(grpc::StatusCode code, std::string_view message) {
  return fmt::format("rpc error: code = {} desc = {}", CodeName(code), message);
}

tl::unexpected<std::string> ReadFailed(std::string_view why) {
  return tl::unexpected(fmt::format("read response failed: {}", why));
}

// The steps of one streaming call, each started and then waited for on a
// completion queue private to the call.
class Call {
 public:
  Call(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {}

  ~Call() {
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  bool Start() {
    call_ = stub_.PrepareCall(&context_, kEchoMethod, &queue_);
    call_->StartCall(this);
    return Wait();
  }
  // Sends the request and closes the sending side together.
  bool SendLast(const grpc::ByteBuffer& request) {
    call_->WriteLast(request, grpc::WriteOptions(), this);
    return Wait();
  }
  bool Receive(grpc::ByteBuffer& reply) {
    call_->Read(&reply, this);
    return Wait();
  }
  // Ends the call; `abandon` cancels what the server would still send.
  grpc::Status Finish(bool abandon) {
    if (abandon) context_.TryCancel();
    grpc::Status status;
    call_->Finish(&status, this);
    Wait();
    return status;
  }

 private:
  bool Wait() {
    void* tag;
    bool ok = false;
    return queue_.Next(&tag, &ok) && ok;
  }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
};

// Why a reply's bytes did not parse as a RestResponse. Its fields are
// scalars and strings, so bytes that are valid wire format fail only on
// a string that is not UTF-8.
std::string ParseFailure(const std::string& bytes) {
  google::protobuf::UnknownFieldSet fields;
  if (!fields.ParseFromString(bytes)) {
    return "grpc: failed to unmarshal the received message: proto: cannot parse invalid wire-format data";
  }
  return "grpc: failed to unmarshal the received message: string field contains invalid UTF-8";
}

}  // namespace

tl::expected<std::string, std::string> Request(const std::string& addr, const std::string& url,
                                               std::string body) {
  // A pool of its own keeps the connection from being shared with other
  // requests' channels, so it is opened here and gone with the channel.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  const auto channel = grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), arguments);
  // A new channel starts idle; one that is failing already could not be
  // built, which for a plaintext channel means the target was refused.
  if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return tl::unexpected(fmt::format("connect failed: the target uri is not valid: {}", addr));
  }

  // The protocol library would only log a malformed string and send it.
  if (!IsValidUtf8(url) || !IsValidUtf8(body)) {
    return ReadFailed(RpcError(grpc::StatusCode::INTERNAL,
                               "grpc: error while marshaling: string field contains invalid UTF-8"));
  }
  route::RestRequest request;
  request.set_url(url);
  request.set_body(std::move(body));
  grpc::ByteBuffer request_bytes;
  bool own_buffer = false;
  if (const grpc::Status serialized =
          grpc::SerializationTraits<route::RestRequest>::Serialize(request, &request_bytes, &own_buffer);
      !serialized.ok()) {
    return ReadFailed(RpcError(serialized.error_code(),
                               fmt::format("grpc: error while marshaling: {}", serialized.error_message())));
  }

  grpc::ByteBuffer reply_bytes;
  bool received = false;
  grpc::Status status;
  {
    Call call(channel);
    received = call.Start() && call.SendLast(request_bytes) && call.Receive(reply_bytes);
    status = call.Finish(received);
  }
  if (!received) {
    // A call that ends well without a reply is the end of the stream.
    if (status.ok()) return ReadFailed("EOF");
    return ReadFailed(RpcError(status.error_code(), status.error_message()));
  }

  // The reply is parsed here rather than by the library, whose streaming
  // read cannot tell a reply it failed to parse from the end of the stream.
  route::RestResponse reply;
  grpc::ProtoBufferReader reader(&reply_bytes);
  if (!reply.ParseFromZeroCopyStream(&reader)) {
    std::vector<grpc::Slice> slices;
    std::string reply_wire;
    if (reply_bytes.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices) reply_wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
    }
    return ReadFailed(RpcError(grpc::StatusCode::INTERNAL, ParseFailure(reply_wire)));
  }

  google::protobuf::util::JsonPrintOptions options;
  options.always_print_primitive_fields = true;
  options.preserve_proto_field_names = true;
  std::string json;
  if (const auto printed = google::protobuf::util::MessageToJsonString(reply, &json, options);
      !printed.ok()) {
    return ReadFailed(printed.ToString());
  }
  log::Print(fmt::format("resp : {}\n", json));
  return json;
}

}  // namespace ostrel::client
