#include "client/client.h"

#include <grpc/slice.h>
#include <grpc/support/sync.h>
#include <grpc/support/time.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>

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

// One streaming call, on a completion queue private to it. The initial
// metadata is held back to go out with the request, and the request and the
// first read are started together: each wait for the library's threads
// costs a wake-up, so the call takes as few as it can.
class Call {
 public:
  explicit Call(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {
    context_.set_initial_metadata_corked(true);
  }

  ~Call() {
    queue_.Shutdown();
    void* tag;
    bool ok;
    while (queue_.Next(&tag, &ok)) {
    }
  }

  // Sends the request, closing the sending side, and waits for the first
  // reply; false when none came (the call failed or ended without one).
  bool Exchange(const grpc::ByteBuffer& request, grpc::ByteBuffer& reply) {
    call_ = stub_.PrepareCall(&context_, kEchoMethod, &queue_);
    call_->StartCall(nullptr);  // held back: there is nothing to wait for
    call_->WriteLast(request, grpc::WriteOptions(), Tag(kSent));
    call_->Read(&reply, Tag(kReceived));
    bool received = false;
    for (int pending = 2; pending > 0; --pending) {
      void* tag;
      bool ok = false;
      if (!queue_.Next(&tag, &ok)) break;
      if (tag == Tag(kReceived)) received = ok;
    }
    return received;
  }

  // Ends the call; `abandon` cancels what the server would still send.
  grpc::Status Finish(bool abandon) {
    if (abandon) context_.TryCancel();
    grpc::Status status;
    call_->Finish(&status, Tag(kFinished));
    void* tag;
    bool ok;
    queue_.Next(&tag, &ok);
    return status;
  }

 private:
  enum Step : std::intptr_t { kSent = 1, kReceived, kFinished };
  static void* Tag(Step step) { return reinterpret_cast<void*>(step); }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::CompletionQueue queue_;
  std::unique_ptr<grpc::GenericClientAsyncReaderWriter> call_;
};

// The RestRequest of `url` and `body` as the outgoing message, in one
// piece: the allocator gives a large one back to the system as soon as it
// is freed, where the library's own serialiser would write megabyte pieces
// that stay in its heaps afterwards. The body is gone once serialised, so
// that while the call runs it is held only as the message.
tl::expected<grpc::ByteBuffer, std::string> Serialize(const std::string& url, std::string body) {
  route::RestRequest request;
  request.set_url(url);
  request.set_body(std::move(body));
  const std::size_t size = request.ByteSizeLong();
  // The protocol library's limit for one message.
  if (size > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
    return tl::unexpected(std::string("grpc: error while marshaling: Failed to serialize message"));
  }
  grpc_slice raw = grpc_slice_malloc(size);
  request.SerializeWithCachedSizesToArray(GRPC_SLICE_START_PTR(raw));
  grpc::Slice bytes(raw, grpc::Slice::STEAL_REF);
  return grpc::ByteBuffer(&bytes, 1);
}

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

// A plaintext channel to `addr` whose connection is shared with no other
// channel: with a subchannel pool of its own, it is opened for this channel
// and gone with it.
std::shared_ptr<grpc::Channel> OpenChannel(const std::string& addr) {
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), arguments);
}

// gRPC 1.51 reads the errno of a connect() in progress only after it has
// taken a lock (mended in later releases), and the first time one of its
// locks queues a thread behind another, abseil works out the processor's
// frequency, trying a file that many machines lack and leaving errno at
// ENOENT: a connection being made on that thread just then is reported
// failed ("failed to connect to all addresses ... No such file or
// directory"). Queueing two waiters once, here, before any connection,
// gets that one-time work done where it harms nothing.
void QueueTwoWaitersOnce() {
  gpr_mu mu;
  gpr_cv cv;
  gpr_mu_init(&mu);
  gpr_cv_init(&cv);
  // Guarded by `mu`; atomic as well, since a sanitizer cannot see into the
  // library's lock.
  std::atomic<int> waiting = 0;
  std::atomic<bool> released = false;
  const auto wait = [&] {
    gpr_mu_lock(&mu);
    ++waiting;
    while (!released) gpr_cv_wait(&cv, &mu, gpr_inf_future(GPR_CLOCK_REALTIME));
    gpr_mu_unlock(&mu);
  };
  std::thread first(wait), second(wait);
  gpr_mu_lock(&mu);
  while (waiting < 2) {
    gpr_mu_unlock(&mu);
    std::this_thread::yield();
    gpr_mu_lock(&mu);
  }
  // Woken while the lock is held, the two must queue for it in turn.
  released = true;
  gpr_cv_broadcast(&cv);
  gpr_mu_unlock(&mu);
  first.join();
  second.join();
  gpr_cv_destroy(&cv);
  gpr_mu_destroy(&mu);
}

}  // namespace

Runtime::Runtime(const std::string& addr) {
  QueueTwoWaitersOnce();
  idle_ = OpenChannel(addr);
}

Runtime::~Runtime() = default;

tl::expected<std::string, std::string> Request(const std::string& addr, const std::string& url,
                                               std::string body) {
  const auto channel = OpenChannel(addr);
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
  const auto request_bytes = Serialize(url, std::move(body));
  if (!request_bytes) return ReadFailed(RpcError(grpc::StatusCode::INTERNAL, request_bytes.error()));

  grpc::ByteBuffer reply_bytes;
  bool received = false;
  grpc::Status status;
  {
    Call call(channel);
    received = call.Exchange(*request_bytes, reply_bytes);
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
