// The capture service: the one thing the program asks of the system. Capture everything the
// machine plays, except the audio of the application of one process, hand it to an output on
// that output's queue, and say if the capture stops once it has started. Each platform provides
// one implementation, which the build picks.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "platform/audio_buffer_list.h"

namespace sysaudio {

class SerialQueue;

struct CaptureRequest {
  // The rate the program writes at. A service that can capture at it natively does; any other
  // delivers at a rate of its own, which the output converts.
  std::int64_t sampleRate = 0;
  // The process that started this one: the audio of its application stays out, and so does
  // this process's own.
  pid_t parentProcess = 0;
};

// Where captured audio goes. The service calls it on the queue it was given with it, one call at
// a time, in the order the audio was captured.
class CaptureOutput {
 public:
  virtual ~CaptureOutput() = default;
  // Frames taken at frameRate frames a second, which may differ from the requested rate and
  // from one call to the next.
  virtual void captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) = 0;
  // Frames the capture had to drop, counted at frameRate, at the place in the audio where they
  // were.
  virtual void captureDidLoseAudio(std::size_t frames, std::int64_t frameRate) = 0;
};

// A capture that runs; it stops when the object goes.
class RunningCapture {
 public:
  virtual ~RunningCapture() = default;
};

// Why a capture could not start, as the user reads it: short, lower-case, something to act on.
struct CaptureFailure {
  std::string message;
};

using CaptureStart = std::variant<std::unique_ptr<RunningCapture>, CaptureFailure>;

// Told, on any thread, that the capture stopped and why, for a person to read. It may come
// while the start is still under way and more than once: the first report counts.
using StopHandler = std::function<void(std::string description)>;

class CaptureService {
 public:
  virtual ~CaptureService() = default;

  // Starts capturing for request and returns once the capture runs or cannot. output and
  // outputQueue must outlive the capture.
  virtual CaptureStart startCapture(const CaptureRequest& request, CaptureOutput& output,
                                    SerialQueue& outputQueue, StopHandler onStop) = 0;
};

}  // namespace sysaudio
