#include "platform/pipewire/command_line.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sysaudio::pipewire {
namespace {

using Words = std::vector<std::string>;

TEST(CommandLineTest, AShellIsInteractiveUnlessGivenAScriptOrACommandString) {
  struct Case {
    Words commandLine;
    ShellUse use;
  };
  const std::vector<Case> cases = {
      {{"bash"}, ShellUse::interactive},
      // A login shell, as a terminal or ssh starts it.
      {{"-bash"}, ShellUse::interactive},
      {{"/usr/bin/zsh"}, ShellUse::interactive},
      {{"bash", "--norc", "--noprofile", "-i"}, ShellUse::interactive},
      {{"bash", "-l"}, ShellUse::interactive},
      // Commands read from standard input.
      {{"bash", "-s"}, ShellUse::interactive},
      // Options whose value is the next word, which is no script.
      {{"bash", "-o", "vi"}, ShellUse::interactive},
      {{"zsh", "+o", "nomatch"}, ShellUse::interactive},
      {{"bash", "--rcfile", "/etc/custom.rc"}, ShellUse::interactive},
      {{"/usr/bin/bash", "--init-file", "/opt/editor/shell-integration.sh"}, ShellUse::interactive},
      {{"bash", "-i", "script.sh"}, ShellUse::interactive},
      {{"bash", "--"}, ShellUse::interactive},
      {{"sh", "-c", "sysaudio 16000"}, ShellUse::runsCommands},
      {{"/bin/sh", "-c", "exec sysaudio", "sh"}, ShellUse::runsCommands},
      {{"bash", "-lc", "sysaudio"}, ShellUse::runsCommands},
      {{"sh", "-e", "-c", "sysaudio"}, ShellUse::runsCommands},
      {{"/bin/sh", "/opt/app/launch-sysaudio", "16000"}, ShellUse::runsCommands},
      {{"bash", "-x", "script.sh"}, ShellUse::runsCommands},
      {{"bash", "--", "script.sh"}, ShellUse::runsCommands},
      {{"fish", "--command", "sysaudio"}, ShellUse::runsCommands},
      {{"python3", "-c", "print()"}, ShellUse::notAShell},
      {{"shellcheck", "script.sh"}, ShellUse::notAShell},
      {{"/usr/bin/bashbug"}, ShellUse::notAShell},
      {{}, ShellUse::notAShell},
  };
  for (const Case& c : cases) {
    std::string line;
    for (const std::string& word : c.commandLine) {
      line += "[" + word + "]";
    }
    EXPECT_EQ(shellUseOf(c.commandLine), c.use) << line;
  }
}

TEST(CommandLineTest, ACommandRunsTheCommandItEndsWith) {
  const Words sysaudio = {"sysaudio", "16000"};
  const Words fullPath = {"/usr/bin/sysaudio"};
  struct Case {
    const char* name;
    Words commandLine;
    const Words& command;
    bool runs;
  };
  const std::vector<Case> cases = {
      {"timeout", {"timeout", "3600", "sysaudio", "16000"}, sysaudio, true},
      {"env and nice", {"env", "LANG=C", "nice", "-n", "5", "/usr/bin/sysaudio"}, fullPath, true},
      {"another rate", {"timeout", "3600", "sysaudio", "8000"}, sysaudio, false},
      {"the command itself", {"sysaudio", "16000"}, sysaudio, false},
      {"the command among other words",
       {"app", "--helper", "/usr/bin/sysaudio", "--verbose"},
       fullPath,
       false},
      {"the command's name alone", {"timeout", "3600", "sysaudio"}, sysaudio, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(runsCommand(c.commandLine, c.command), c.runs) << c.name;
  }
  EXPECT_FALSE(runsCommand(Words{"timeout", "5"}, Words{}));
}

}  // namespace
}  // namespace sysaudio::pipewire
