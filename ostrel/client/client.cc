#include "client/client.h"

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/unknown_field_set.h>
#include <google/protobuf/util/json_util.h>
#include <grpc/slice.h>
#include <grpc/support/sync.h>
#include <grpc/support/time.h>
#include <grpcpp/create_channel.h>
#include <grpcpp/generic/generic_stub.h>
#include <grpcpp/grpcpp.h>
#include <grpcpp/support/client_callback.h>
#include <grpcpp/support/proto_buffer_reader.h>

#include <atomic>
#include <cstdint>
#include <limits>
#include <thread>
#include <utility>
#include <vector>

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

// The first reply of `reply`'s bytes as JSON. Parsed here rather than by
// the library, whose streaming read cannot tell a reply it failed to parse
// from the end of the stream.
Outcome Render(grpc::ByteBuffer& reply_bytes) {
  route::RestResponse reply;
  grpc::ProtoBufferReader reader(&reply_bytes);
  if (!reply.ParseFromZeroCopyStream(&reader)) {
    std::vector<grpc::Slice> slices;
    std::string reply_wire;
    if (reply_bytes.Dump(&slices).ok()) {
      for (const grpc::Slice& s : slices)
        reply_wire.append(reinterpret_cast<const char*>(s.begin()), s.size());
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

// One call, driven by the library's callbacks on its own threads: the
// request and its end go out with the initial metadata, the first reply is
// read and answered, and the rest of the call is cancelled. The call owns
// itself, its channel among what it holds, and is gone after OnDone, the
// library's last callback. The request is written apart from the call's
// start, whose end waits for the server's first word: so the library lets
// go of the body as soon as it is sent, also while a call hangs. The
// callbacks of the write and of the read may run at the same time, so each
// touches only what is its own.
class EchoCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  EchoCall(std::shared_ptr<grpc::Channel> channel, std::function<void()> sent,
           std::function<void(Outcome)> done)
      : channel_(std::move(channel)), stub_(channel_), sent_(std::move(sent)), done_(std::move(done)) {
    context_.set_initial_metadata_corked(true);
  }

  void Start(grpc::ByteBuffer request) {
    request_ = std::move(request);
    stub_.PrepareBidiStreamingCall(&context_, kEchoMethod, grpc::StubOptions(), this);
    StartWriteLast(&request_, grpc::WriteOptions());
    StartRead(&reply_);
    StartCall();
  }

 private:
  void OnWriteDone(bool) override {
    request_.Clear();
    std::exchange(sent_, nullptr)();
  }

  void OnReadDone(bool ok) override {
    if (!ok) return;  // OnDone says why
    answered_ = true;
    Answer(Render(reply_));
    context_.TryCancel();
  }

  void OnDone(const grpc::Status& status) override {
    if (!answered_) {
      // A call that ends well without a reply is the end of the stream.
      Answer(status.ok() ? ReadFailed("EOF")
                         : ReadFailed(RpcError(status.error_code(), status.error_message())));
    }
    delete this;
  }

  void Answer(Outcome outcome) { std::exchange(done_, nullptr)(std::move(outcome)); }

  const std::shared_ptr<grpc::Channel> channel_;
  grpc::GenericStub stub_;
  grpc::ClientContext context_;
  grpc::ByteBuffer request_;
  grpc::ByteBuffer reply_;
  std::function<void()> sent_;  // the write's
  std::function<void(Outcome)> done_;
  bool answered_ = false;  // by OnReadDone, read by OnDone, which comes after it
};

// A call that is given up before it starts: it never connects.
class StillbornCall final : public grpc::ClientBidiReactor<grpc::ByteBuffer, grpc::ByteBuffer> {
 public:
  explicit StillbornCall(const std::shared_ptr<grpc::Channel>& channel) : stub_(channel) {
    stub_.PrepareBidiStreamingCall(&context_, kEchoMethod, grpc::StubOptions(), this);
    context_.TryCancel();
    StartCall();
  }

 private:
  void OnDone(const grpc::Status&) override { delete this; }

  grpc::GenericStub stub_;
  grpc::ClientContext context_;
};

// Tags of length-delimited fields on the wire.
constexpr std::uint32_t Tag(int field) { return static_cast<std::uint32_t>(field) << 3 | 2; }

// The size of the RestRequest of a url and a body of these sizes.
std::uint64_t MessageSize(std::uint64_t url, std::uint64_t body) {
  using google::protobuf::io::CodedOutputStream;
  const auto field = [](std::uint64_t size) {
    return size == 0 ? 0 : 1 + CodedOutputStream::VarintSize64(size) + size;
  };
  return field(url) + field(body);
}

}  // namespace

std::shared_ptr<grpc::Channel> OpenChannel(const std::string& addr) {
  // With a subchannel pool of its own, the channel's connection is its own.
  grpc::ChannelArguments arguments;
  arguments.SetInt(GRPC_ARG_USE_LOCAL_SUBCHANNEL_POOL, 1);
  return grpc::CreateCustomChannel(addr, grpc::InsecureChannelCredentials(), arguments);
}

Runtime::Runtime(const std::string& addr) {
  QueueTwoWaitersOnce();
  idle_ = OpenChannel(addr);
  // A channel holds the threads that run calls' callbacks from its first
  // call on; this one's is over before it could connect.
  new StillbornCall(idle_);
}

Runtime::~Runtime() = default;

grpc::ByteBuffer RequestMessage(std::string_view url, Body body) {
  // What comes before the body's bytes: the url field, then the body
  // field's tag and length. Fields at their defaults are left out.
  std::string front;
  {
    google::protobuf::io::StringOutputStream raw(&front);
    google::protobuf::io::CodedOutputStream out(&raw);
    if (!url.empty()) {
      out.WriteTag(Tag(route::RestRequest::kUrlFieldNumber));
      out.WriteVarint64(url.size());
      out.WriteRaw(url.data(), static_cast<int>(url.size()));
    }
    if (!body.bytes().empty()) {
      out.WriteTag(Tag(route::RestRequest::kBodyFieldNumber));
      out.WriteVarint64(body.bytes().size());
    }
  }
  std::vector<grpc::Slice> slices{grpc::Slice(front)};
  if (!body.bytes().empty()) {
    auto* held = new Body(std::move(body));
    slices.emplace_back(grpc_slice_new_with_user_data(
                            const_cast<char*>(held->bytes().data()), held->bytes().size(),
                            [](void* p) { delete static_cast<Body*>(p); }, held),
                        grpc::Slice::STEAL_REF);
  }
  return grpc::ByteBuffer(slices.data(), slices.size());
}

void Request(const std::string& addr, std::string_view url, Body body, std::function<void()> sent,
             std::function<void(Outcome)> done) {
  const auto fail = [&](tl::unexpected<std::string> why) {
    sent();
    done(std::move(why));
  };
  auto channel = OpenChannel(addr);
  // A new channel starts idle; one that is failing already could not be
  // built, which for a plaintext channel means the target was refused.
  if (channel->GetState(false) == GRPC_CHANNEL_TRANSIENT_FAILURE) {
    return fail(tl::unexpected(fmt::format("connect failed: the target uri is not valid: {}", addr)));
  }
  // The protocol library would only log a malformed string and send it.
  if (!IsValidUtf8(url) || !body.utf8()) {
    return fail(ReadFailed(RpcError(grpc::StatusCode::INTERNAL,
                                    "grpc: error while marshaling: string field contains invalid UTF-8")));
  }
  // The protocol library's limit for one message.
  if (MessageSize(url.size(), body.bytes().size()) >
      static_cast<std::uint64_t>(std::numeric_limits<int>::max())) {
    return fail(ReadFailed(
        RpcError(grpc::StatusCode::INTERNAL, "grpc: error while marshaling: Failed to serialize message")));
  }
  (new EchoCall(std::move(channel), std::move(sent), std::move(done)))
      ->Start(RequestMessage(url, std::move(body)));
}

}  // namespace ostrel::client
