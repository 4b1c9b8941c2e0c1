// The few calls the process runner needs that each platform has in its own way; the build picks
// process_runner_linux.cpp or process_runner_macos.cpp.
#pragma once

#include <sys/types.h>

namespace sysaudio::test {

// A pipe whose both ends are closed on exec; false with errno set if there is none.
bool openPipe(int fds[2]);

// A descriptor that becomes readable once child (a child of this process) has ended, whether
// or not it has been reaped yet; -1 with errno set on failure.
int watchExit(pid_t child);

// Closes every descriptor from first upwards. Async-signal-safe: runs in a forked child.
void closeDescriptorsFrom(int first);

}  // namespace sysaudio::test
