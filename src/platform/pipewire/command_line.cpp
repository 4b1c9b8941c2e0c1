#include "platform/pipewire/command_line.h"

#include <algorithm>
#include <array>
#include <cstddef>
#include <string_view>

namespace sysaudio::pipewire {

namespace {

using namespace std::string_view_literals;

constexpr std::array shells = {"ash"sv,   "bash"sv, "csh"sv,  "dash"sv, "fish"sv, "ksh"sv,
                               "ksh93"sv, "lksh"sv, "mksh"sv, "oksh"sv, "posh"sv, "rbash"sv,
                               "sh"sv,    "tcsh"sv, "yash"sv, "zsh"sv};

bool isShellName(std::string_view program) {
  program.remove_prefix(std::min(program.size(), program.rfind('/') + 1));
  if (program.starts_with('-')) {
    program.remove_prefix(1);
  }
  return std::ranges::find(shells, program) != shells.end();
}

// Long options that take the next word as their value.
bool takesValue(std::string_view option) {
  return option == "--rcfile" || option == "--init-file" || option == "--init-command";
}

}  // namespace

ShellUse shellUseOf(std::span<const std::string> commandLine) {
  if (commandLine.empty() || !isShellName(commandLine.front())) {
    return ShellUse::notAShell;
  }
  bool forcedInteractive = false;
  for (std::size_t i = 1; i < commandLine.size(); ++i) {
    const std::string_view word = commandLine[i];
    if (word == "--") {
      // What follows is the script and its arguments, if anything does.
      return i + 1 < commandLine.size() && !forcedInteractive ? ShellUse::runsCommands
                                                              : ShellUse::interactive;
    }
    if (word.starts_with("--")) {
      i += takesValue(word) ? 1 : 0;
      continue;
    }
    if (word.size() < 2 || (word.front() != '-' && word.front() != '+')) {
      // The first word that is no option is a script's path.
      return forcedInteractive ? ShellUse::interactive : ShellUse::runsCommands;
    }
    // A cluster of one-letter options, such as -lc or +o.
    const std::string_view letters = word.substr(1);
    if (letters.find('c') != std::string_view::npos) {
      return ShellUse::runsCommands;
    }
    forcedInteractive = forcedInteractive || letters.find('i') != std::string_view::npos;
    // -o and -O name a setting in the next word.
    i += letters.find_first_of("oO") != std::string_view::npos ? 1 : 0;
  }
  return ShellUse::interactive;
}

bool runsCommand(std::span<const std::string> commandLine, std::span<const std::string> command) {
  return !command.empty() && commandLine.size() > command.size() &&
         std::equal(command.begin(), command.end(),
                    commandLine.end() - static_cast<std::ptrdiff_t>(command.size()));
}

}  // namespace sysaudio::pipewire
