// Plain C++ on the BSD layer, built only for macOS like the rest of this folder's .mm files.
#include "platform/screencapturekit/process_table.h"

#include <sys/sysctl.h>

#include <iterator>

namespace sysaudio::screencapturekit {

std::optional<pid_t> systemParentOf(pid_t process) {
  int request[] = {CTL_KERN, KERN_PROC, KERN_PROC_PID, process};
  struct kinfo_proc entry {};
  size_t length = sizeof(entry);
  if (sysctl(request, static_cast<u_int>(std::size(request)), &entry, &length, nullptr, 0) != 0) {
    return std::nullopt;
  }
  // No process with that pid is no error to sysctl: the table has no entry for it.
  if (length < sizeof(entry)) {
    return std::nullopt;
  }
  return entry.kp_eproc.e_ppid;
}

}  // namespace sysaudio::screencapturekit
