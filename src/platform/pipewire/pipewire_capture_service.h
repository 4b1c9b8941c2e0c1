// The capture service on the session's PipeWire audio server: one capture stream of sysaudio's
// own, into which every application's playback stream is linked but those of the application
// that started sysaudio.
#pragma once

#include <memory>

#include "platform/capture_service.h"
#include "platform/pipewire/pipewire_connection.h"
#include "platform/pipewire/pipewire_log.h"

namespace sysaudio::pipewire {

class PipeWireCaptureService final : public CaptureService {
 public:
  // The library's own messages go to the file at logPath, or nowhere when it is null.
  explicit PipeWireCaptureService(const char* logPath);
  PipeWireCaptureService(const PipeWireCaptureService&) = delete;
  PipeWireCaptureService& operator=(const PipeWireCaptureService&) = delete;
  ~PipeWireCaptureService() override;

  CaptureStart startCapture(const CaptureRequest& request, CaptureOutput& output,
                            SerialQueue& outputQueue, StopHandler onStop) override;

 private:
  // First, so that it is in place before the library sets anything up, and goes last.
  const LibraryLog libraryLog_;
  std::unique_ptr<PipeWireConnection> connection_;
};

}  // namespace sysaudio::pipewire
