// Built into the tests only under ThreadSanitizer. The RPC library (libgrpc,
// libgrpc++, libgpr, libupb), its abseil and protobuf come from the system,
// built without the sanitizer, so their own synchronisation is invisible to
// it and it reports races inside them. gRPC also joins its own timer threads lazily, so one can have
// finished unjoined at exit, which TSan reports as a thread leak. The
// harness hands the same list to every bridge it starts.

extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:libprotobuf.so\n"
         "called_from_lib:libgrpc.so\n"
         "called_from_lib:libgrpc++.so\n"
         "called_from_lib:libgpr.so\n"
         "called_from_lib:libabsl_graphcycles_internal.so\n"
         "thread:libgpr.so\n";
}
