// The one task that takes the process from nothing to a running capture of what the machine
// plays, without the parent application's audio: it checks the rate against what the capture
// service serves, starts the capture for the process that started this one, keeps the running
// capture, starts the sink's silence filler and reports "ready". Any failure ends the process
// through fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_sink.h"
#include "platform/capture_service.h"
#include "settings.h"

namespace sysaudio {

void runCaptureSession(CaptureService& service, const Settings& settings, AudioSink& sink,
                       std::unique_ptr<RunningCapture>& activeStream);

// Why the service cannot capture at sampleRate, for the error line; none when it can.
std::optional<std::string> sampleRateRefusal(std::int64_t sampleRate, const ServedRates& served);

}  // namespace sysaudio
