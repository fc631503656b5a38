/* The library's plain functions, with C linkage, over one process-wide
 * client that QuorvelLogin makes (default settings: no pause, both flags
 * off, the installation's TLS material, no extra login arguments).
 *
 * Every function answers a status code (0 for success; Code2String gives
 * its text), except Connected, which answers 1 or 0. Without a client the
 * functions that need one answer 1210. Text results are copied into `buf`
 * as the text and a terminating zero; when `size` cannot hold both the
 * answer is 1209 and `buf` is left untouched.
 *
 * Call QuorvelLogin only while no other function runs in any thread (after
 * a Wait of the previous client has returned), and nothing else while it
 * runs. While Wait runs the tunnel, other threads may call the rest. */
#ifndef QUORVEL_QUORVEL_H_
#define QUORVEL_QUORVEL_H_

#include <stdint.h>

#include "quorvel/export.h"

#ifdef __cplusplus
extern "C" {
#endif

/* Replaces the process-wide client with a new one for the backend at
 * `remote` and logs in, blocking. `totp` may be null: no TOTP code. */
QUORVEL_SDK2_EXPORT int QuorvelLogin(const char* remote, const char* identifier, const char* token,
                                     const char* totp);

/* Runs the tunnel in the calling thread until it ends. */
QUORVEL_SDK2_EXPORT int Wait(void);
/* Asks the running tunnel to stop; Wait then returns. A Stop between
 * QuorvelLogin and the run, also just as another thread enters Wait, is
 * remembered: that Wait starts no tunnel and returns 0 at once. */
QUORVEL_SDK2_EXPORT int Stop(void);
/* Makes a connected tunnel connect anew after one second. */
QUORVEL_SDK2_EXPORT int Reconnect(void);
/* 1 from the run's first connection until the run ends or Stop stops it,
 * also while the tunnel reconnects in between; else 0. GetCurrentState
 * tells whether it is up right now. */
QUORVEL_SDK2_EXPORT int Connected(void);

/* The name of the last tunnel event ("undefined" before the first). */
QUORVEL_SDK2_EXPORT int GetCurrentState(char* buf, int32_t size);
/* The fixed text of a status code; needs no client. */
QUORVEL_SDK2_EXPORT int Code2String(int32_t code, char* buf, int32_t size);
/* One line "NAME value" per traffic and event counter, by name, while
 * Connected is 1; else empty. */
QUORVEL_SDK2_EXPORT int PrintVPNStatus(char* buf, int32_t size);
/* Thirteen lines "key value" of the tunnel's connection, by key. */
QUORVEL_SDK2_EXPORT int GetTunnelInfo(char* buf, int32_t size);

#ifdef __cplusplus
}
#endif

#endif /* QUORVEL_QUORVEL_H_ */
