// Preloaded into the tool by the export tests: every way of making files
// durable fails the way it does after a write-back error on the device.
#include <errno.h>

int syncfs(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}

int fsync(int fd) {
  (void)fd;
  errno = EIO;
  return -1;
}
