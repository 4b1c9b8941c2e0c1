#include <fcntl.h>
#include <sys/event.h>
#include <unistd.h>

#include <cerrno>

#include "process_runner_platform.h"

namespace sysaudio::test {

bool openPipe(int fds[2]) {
  if (pipe(fds) != 0) {
    return false;
  }
  // Not atomic as pipe2 is: the runner starts its children from one thread at a time, so no
  // other fork comes in between.
  for (int i = 0; i < 2; ++i) {
    fcntl(fds[i], F_SETFD, FD_CLOEXEC);
  }
  return true;
}

int watchExit(pid_t child) {
  const int queue = kqueue();
  if (queue < 0) {
    return -1;
  }
  struct kevent change;
  EV_SET(&change, child, EVFILT_PROC, EV_ADD | EV_ONESHOT, NOTE_EXIT, 0, nullptr);
  if (kevent(queue, &change, 1, nullptr, 0, nullptr) == 0) {
    return queue;
  }
  close(queue);
  if (errno != ESRCH) {
    return -1;
  }
  // Ended before the watch began: a pipe without a writer is readable (end of file) at once.
  int ended[2];
  if (!openPipe(ended)) {
    return -1;
  }
  close(ended[1]);
  return ended[0];
}

void closeDescriptorsFrom(int first) {
  const int end = getdtablesize();
  for (int fd = first; fd < end; ++fd) {
    close(fd);
  }
}

}  // namespace sysaudio::test
