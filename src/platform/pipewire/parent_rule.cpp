#include "platform/pipewire/parent_rule.h"

#include <string_view>
#include <utility>
#include <vector>

#include "platform/pipewire/command_line.h"

namespace sysaudio::pipewire {

namespace {

// The depth limit only guards against a cycle made by pids reused while walking.
constexpr int deepestTree = 4096;
// As many wrappers as anyone stacks (sh -c nice timeout ...), and then some.
constexpr int mostWrappers = 16;

bool isInteractiveShell(pid_t process, const ProcessStatus& status, const ProcessTable& table) {
  return status.terminal != 0 && shellUseOf(table.commandLine(process)) == ShellUse::interactive;
}

// A process that is there only to run the one below it (its command line below) for the one
// that started it.
bool isWrapper(std::span<const std::string> commandLine, const ProcessStatus& status,
               std::span<const std::string> below) {
  switch (shellUseOf(commandLine)) {
    case ShellUse::runsCommands:
      return true;
    case ShellUse::interactive:
      // With no terminal it reads its commands from a pipe or a file: a script.
      return status.terminal == 0;
    case ShellUse::notAShell:
      break;
  }
  return runsCommand(commandLine, below);
}

// Started by an interactive shell, its parent, in a process group other than the shell's: a
// command the user typed (which may have gone on to make a session of its own), where the
// shell's own subshells stay in its group.
bool isJob(const ProcessStatus& status, pid_t parent, const ProcessStatus& parentStatus,
           const ProcessTable& table) {
  return status.group != parentStatus.group && isInteractiveShell(parent, parentStatus, table);
}

bool inInitScope(const std::string& controlGroups) {
  std::string_view rest = controlGroups;
  while (!rest.empty()) {
    const std::size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    if (line.ends_with("/init.scope")) {
      return true;
    }
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
  }
  return false;
}

// Kernel threads show only in the machine's first pid namespace, with kthreadd as pid 2.
bool isInit(pid_t process, const ProcessTable& table) {
  if (process == 1) {
    const std::optional<ProcessStatus> second = table.status(2);
    if (second && second->kernelThread) {
      return true;
    }
  }
  return inInitScope(table.controlGroups(process));
}

}  // namespace

std::optional<Application> applicationOf(pid_t parent, std::span<const std::string> ownCommandLine,
                                         const ProcessTable& table) {
  std::optional<ProcessStatus> status = parent > 0 ? table.status(parent) : std::nullopt;
  if (!status) {
    return std::nullopt;
  }
  pid_t root = parent;
  std::vector<std::string> below(ownCommandLine.begin(), ownCommandLine.end());
  for (int climbed = 0; climbed < mostWrappers; ++climbed) {
    std::vector<std::string> commandLine = table.commandLine(root);
    if (!isWrapper(commandLine, *status, below)) {
      break;
    }
    const pid_t above = status->parent;
    const std::optional<ProcessStatus> aboveStatus = above > 0 ? table.status(above) : std::nullopt;
    if (!aboveStatus || aboveStatus->session != status->session ||
        table.controlGroups(above) != table.controlGroups(root) ||
        isInteractiveShell(above, *aboveStatus, table) || isInit(above, table)) {
      break;
    }
    root = above;
    status = aboveStatus;
    below = std::move(commandLine);
  }
  return Application{{root, status->startTime}, !isInit(root, table)};
}

bool belongsToApplication(pid_t process, const Application& application,
                          const ProcessTable& table) {
  std::optional<ProcessStatus> status = table.status(process);
  for (int depth = 0; depth < deepestTree && status; ++depth) {
    if (process == application.root.pid) {
      return status->startTime == application.root.startTime;
    }
    const pid_t parent = status->parent;
    if (!application.withDescendants || parent <= 0 || parent == process) {
      return false;
    }
    const std::optional<ProcessStatus> parentStatus = table.status(parent);
    // A parent younger than its child took the pid of the one that was, between two reads.
    if (!parentStatus || parentStatus->startTime > status->startTime ||
        isJob(*status, parent, *parentStatus, table)) {
      return false;
    }
    process = parent;
    status = parentStatus;
  }
  return false;
}

}  // namespace sysaudio::pipewire
