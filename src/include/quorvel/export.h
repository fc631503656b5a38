// Symbol visibility of the library's public interface.
//
// The library is built with hidden visibility; only declarations marked with
// QUORVEL_SDK2_EXPORT are part of its ABI. The generated protocol code uses
// the same macro, so a host that includes the generated headers needs it too.
#ifndef QUORVEL_EXPORT_H_
#define QUORVEL_EXPORT_H_

#ifndef QUORVEL_SDK2_EXPORT
#define QUORVEL_SDK2_EXPORT __attribute__((visibility("default")))
#endif

#endif  // QUORVEL_EXPORT_H_
