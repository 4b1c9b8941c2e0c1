// The processes as the rules about applications see them: what /proc/PID/stat says of each, its
// command line and its control groups. process_tree reads the machine's; tests give their own.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sysaudio::pipewire {

// A process for as long as it runs. Its pid is given out again once it has gone; the pid and
// its start time together are not.
struct ProcessIdentity {
  pid_t pid = 0;
  std::uint64_t startTime = 0;  // clock ticks after boot, as /proc/PID/stat gives it

  bool operator==(const ProcessIdentity&) const = default;
};

struct ProcessStatus {
  pid_t parent = 0;
  pid_t group = 0;
  pid_t session = 0;
  int terminal = 0;  // the controlling terminal's device number; 0 for none
  std::uint64_t startTime = 0;
  bool kernelThread = false;
};

class ProcessTable {
 public:
  virtual ~ProcessTable() = default;
  // None when there is no such process, or it cannot be seen.
  virtual std::optional<ProcessStatus> status(pid_t process) const = 0;
  // Its arguments, the program's name first; none when unknown.
  virtual std::vector<std::string> commandLine(pid_t process) const = 0;
  // /proc/PID/cgroup: one line per hierarchy; empty when unknown.
  virtual std::string controlGroups(pid_t process) const = 0;
};

}  // namespace sysaudio::pipewire
