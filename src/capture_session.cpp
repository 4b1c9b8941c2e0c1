#include "capture_session.h"

#include <unistd.h>

#include <algorithm>
#include <utility>
#include <variant>

#include "process_outcome.h"

namespace sysaudio {

namespace {

// "8000, 16000, 24000 or 48000 Hz", or "from 8000 to 192000 Hz".
std::string describe(const ServedRates& served) {
  if (served.only.empty()) {
    return "from " + std::to_string(served.lowest) + " to " + std::to_string(served.highest) +
           " Hz";
  }
  std::string text;
  for (std::size_t i = 0; i < served.only.size(); ++i) {
    if (i > 0) {
      text += i + 1 == served.only.size() ? " or " : ", ";
    }
    text += std::to_string(served.only[i]);
  }
  return text + " Hz";
}

bool serves(const ServedRates& served, std::int64_t sampleRate) {
  if (!served.only.empty()) {
    return std::ranges::find(served.only, sampleRate) != served.only.end();
  }
  return sampleRate >= served.lowest && sampleRate <= served.highest;
}

}  // namespace

std::optional<std::string> sampleRateRefusal(std::int64_t sampleRate, const ServedRates& served) {
  if (serves(served, sampleRate)) {
    return std::nullopt;
  }
  return "cannot capture at " + std::to_string(sampleRate) + " Hz: the rate must be " +
         describe(served);
}

void runCaptureSession(CaptureService& service, const Settings& settings, AudioSink& sink,
                       std::unique_ptr<RunningCapture>& activeStream) {
  if (const std::optional<std::string> refusal =
          sampleRateRefusal(settings.sampleRate, service.servedRates())) {
    fail(*refusal);
  }
  // Read as the capture starts: the parent is whoever started this process by then.
  const CaptureRequest request{settings.sampleRate, getppid()};
  CaptureStart start = service.startCapture(
      request, sink, sink.queue, [](const std::string& description) { reportStop(description); });
  if (const CaptureFailure* failure = std::get_if<CaptureFailure>(&start)) {
    fail(failure->message);
  }
  activeStream = std::move(std::get<std::unique_ptr<RunningCapture>>(start));
  sink.startSilenceFiller();
  reportReady();
}

}  // namespace sysaudio
