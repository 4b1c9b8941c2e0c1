// The stream keeps time as a parent that turns sample counts into timestamps needs it to: at the
// requested rate per second of wall-clock time, in sound, in silence and across the changes
// between them. Another application plays a 1 s tone every 2.5 s, each from a player of its own,
// so that nothing plays between the tones and the silence filler carries the stream there.
//
// When each tone really played is taken from the server's own clock (SinkSounds), not from when
// the test started its player: a player's start-up, which a loaded machine stretches, is the
// player's and not sysaudio's to hide.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "sink_sounds.h"

namespace sysaudio {
namespace {

using namespace std::chrono_literals;
using testing::becameReady;
using testing::endedWell;
using testing::moreOutput;
using testing::Process;
using testing::ProcessOutput;
using testing::seconds;
using testing::SteadyClock;
using testing::stopped;

const std::string binary = SYSAUDIO_BINARY;

// A sample further from zero than this is sound: silence blocks are exact zeros, and the tone's
// fade crosses it within a millisecond.
constexpr float loud = 0.05f;
// Longer than any quiet inside a tone, shorter than the silence between two.
constexpr auto quietBetweenTones = 500ms;

// A sound in the stream, in samples: its first and last loud sample, and the mean of all of them.
struct StreamSound {
  std::size_t first = 0;
  std::size_t last = 0;
  double centre = 0;
};

std::vector<StreamSound> soundsIn(std::span<const float> samples, int rate,
                                  std::chrono::milliseconds quiet) {
  const auto quietSamples = static_cast<std::size_t>(rate * quiet.count() / 1000);
  std::vector<StreamSound> sounds;
  std::vector<double> sums;
  std::vector<std::size_t> counts;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= loud) {
      continue;
    }
    if (sounds.empty() || i - sounds.back().last > quietSamples) {
      sounds.push_back({i, i, 0});
      sums.push_back(0);
      counts.push_back(0);
    }
    sounds.back().last = i;
    sums.back() += static_cast<double>(i);
    ++counts.back();
  }
  for (std::size_t k = 0; k < sounds.size(); ++k) {
    sounds[k].centre = sums[k] / static_cast<double>(counts[k]);
  }
  return sounds;
}

class TimingTest : public testing::EndToEndTest {
 protected:
  std::string sinkName() const {
    constexpr std::string_view key = "AUDIO_SESSION_SINK=";
    for (const std::string& entry : session.environment()) {
      if (entry.starts_with(key)) {
        return entry.substr(key.size());
      }
    }
    return "";
  }
};

// The samples the parent read by each read during a sound, less the wall-clock time since
// launched at rate: how far the stream was ahead of the clock at that read. The largest, from
// the read that came soonest after its write: a busy machine may wake the reader late, which
// moves the time of a read but not what it brought.
struct ReadAhead {
  const testing::Arrival* read = nullptr;
  double samplesAhead = 0;
};

ReadAhead soonestReadDuring(const ProcessOutput& output, const StreamSound& sound, int rate,
                            SteadyClock::time_point launched) {
  ReadAhead best;
  for (const testing::Arrival& arrival : output.outArrivals) {
    const std::size_t samples = arrival.total / sizeof(float);
    if (samples <= sound.first || samples > sound.last + 1) {
      continue;
    }
    const double ahead = static_cast<double>(samples) - seconds(arrival.at - launched) * rate;
    if (best.read == nullptr || ahead > best.samplesAhead) {
      best = {&arrival, ahead};
    }
  }
  return best;
}

