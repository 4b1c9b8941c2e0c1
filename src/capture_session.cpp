/*
 * Checks the requested rate, starts the capture for the parent process with the sink as output on
 * the sink's queue, stores the running capture in the caller's pointer, then starts the silence
 * filler and reports ready, in that order.
 */
#include "capture_session.h"

#include <unistd.h>

#include <utility>
#include <variant>

#include "process_outcome.h"

namespace sysaudio {

std::optional<std::string> sampleRateRefusal(std::int64_t sampleRate) {
  // Both bounds are inclusive: 384000 passes, while 0 or 384001 gets a refusal.
  if (sampleRate >= lowestSampleRate && sampleRate <= highestSampleRate) {
    return std::nullopt;
  }
  return "cannot capture at " + std::to_string(sampleRate) + " Hz: the rate must be from " +
         std::to_string(lowestSampleRate) + " to " + std::to_string(highestSampleRate) + " Hz";
}

void runCaptureSession(CaptureService& service, const Settings& settings, AudioSink& sink,
                       std::unique_ptr<RunningCapture>& activeStream) {
  if (const std::optional<std::string> refusal = sampleRateRefusal(settings.sampleRate)) {
    fail(*refusal);
  }
  // Read as the capture starts: the parent is whoever started this process by then.
  const CaptureRequest request{settings.sampleRate, getppid()};
  CaptureStart start = service.startCapture(
      request, sink, sink.queue, [](const std::string& description) { reportStop(description); });
  // The start holds either a failure message or the running capture.
  if (const CaptureFailure* failure = std::get_if<CaptureFailure>(&start)) {
    fail(failure->message);
  }
  activeStream = std::move(std::get<std::unique_ptr<RunningCapture>>(start));
  // Silence begins only once a capture is running, so a failed start writes none.
  sink.startSilenceFiller();
  reportReady();
}

}  // namespace sysaudio
