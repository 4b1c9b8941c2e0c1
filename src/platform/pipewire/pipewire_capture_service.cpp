/*
 * Starts a capture on the PipeWire server. The first request connects, and the connection is kept
 * for later requests. Each request then waits for the server to list its objects, fails unless an
 * output device is among them, and only then builds and starts the stream. The calling thread
 * blocks on promises that the loop thread fulfils, so every failure comes back as a CaptureFailure
 * carrying its reason.
 */
#include "platform/pipewire/pipewire_capture_service.h"

#include <cstdlib>
#include <future>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include "platform/pipewire/pipewire_stream.h"

namespace sysaudio::pipewire {

namespace {

// Waits until the server has listed its objects; the error, or whether any of them is an output
// device, which the session manager links every playback stream to.
std::variant<bool, std::string> settleAndFindOutputDevice(PipeWireConnection& connection) {
  std::promise<std::variant<bool, std::string>> settled;
  {
    LoopLock lock(connection.threadLoop());
    connection.settle([&settled, &connection](std::optional<std::string> error) {
      if (error) {
        settled.set_value(std::move(*error));
        return;
      }
      settled.set_value(connection.hasOutputDevice());
    });
  }
  // The lock is released before the wait: the answer comes on the loop thread, which could not run
  // the callback while this thread held the loop's lock.
  return settled.get_future().get();
}

}  // namespace

PipeWireCaptureService::PipeWireCaptureService(const char* logPath)
    : libraryLog_(logPath, std::getenv("PIPEWIRE_DEBUG")) {}

PipeWireCaptureService::~PipeWireCaptureService() = default;

CaptureStart PipeWireCaptureService::startCapture(const CaptureRequest& request,
                                                  CaptureOutput& output, SerialQueue& outputQueue,
                                                  StopHandler onStop) {
  if (!connection_) {
    std::string error;
    connection_ = PipeWireConnection::connect(error);
    if (!connection_) {
      return CaptureFailure{error};
    }
  }
  const std::variant<bool, std::string> found = settleAndFindOutputDevice(*connection_);
  if (const std::string* error = std::get_if<std::string>(&found)) {
    return CaptureFailure{*error};
  }
  if (!std::get<bool>(found)) {
    return CaptureFailure{"no output device found"};
  }

  auto stream = std::make_unique<PipeWireStream>(*connection_, request, output, outputQueue,
                                                 std::move(onStop));
  std::promise<std::optional<std::string>> started;
  stream->start([&started](std::optional<std::string> error) { started.set_value(error); });
  // The stream reports once whether it started; on failure it is dropped here, and on success
  // ownership passes to the caller.
  if (std::optional<std::string> error = started.get_future().get()) {
    return CaptureFailure{std::move(*error)};
  }
  return stream;
}

}  // namespace sysaudio::pipewire
