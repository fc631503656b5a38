// Sanitizer suppressions of the SDK tests that log in over gRPC and then
// run threads or keep the process-wide client until exit. The sanitizers
// read them at start-up; other builds ignore them. LeakSanitizer needs none
// (see openssl_exit.cc in tests/support).
//
// ThreadSanitizer: gRPC (libgrpc, libgrpc++, libgpr, libupb), abseil and
// OpenSSL come from Debian and are not built with it, so it cannot see
// their own synchronisation (abseil's spin locks, gRPC's lock-free hand-offs
// of a connection between its poller threads) and reports their internal
// accesses as races, for example abseil's deadlock graph written by two of
// gRPC's timer threads under abseil's own lock. A report is suppressed only
// when one of its stacks runs through one of these libraries; the SDK's
// tunnel, stop and query paths never call into them.
//
// The same holds for std::shared_ptr's out-of-line last-owner release,
// _M_release_last_use_cold: gRPC, gRPC++ and spdlog each export an
// uninstrumented copy, and the dynamic linker binds every call of it to the
// first one loaded, spdlog's in these tests. When one of gRPC's threads drops
// the last owner of an object of gRPC's, the report shows the free in
// spdlog's copy only, with no gRPC frame to match and the count before it
// invisible. Code built with ThreadSanitizer never calls that function (the
// library's headers release through an instrumented path instead), so the
// entry matches releases those libraries make and none that ours make;
// suppressions_test.cc checks that a release race of ours is reported.
//
// gRPC also ends its timer threads on its own schedule after the last
// channel is gone, so a test can exit while one has finished but is not yet
// joined; TSan calls that a thread leak. Only threads gRPC creates itself
// (libgpr's thread wrapper) are exempt.
extern "C" const char* __tsan_default_suppressions() {
  return "race:libgrpc.so\n"
         "race:libgrpc++.so\n"
         "race:libgpr.so\n"
         "race:libupb.so\n"
         "race:libabsl_\n"
         "race:libcrypto.so\n"
         "race:libssl.so\n"
         "race:_M_release_last_use_cold\n"
         "thread:libgpr.so\n";
}
