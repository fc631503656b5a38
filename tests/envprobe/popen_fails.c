/* Preloaded into envprobe so that no command can be started through a pipe,
 * as when the process has run out of file descriptors. */
#include <errno.h>
#include <stdio.h>

FILE* popen(const char* command, const char* mode) {
  (void)command;
  (void)mode;
  errno = EMFILE;
  return NULL;
}
