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
#include <vector>

#include "platform/audio_buffer_list.h"

namespace sysaudio {

class SerialQueue;

// The sample rates a service can deliver: from lowest to highest, or, when only is not empty,
// those alone.
struct ServedRates {
  std::int64_t lowest = 0;
  std::int64_t highest = 0;
  std::vector<std::int64_t> only;
};

struct CaptureRequest {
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
  // Frames at the requested rate.
  virtual void captureDidOutputAudio(AudioBufferList list) = 0;
  // Frames the capture had to drop, at the place in the audio where they were.
  virtual void captureDidLoseAudio(std::size_t frames) = 0;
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

  virtual ServedRates servedRates() const = 0;

  // Starts capturing at request.sampleRate, one of the served rates, and returns once the capture
  // runs or cannot. output and outputQueue must outlive the capture.
  virtual CaptureStart startCapture(const CaptureRequest& request, CaptureOutput& output,
                                    SerialQueue& outputQueue, StopHandler onStop) = 0;
};

}  // namespace sysaudio
