#include "platform/pipewire/process_tree.h"

#include <fcntl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <memory>
#include <string_view>

namespace sysaudio::pipewire {

namespace {

// The fields of /proc/PID/stat after the name, counted from 1 as proc(5) counts them.
constexpr std::size_t parentField = 4;
constexpr std::size_t sessionField = 6;
constexpr std::size_t groupField = 5;
constexpr std::size_t terminalField = 7;
constexpr std::size_t flagsField = 9;
constexpr std::size_t startTimeField = 22;
// PF_KTHREAD in the flags field.
constexpr unsigned long kernelThreadFlag = 0x00200000;

struct StatLine {
  std::string name;
  ProcessStatus status;
};

class FileDescriptor {
 public:
  explicit FileDescriptor(int descriptor) : descriptor_(descriptor) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (descriptor_ >= 0) {
      close(descriptor_);
    }
  }
  int get() const { return descriptor_; }

 private:
  int descriptor_;
};

// The whole of a small file, read with plain system calls: C++ streams would bring the locale
// machinery into the process, hundreds of KiB of it resident, for this one use.
std::string contentsOf(const std::string& path) {
  std::string text;
  const FileDescriptor file(open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) {
    return text;
  }
  char chunk[1024];
  for (;;) {
    const ssize_t got = read(file.get(), chunk, sizeof chunk);
    if (got < 0 && errno == EINTR) {
      continue;
    }
    if (got <= 0) {
      return text;
    }
    text.append(chunk, static_cast<std::size_t>(got));
  }
}

std::string procPath(pid_t process, const char* entry) {
  return "/proc/" + std::to_string(process) + "/" + entry;
}

template <typename Number>
bool parse(std::string_view text, Number& value) {
  const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
  return error == std::errc() && end == text.data() + text.size();
}

// /proc/PID/stat is "PID (NAME) STATE PPID PGRP ...", where NAME may itself hold spaces and
// parentheses; the last ')' ends it. The fields after it are single words.
std::optional<StatLine> statOf(pid_t process) {
  const std::string text = contentsOf(procPath(process, "stat"));
  const auto open = text.find('(');
  const auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) {
    return std::nullopt;
  }
  std::array<std::string_view, startTimeField + 1> fields{};
  std::string_view rest = std::string_view(text).substr(close + 1);
  for (std::size_t field = 3; field <= startTimeField; ++field) {
    rest.remove_prefix(std::min(rest.find_first_not_of(' '), rest.size()));
    const std::size_t end = std::min(rest.find_first_of(" \n"), rest.size());
    if (end == 0) {
      return std::nullopt;
    }
    fields[field] = rest.substr(0, end);
    rest.remove_prefix(end);
  }
  StatLine line{text.substr(open + 1, close - open - 1), {}};
  ProcessStatus& status = line.status;
  unsigned long flags = 0;
  if (!parse(fields[parentField], status.parent) || !parse(fields[groupField], status.group) ||
      !parse(fields[sessionField], status.session) ||
      !parse(fields[terminalField], status.terminal) || !parse(fields[flagsField], flags) ||
      !parse(fields[startTimeField], status.startTime)) {
    return std::nullopt;
  }
  status.kernelThread = (flags & kernelThreadFlag) != 0;
  return line;
}

// The file name of the executable /proc/PID/exe links to; empty when it cannot be read.
std::string executableOf(pid_t process) {
  std::array<char, 4096> target{};
  const ssize_t length = readlink(procPath(process, "exe").c_str(), target.data(), target.size());
  if (length <= 0 || static_cast<std::size_t>(length) >= target.size()) {
    return {};
  }
  std::string_view path(target.data(), static_cast<std::size_t>(length));
  // An executable replaced since it started, as by a package upgrade, still names its file.
  constexpr std::string_view deleted = " (deleted)";
  if (path.ends_with(deleted)) {
    path.remove_suffix(deleted.size());
  }
  return std::string(path.substr(path.rfind('/') + 1));
}

std::string firstLine(const std::string& text) {
  return text.substr(0, text.find('\n'));
}

}  // namespace

std::optional<ProcessStatus> RunningProcessTable::status(pid_t process) const {
  std::optional<StatLine> stat = statOf(process);
  if (!stat) {
    return std::nullopt;
  }
  return stat->status;
}

std::vector<std::string> RunningProcessTable::commandLine(pid_t process) const {
  const std::string text = contentsOf(procPath(process, "cmdline"));
  std::vector<std::string> words;
  std::string_view rest = text;
  while (!rest.empty()) {
    const std::size_t end = std::min(rest.find('\0'), rest.size());
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(std::min(end + 1, rest.size()));
  }
  return words;
}

std::string RunningProcessTable::controlGroups(pid_t process) const {
  return contentsOf(procPath(process, "cgroup"));
}

std::optional<Application> applicationOfParent(pid_t parent) {
  const RunningProcessTable table;
  const std::vector<std::string> own = table.commandLine(getpid());
  std::optional<Application> application = applicationOf(parent, own, table);
  // Read after the parent's start time: if it is still the parent, that was the parent's.
  if (getppid() != parent) {
    return std::nullopt;
  }
  return application;
}

bool belongsToRunningApplication(pid_t process, const Application& application) {
  return belongsToApplication(process, application, RunningProcessTable());
}

std::optional<ClaimedProcess> claimedProcess(pid_t process) {
  std::optional<StatLine> stat = process > 0 ? statOf(process) : std::nullopt;
  if (!stat) {
    return std::nullopt;
  }
  return ClaimedProcess{stat->status.startTime, executableOf(process), std::move(stat->name)};
}

std::string machineID() {
  for (const char* path : {"/etc/machine-id", "/var/lib/dbus/machine-id"}) {
    if (std::string id = firstLine(contentsOf(path)); !id.empty()) {
      return id;
    }
  }
  return {};
}

std::uint64_t ticksSinceBoot() {
  timespec now{};
  clock_gettime(CLOCK_BOOTTIME, &now);
  const auto ticksPerSecond = static_cast<std::uint64_t>(sysconf(_SC_CLK_TCK));
  return static_cast<std::uint64_t>(now.tv_sec) * ticksPerSecond +
         static_cast<std::uint64_t>(now.tv_nsec) * ticksPerSecond / 1'000'000'000;
}

}  // namespace sysaudio::pipewire
