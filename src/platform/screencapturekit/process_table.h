// The system's process table, as the ancestry walk reads it.
#pragma once

#include <sys/types.h>

#include <optional>

namespace sysaudio::screencapturekit {

// The parent of a running process as the kernel reports it, or none when the process is gone or
// its entry cannot be read. The kernel's process table (sysctl KERN_PROC_PID) shows every user's
// processes, root's too, so a walk passes through login, which runs as root between Terminal and
// the shell; per-process information calls (proc_pidinfo) may refuse another user's process.
std::optional<pid_t> systemParentOf(pid_t process);

}  // namespace sysaudio::screencapturekit
