/*
 * Writes sample bytes straight to standard output's descriptor, retrying interrupted writes and
 * continuing after partial ones; any other failed or empty write ends the process through
 * endForGoneReader.
 */
#include "sample_output.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

#include "process_outcome.h"

namespace sysaudio {

void setUpSampleOutput() {
  std::setvbuf(stdout, nullptr, _IOFBF, sampleOutputBufferSize);
}

void writeSamples(std::span<const float> samples) {
  const auto* bytes = reinterpret_cast<const char*>(samples.data());
  std::size_t left = samples.size_bytes();
  while (left > 0) {
    const ssize_t written = write(STDOUT_FILENO, bytes, left);
    if (written < 0 && errno == EINTR) {
      continue;
    }
    // endForGoneReader never returns, so the advance below only runs on a positive count.
    if (written <= 0) {
      endForGoneReader();
    }
    bytes += written;
    left -= static_cast<std::size_t>(written);
  }
}

}  // namespace sysaudio
