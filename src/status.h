// The status channel on standard error: the descriptor the status lines go to, and the one write
// that puts a line there. Which lines are written, and when, process_outcome decides.
#pragma once

#include <string_view>

namespace sysaudio {

// The variable that names a file for the libraries' own messages, which never go to standard
// error; unset, they are dropped.
inline constexpr const char* diagnosticLogVariable = "SYSAUDIO_LOG";

// Keeps the status channel on a descriptor of its own and points descriptor 2 at logPath
// (appended to) or, when it is null, empty or cannot be opened, at /dev/null, so that whatever
// else in the process writes to standard error never reaches the parent. Called once, first
// thing, before any other thread runs. Until then the status lines go to descriptor 2.
void takeOverStandardError(const char* logPath);

// Writes the whole line to the status channel at once, outside any buffer. A channel that is
// closed or whose reader has gone loses the line and nothing else: the process goes on.
void writeStatusLine(std::string_view line);

}  // namespace sysaudio
