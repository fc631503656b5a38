// Loading the library registers the backend protocol with the protocol
// runtime and exposes the generated code.
#include <dlfcn.h>
#include <google/protobuf/descriptor.h>
#include <gtest/gtest.h>

namespace {

// The file must be missing from the generated pool before dlopen, so that a later hit proves the
// library's own load registered it.
TEST(Registration, LoadingTheLibraryRegistersTheProtocolFile) {
  const google::protobuf::DescriptorPool* pool = google::protobuf::DescriptorPool::generated_pool();
  ASSERT_EQ(pool->FindFileByName("sdk/quorvel-sdk.proto"), nullptr);

  // RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here and dlerror
  // explains it.
  void* library = dlopen(QUORVEL_SDK2_PATH, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(library, nullptr) << dlerror();

  // The same process-wide pool now holds the file, filled by the library's static initialisation.
  const google::protobuf::FileDescriptor* file = pool->FindFileByName("sdk/quorvel-sdk.proto");
  ASSERT_NE(file, nullptr);
  EXPECT_EQ(file->package(), "quorvel.rpc.sdk");
  // The counts, the first and last message and the field number pin down the layout of the schema
  // that was registered.
  EXPECT_EQ(file->message_type_count(), 15);
  EXPECT_EQ(file->message_type(0)->full_name(), "quorvel.rpc.sdk.SDKVersion");
  EXPECT_EQ(file->message_type(14)->full_name(), "quorvel.rpc.sdk.ServiceDesc");
  EXPECT_EQ(file->enum_type_count(), 3);
  ASSERT_EQ(file->service_count(), 1);
  const google::protobuf::ServiceDescriptor* service = file->service(0);
  EXPECT_EQ(service->full_name(), "quorvel.rpc.sdk.QuorvelSDKService");
  ASSERT_EQ(service->method_count(), 4);
  EXPECT_EQ(service->method(3)->name(), "SayGoodbye");
  EXPECT_EQ(pool->FindFieldByName("quorvel.rpc.sdk.Platform.hardwareInfo")->number(), 10);
  EXPECT_TRUE(pool->FindFieldByName("quorvel.rpc.sdk.AuthRequest.totp_auth")->has_presence());

  // The message classes, the stub and the server base are exported.
  EXPECT_NE(dlsym(library,
                  "_ZN7quorvel3rpc3sdk17QuorvelSDKService7NewStubERKSt10shared_ptrIN4grpc"
                  "16ChannelInterfaceEERKNS4_11StubOptionsE"),
            nullptr);
  // Looked up through the handle, which finds these names even though RTLD_LOCAL keeps them out of
  // the global scope.
  EXPECT_NE(dlsym(library, "_ZN7quorvel3rpc3sdk17QuorvelSDKService7ServiceC1Ev"), nullptr);
  EXPECT_NE(dlsym(library, "_ZN7quorvel3rpc3sdk11AuthRequestC1ERKS2_"), nullptr);
  EXPECT_NE(dlsym(library, "descriptor_table_sdk_2fquorvel_2dsdk_2eproto"), nullptr);
}

}  // namespace
