// The one task that takes the process from nothing to a running capture of what the machine
// plays, without the parent application's audio: it checks the rate, starts the capture for the
// process that started this one, keeps the running capture, starts the sink's silence filler and
// reports "ready". Any failure ends the process through fail.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "audio_sink.h"
#include "platform/capture_service.h"
#include "settings.h"

namespace sysaudio {

// The rates the program writes at: from one sample a second to the highest rate audio hardware
// runs at, twice over. Whatever the capture service delivers is resampled to the rate asked for.
inline constexpr std::int64_t lowestSampleRate = 1;
inline constexpr std::int64_t highestSampleRate = 384000;

void runCaptureSession(CaptureService& service, const Settings& settings, AudioSink& sink,
                       std::unique_ptr<RunningCapture>& activeStream);

// Why the program cannot capture at sampleRate, for the error line; none when it can.
std::optional<std::string> sampleRateRefusal(std::int64_t sampleRate);

}  // namespace sysaudio
