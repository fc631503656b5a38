// Keeps OpenSSL from its clean-up at exit in the test programs that link
// this, so that LeakSanitizer sees OpenSSL's per-thread state (the error
// queue, the random generators) of gRPC's threads as what it is.
//
// gRPC's threads outlive main(): the process-wide client of the plain
// functions and gRPC's own executor go on until exit. OpenSSL's clean-up,
// run by exit(), deletes the thread-local keys of that state, and a thread
// that ends after it drops its state without freeing it: a leak report of
// OpenSSL's own, racing with gRPC's shutdown. Without the clean-up the
// state stays where LeakSanitizer looks (the thread, OpenSSL's globals) or
// is freed as its thread ends, and nothing needs suppressing, whatever the
// unwinder: a leak of the project's own is still reported (see
// leak_report_test.cc in tests/sdk).
//
// The first initialization decides, so this runs before main(), ahead of
// any use of OpenSSL.
#include <openssl/crypto.h>

namespace {

[[gnu::constructor]] void keepOpenSslStateUntilExit() {
  OPENSSL_init_crypto(OPENSSL_INIT_NO_ATEXIT, nullptr);
}

}  // namespace
