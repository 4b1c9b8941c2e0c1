// How the process ends, decided in one place. The capture task, the capture service's stop
// report and standard output's reader may each have a say, on their own threads and at the same
// moment; this one owner keeps the first end and makes the rest wait for it. So standard error
// carries "ready" at most once and at most one error line with nothing after it, and the process
// exits once, with the status that goes with that line.
#pragma once

#include <string_view>

namespace sysaudio {

// The capture runs: writes "ready". A stop reported while the capture was starting makes the
// start fail instead, with that stop's description as its error line.
void reportReady();

// Ends the process with "error: ", the message and a line feed on standard error, then status 1.
[[noreturn]] void fail(std::string_view message);

// The capture stopped, for the reason described; any thread. Before "ready" the report is kept
// for reportReady and this returns; from "ready" on, the process ends with the error line
// "capture stopped: " and the description.
void reportStop(std::string_view description);

// Standard output can no longer be written: its reader has gone. The process ends with status 0
// and says nothing.
[[noreturn]] void endForGoneReader();

}  // namespace sysaudio