// Tones begin about 1, 3.5, 6, 8.5 and 11 s after sysaudio's launch, 1.5 s of silence after
// each: from the first tone to the last the stream covers 10 s of alternating sound and silence.
// With a block a tick and every other tick left out, 1.5 s of silence gave about 0.8 s of zeros,
// and each tone came half a second earlier in stream time than the one before it.
//
// Where a tone lies is taken as the mean of its loud samples, on both sides: a graph cycle that
// one side misses on a loaded machine moves that by a fraction of the cycle, where it moves the
// first loud sample by the whole cycle when it falls at the onset. The tone is whole, so its
// onset is that less half its length, on both sides alike.
//
// The stream keeps the clock within a block and a graph cycle: a sound that begins within a
// cycle before a silence tick follows that tick's zeros, up to a cycle late, and a change of the
// graph's quantum between two sounds changes the capture's latency by the difference. Left to
// itself the graph here runs at the quantum its clients ask for, which changes as players come
// and go (up to 2048 frames, 43 ms, with these players: as much as the count's whole tolerance).
// So the quantum is forced to 1024 frames (21 ms), which leaves the tolerances room for a loaded
// machine's delays.
TEST_F(TimingTest, TonesAndSilencesKeepTheClocksTime) {
  constexpr int rate = 16000;
  constexpr int quantum = 1024;
  constexpr int tones = 5;
  constexpr auto period = 2500ms;
  // The player's stream starts with this much silence, so that sysaudio has linked it by the
  // time the tone begins however long linking takes on a loaded machine.
  constexpr auto leadIn = 300ms;
  constexpr double onsetTolerance = 0.060;
  constexpr double countTolerance = 0.005;
  const std::string tone = toneFile("tone-1000", {1000, 0.5, 0.5, 1, seconds(leadIn), 0.005});
  session.forceQuantum(quantum);
  testing::SinkSounds played(session.directory() + "/pipewire-0", sinkName(), loud,
                             quietBetweenTones);

  Process sysaudio({binary, std::to_string(rate)}, client());
  const SteadyClock::time_point launched = sysaudio.startedAt();
  ASSERT_TRUE(becameReady(sysaudio));
  std::vector<std::unique_ptr<Process>> players;
  for (int k = 0; k < tones; ++k) {
    std::this_thread::sleep_until(launched + 1s - leadIn + k * period);
    players.push_back(
        std::make_unique<Process>(std::vector<std::string>{"pw-play", tone}, otherApplication()));
  }
  for (const auto& player : players) {
    ASSERT_TRUE(endedWell(*player));
  }
  ASSERT_TRUE(moreOutput(sysaudio, rate / 2));
  const ProcessOutput output = stopped(sysaudio);
  const std::vector<testing::Sound> inServer = played.finish();

  const std::vector<float> samples = testing::wholeSamplesOf(output.out);
  const std::vector<StreamSound> inStream = soundsIn(samples, rate, quietBetweenTones);
  std::cout << "the server's capture of the sink missed " << played.framesMissed()
            << " frames of the graph\n";
  ASSERT_EQ(inServer.size(), static_cast<std::size_t>(tones)) << "tones the server played";
  ASSERT_EQ(inStream.size(), static_cast<std::size_t>(tones)) << "tones in sysaudio's stream";

  // Each tone's place in stream time against its true time, both from the first tone's, the
  // moment both sides know; and, for the record, its onset in stream time against the moment
  // it played after sysaudio's launch.
  const double firstInStream = inStream[0].centre / rate;
  for (int k = 0; k < tones; ++k) {
    const double onset = static_cast<double>(inStream[k].first) / rate;
    const double playedAt = seconds(inServer[k].first - launched);
    std::cout << "tone " << k << ": onset at " << onset << " s of stream time, played " << playedAt
              << " s after launch (" << (onset - playedAt) * 1000 << " ms); from the first tone, "
              << (inStream[k].centre / rate - firstInStream) << " s in the stream, "
              << seconds(inServer[k].centre - inServer[0].centre) << " s in the server\n";
    EXPECT_NEAR(inStream[k].centre / rate - firstInStream,
                seconds(inServer[k].centre - inServer[0].centre), onsetTolerance)
        << "tone " << k << ", from the first tone";
  }

  // The samples a parent counted from a read during the first tone to one during the last,
  // against the wall-clock time between the two reads.
  const ReadAhead first = soonestReadDuring(output, inStream.front(), rate, launched);
  const ReadAhead last = soonestReadDuring(output, inStream.back(), rate, launched);
  ASSERT_TRUE(first.read != nullptr && last.read != nullptr);
  const double counted = static_cast<double>(last.read->total - first.read->total) / sizeof(float);
  const double elapsed = seconds(last.read->at - first.read->at);
  std::cout << counted << " samples in " << elapsed
            << " s: " << (counted / (elapsed * rate) - 1) * 100 << " %\n";
  EXPECT_NEAR(counted, elapsed * rate, countTolerance * elapsed * rate)
      << "samples in " << elapsed << " s";
  EXPECT_EQ(output.err, "ready\n");
}

}  // namespace
}  // namespace sysaudio
