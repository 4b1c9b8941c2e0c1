// What a process's command line says of its part in starting sysaudio: a shell reading what a
// user types, a shell running a script or a command string, or a command such as timeout that
// runs the command it is given after its own words.
#pragma once

#include <span>
#include <string>

namespace sysaudio::pipewire {

enum class ShellUse {
  notAShell,
  // No script and no command string, or -i: it reads commands as a user types them, if its
  // input is a terminal.
  interactive,
  // -c, or a script's path: it runs what it was given and ends.
  runsCommands,
};

// How a shell is used, by the command line it was started with, the way shells tell it
// themselves; notAShell for a program that is no shell (by its name, a leading '-' of a login
// shell aside).
ShellUse shellUseOf(std::span<const std::string> commandLine);

// True when commandLine ends with the whole of command after words of its own, as a command
// that runs another does: `timeout 60 sysaudio 16000` runs `sysaudio 16000`.
bool runsCommand(std::span<const std::string> commandLine, std::span<const std::string> command);

}  // namespace sysaudio::pipewire
