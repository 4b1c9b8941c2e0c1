// Once running, a graph cycle's way from the capture's real-time thread to standard output
// allocates nothing: the real hand-over folds the cycle into its ring and signals the sink's
// queue, which hands the frames to the real sink, which resamples them to the requested rate and
// writes them; all of it reuses what the first cycles set up. Counted here by replacing the C
// library's allocator, which the resampling library calls as well as operator new does.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "audio_sink.h"
#include "counting_output.h"
#include "platform/pipewire/capture_hand_over.h"
#include "platform/pipewire/capture_ports.h"
#include "platform/pipewire/channel_fold.h"
#include "platform/pipewire/pipewire_stream.h"

namespace {
std::atomic<std::size_t> allocations{0};
}  // namespace

extern "C" {

void* __libc_malloc(size_t size);
void* __libc_calloc(size_t count, size_t size);
void* __libc_realloc(void* memory, size_t size);
void* __libc_memalign(size_t alignment, size_t size);

void* malloc(size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_malloc(size);
}
void* calloc(size_t count, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_calloc(count, size);
}
void* realloc(void* memory, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_realloc(memory, size);
}
void* aligned_alloc(size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  return __libc_memalign(alignment, size);
}
int posix_memalign(void** memory, size_t alignment, size_t size) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  *memory = __libc_memalign(alignment, size);
  return *memory != nullptr ? 0 : ENOMEM;
}

}  // extern "C"

namespace sysaudio {
namespace {

using test::CountingOutput;

// A requested rate and the rate the graph runs at.
struct RateCase {
  std::int64_t requested;
  std::uint32_t graph;
};

void PrintTo(const RateCase& rates, std::ostream* out) {
  *out << rates.graph << " -> " << rates.requested;
}

class HotPathAllocationTest : public testing::TestWithParam<RateCase> {};

TEST_P(HotPathAllocationTest, CyclesAndSilenceTicksAllocateNothingOnceRunning) {
  const RateCase rates = GetParam();
  // The samples go nowhere, as fast as they come.
  std::fflush(stdout);
  const int saved = dup(STDOUT_FILENO);
  const int null = open("/dev/null", O_WRONLY);
  dup2(null, STDOUT_FILENO);

  Settings settings;
  settings.sampleRate = rates.requested;
  settings.silenceChunk = rates.requested / 20;
  AudioSink sink(settings);
  // A silence tick after every list, as the timer may run between cycles.
  CountingOutput output(sink, true);
  const std::unique_ptr<pipewire::CaptureHandOver> handOver =
      pipewire::makeCaptureHandOver(output, sink.queue);
  const std::vector<float> left(pipewire::largestCycleFrames, 0.25f);
  const std::vector<float> right(pipewire::largestCycleFrames, -0.125f);
  pipewire::CapturePlanes planes{};
  planes[0] = left.data();
  planes[1] = right.data();

  // As the real-time thread does, but never further ahead of the reader than a few cycles, so
  // that nothing is lost however slowly the reader runs.
  // Frames that never arrive fail the test in a while rather than hang it.
  std::size_t taken = 0;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  const auto waitForDelivery = [&](std::size_t behind) {
    while (output.frames.load() + behind < taken) {
      if (std::chrono::steady_clock::now() > deadline) {
        return false;
      }
      std::this_thread::yield();
    }
    return true;
  };
  bool delivered = true;
  const auto takeCycles = [&](int count) {
    for (int i = 0; i < count; ++i) {
      delivered = delivered && waitForDelivery(4096);
      const std::size_t frames = i % 2 == 0 ? 682 : 341;
      handOver->take(planes, frames, rates.graph);
      taken += frames;
    }
    delivered = delivered && waitForDelivery(0);
  };

  // The first cycles set up what the rest reuse: the largest piece the sink is handed at once
  // is a whole cycle of the largest size, and the resampling library grows its buffers to the
  // largest they get at this pair of rates within the first minute of audio.
  handOver->take(planes, pipewire::largestCycleFrames, rates.graph);
  taken += pipewire::largestCycleFrames;
  takeCycles(static_cast<int>(2 * 60 * rates.graph / 512));
  const std::size_t before = allocations.load();
  takeCycles(5000);
  const std::size_t after = allocations.load();

  std::fflush(stdout);
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(null);
  EXPECT_TRUE(delivered) << output.frames.load() << " of " << taken << " frames delivered";
  EXPECT_EQ(after - before, 0u);
  EXPECT_EQ(output.frames.load(), taken);
  EXPECT_EQ(handOver->framesLost(), 0u);
}

// Not the output rates of 100 Hz and under: there the library grows its buffers, a few bytes at a
// time, over many minutes of audio (at 1 Hz up to the 25th, in bursts of 160 reallocations a
// minute), which the README lists.
INSTANTIATE_TEST_SUITE_P(Rates, HotPathAllocationTest,
                         testing::Values(RateCase{16000, 48000}, RateCase{48000, 48000},
                                         RateCase{44100, 48000}, RateCase{16000, 44100},
                                         RateCase{8000, 44100}, RateCase{16000, 96000},
                                         RateCase{384000, 48000}),
                         [](const auto& info) {
                           return std::to_string(info.param.graph) + "To" +
                                  std::to_string(info.param.requested);
                         });

}  // namespace
}  // namespace sysaudio
