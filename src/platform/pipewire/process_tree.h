// The machine's processes as /proc shows them to this process: the table the rule about the
// application reads (parent_rule), what can be checked of a process that a client names
// (stream_owner), and the clock that process start times count in.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/pipewire/parent_rule.h"
#include "platform/pipewire/process_table.h"
#include "platform/pipewire/stream_owner.h"

namespace sysaudio::pipewire {

// The table of the running processes, read afresh at each question.
class RunningProcessTable final : public ProcessTable {
 public:
  std::optional<ProcessStatus> status(pid_t process) const override;
  std::vector<std::string> commandLine(pid_t process) const override;
  std::string controlGroups(pid_t process) const override;
};

// The application of parent, which must be this process's parent still: once the parent has
// gone, its pid may name another process, and there is no application to look for.
std::optional<Application> applicationOfParent(pid_t parent);

// belongsToApplication over the running processes.
bool belongsToRunningApplication(pid_t process, const Application& application);

// What can be seen here of the process with that pid, for checking a client's claim.
std::optional<ClaimedProcess> claimedProcess(pid_t process);

// This machine's id (/etc/machine-id, else D-Bus's copy); empty when there is none.
std::string machineID();

// Now, in the clock ticks after boot that process start times are given in.
std::uint64_t ticksSinceBoot();

}  // namespace sysaudio::pipewire
