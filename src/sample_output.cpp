#include "sample_output.h"

#include <cstdio>
#include <cstdlib>

#include "process_outcome.h"

namespace sysaudio {

void setUpSampleOutput() {
  std::setvbuf(stdout, nullptr, _IOFBF, sampleOutputBufferSize);
}

void writeSamples(std::span<const float> samples) {
  if (samples.empty()) {
    return;
  }
  if (std::fwrite(samples.data(), sizeof(float), samples.size(), stdout) != samples.size()) {
    endForGoneReader();
  }
  if (std::fflush(stdout) != 0) {
    endForGoneReader();
  }
}

}  // namespace sysaudio
