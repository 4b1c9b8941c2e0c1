/*
 * Implements a scripted capture service. startCapture records the request, keeps the output,
 * queue, rate and stop handler, then plays out the script's stops, hook and result. deliver posts
 * samples onto the kept queue as one buffer, and reportStop calls the handler on a thread the
 * destructor joins. Every call is recorded under one mutex.
 */
#include "scripted_capture_service.h"

#include <unistd.h>

#include <memory>
#include <utility>

namespace sysaudio::test {

namespace {

// A capture that does nothing: what the test checks is what the program does around it.
class ScriptedCapture final : public RunningCapture {};

}  // namespace

ScriptedCaptureService::ScriptedCaptureService(CaptureScript script, int logFd)
    : script_(std::move(script)), logFd_(logFd) {}

// Joins the stop threads so no handler still runs once the service's members are gone.
ScriptedCaptureService::~ScriptedCaptureService() {
  for (std::thread& thread : threads_) {
    thread.join();
  }
}

CaptureStart ScriptedCaptureService::startCapture(const CaptureRequest& request,
                                                  CaptureOutput& output, SerialQueue& outputQueue,
                                                  StopHandler onStop) {
  record("startCapture(" + std::to_string(request.sampleRate) + " Hz, parent " +
         std::to_string(request.parentProcess) + ", on " + outputQueue.label() + ")");
  output_ = &output;
  outputQueue_ = &outputQueue;
  requestedRate_ = request.sampleRate;
  onStop_ = std::move(onStop);
  // The handler runs on another thread but is joined at once, so the stop is fully handled before
  // the start goes on.
  if (script_.stopDuringStart) {
    // Reported and handled before the start returns.
    std::thread([this] { onStop_(*script_.stopDuringStart); }).join();
  }
  if (script_.beforeStartReturns) {
    script_.beforeStartReturns();
  }
  record("start returns");
  // Reported on a thread not joined here, so the handler runs while the caller takes the returned
  // capture.
  if (script_.stopAfterStart) {
    reportStop(*script_.stopAfterStart);
  }
  if (script_.startFailure) {
    return CaptureFailure{*script_.startFailure};
  }
  return std::make_unique<ScriptedCapture>();
}

void ScriptedCaptureService::deliver(std::vector<float> samples, std::uint32_t channels,
                                     std::int64_t rate) {
  // Rate 0 stands for the rate requested at start.
  const std::int64_t frameRate = rate != 0 ? rate : requestedRate_;
  // The samples move into the block, so the buffer's pointer stays valid for the whole call on the
  // queue.
  outputQueue_->async([this, samples = std::move(samples), channels, frameRate] {
    const AudioBuffer buffer{channels, static_cast<std::uint32_t>(samples.size() * sizeof(float)),
                             samples.data()};
    output_->captureDidOutputAudio(AudioBufferList(&buffer, 1), frameRate);
  });
}

void ScriptedCaptureService::reportStop(const std::string& description) {
  threads_.emplace_back([this, description] { onStop_(description); });
}

std::vector<std::string> ScriptedCaptureService::calls() const {
  std::lock_guard lock(mutex_);
  return calls_;
}

void ScriptedCaptureService::record(std::string call) {
  std::lock_guard lock(mutex_);
  // Written under the same lock as calls_, so the descriptor sees the lines in the same order and
  // at once.
  if (logFd_ >= 0) {
    const std::string line = call + "\n";
    (void)!write(logFd_, line.data(), line.size());
  }
  calls_.push_back(std::move(call));
}

}  // namespace sysaudio::test
