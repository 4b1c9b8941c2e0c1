#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include "process_runner_platform.h"

namespace sysaudio::test {

bool openPipe(int fds[2]) {
  return pipe2(fds, O_CLOEXEC) == 0;
}

int watchExit(pid_t child) {
  // Through syscall: glibc 2.36's <sys/pidfd.h> declares pidfd_open without C linkage.
  return static_cast<int>(syscall(SYS_pidfd_open, child, 0));
}

void closeDescriptorsFrom(int first) {
  close_range(static_cast<unsigned>(first), ~0U, 0);
}

}  // namespace sysaudio::test
