// A capture service that follows a script instead of capturing: how and when its start ends and
// the stops it reports are the test's to set, and it records every call.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "platform/capture_service.h"
#include "platform/dispatch.h"

namespace sysaudio::test {

struct CaptureScript {
  // The start fails with this message; otherwise it succeeds.
  std::optional<std::string> startFailure;
  // Runs before the start returns, on the caller's thread.
  std::function<void()> beforeStartReturns;
  // A stop the service reports on a thread of its own: while the start is still under way, or
  // as the start returns, racing the program's "ready".
  std::optional<std::string> stopDuringStart;
  std::optional<std::string> stopAfterStart;
};

class ScriptedCaptureService final : public CaptureService {
 public:
  // When logFd is given, every record also goes there at once, so that a test sees the calls
  // of a child process that ended through an error.
  explicit ScriptedCaptureService(CaptureScript script, int logFd = -1);
  ScriptedCaptureService(const ScriptedCaptureService&) = delete;
  ScriptedCaptureService& operator=(const ScriptedCaptureService&) = delete;
  ~ScriptedCaptureService() override;

  CaptureStart startCapture(const CaptureRequest& request, CaptureOutput& output,
                            SerialQueue& outputQueue, StopHandler onStop) override;

  // Once the capture runs: hands the samples to the output as one buffer of channels
  // interleaved channels, on its queue, as a capture would, taken at rate (0: the requested
  // rate).
  void deliver(std::vector<float> samples, std::uint32_t channels, std::int64_t rate = 0);
  // Reports a stop from a thread of the service's own.
  void reportStop(const std::string& description);

  std::vector<std::string> calls() const;
  void record(std::string call);

 private:
  const CaptureScript script_;
  const int logFd_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
  std::vector<std::thread> threads_;
  CaptureOutput* output_ = nullptr;
  SerialQueue* outputQueue_ = nullptr;
  std::int64_t requestedRate_ = 0;
  StopHandler onStop_;
};

}  // namespace sysaudio::test
