// The stream keeps time as a parent that turns sample counts into timestamps needs it to: at the
// requested rate per second of wall-clock time, in sound, in silence and across the changes
// between them. Another application plays a 1 s tone every 2.5 s, each from a player of its own,
// so that nothing plays between the tones and the silence filler carries the stream there.
//
// When each tone really played is taken from the server's own clock (SinkSounds), not from when
// the test started its player: a player's start-up, which a loaded machine stretches, is the
// player's and not sysaudio's to hide.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <iostream>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "end_to_end.h"
#include "sink_sounds.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;

const std::string binary = SYSAUDIO_BINARY;

// A sample further from zero than this is the tone: silence blocks are exact zeros, the lead-in
// stays below it, and the tone's fade crosses it within a millisecond.
constexpr float loud = 0.05f;
// Longer than any quiet inside a tone, shorter than the silence between two.
constexpr auto quietBetweenTones = 500ms;

// Each player's stream starts with a quiet lead-in, so that sysaudio has linked it by the time
// the tone begins, however long linking takes on a loaded machine. It is a tone of its own, at a
// frequency at which a graph cycle of 1024 frames is no whole number of periods, so that a cycle
// that sysaudio's capture missed before the tone shows as a jump in its phase.
constexpr double leadInFrequency = 1070;
constexpr double leadInLevel = 0.03;
constexpr auto leadIn = 300ms;
constexpr double fade = 0.005;

// A sound in the stream, in samples: where its lead-in begins, and its first and last loud sample.
struct StreamSound {
  std::size_t start = 0;
  std::size_t first = 0;
  std::size_t last = 0;
};

std::vector<StreamSound> soundsIn(std::span<const float> samples, int rate) {
  const auto quietSamples = static_cast<std::size_t>(rate * seconds(quietBetweenTones));
  const auto leadInSamples = static_cast<std::size_t>(rate * seconds(leadIn));
  std::vector<StreamSound> sounds;
  for (std::size_t i = 0; i < samples.size(); ++i) {
    if (std::abs(samples[i]) <= loud) {
      continue;
    }
    if (sounds.empty() || i - sounds.back().last > quietSamples) {
      // The lead-in: the first samples that are not zero, back from the onset.
      std::size_t start = i;
      while (start > 0 && i - start < 2 * leadInSamples && samples[start - 1] != 0.0f) {
        --start;
      }
      sounds.push_back({start, i, i});
    }
    sounds.back().last = i;
  }
  return sounds;
}

// Whether the phase of the lead-in runs on from where sysaudio's capture of it began to the
// tone's onset: no cycle was missed, and no sample lost, before the onset.
testing::AssertionResult leadInWhole(std::span<const float> samples, const StreamSound& sound,
                                     int rate) {
  const auto margin = static_cast<std::size_t>(2 * fade * rate);
  if (sound.first < sound.start + 4 * margin) {
    return testing::AssertionFailure() << "too little of the lead-in to tell";
  }
  const std::vector<PhaseSlip> slips =
      phaseSlips(samples.subspan(sound.start + margin, sound.first - sound.start - 2 * margin),
                 rate, leadInFrequency);
  if (slips.empty()) {
    return testing::AssertionSuccess();
  }
  testing::AssertionResult broken = testing::AssertionFailure();
  broken << "the lead-in jumps";
  for (const PhaseSlip& slip : slips) {
    broken << " by " << slip.samples << " samples at " << sound.start + margin + slip.at << ";";
  }
  return broken;
}

// Of the reads that brought the first 0.1 s of a sound, the one that came soonest after its
// write: the one that found the stream furthest ahead of the wall-clock time since launched. A
// busy machine may wake the reader late, which moves the time of a read but not what it brought.
const Arrival* soonestReadAtTheStartOf(const ProcessOutput& output, const StreamSound& sound,
                                       int rate, SteadyClock::time_point launched) {
  const Arrival* soonest = nullptr;
  double mostAhead = 0;
  for (const Arrival& arrival : output.outArrivals) {
    const std::size_t samples = arrival.total / sizeof(float);
    if (samples <= sound.start || samples > sound.start + static_cast<std::size_t>(rate / 10)) {
      continue;
    }
    const double ahead = static_cast<double>(samples) - seconds(arrival.at - launched) * rate;
    if (soonest == nullptr || ahead > mostAhead) {
      soonest = &arrival;
      mostAhead = ahead;
    }
  }
  return soonest;
}

class TimingTest : public EndToEndTest {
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

  // The lead-in and then a 1 s tone of 1 kHz at 0.5, as a stereo WAV file.
  std::string leadInAndTone(const std::string& name) const {
    std::vector<float> samples = stereoSamples(
        {leadInFrequency, leadInLevel, leadInLevel, seconds(leadIn), 0, fade}, toneFileRate);
    const std::vector<float> tone = stereoSamples({1000, 0.5, 0.5, 1, 0, fade}, toneFileRate);
    samples.insert(samples.end(), tone.begin(), tone.end());
    const std::string path = tonePath(name);
    writeWav(path, toneFileRate, 2, samples);
    return path;
  }
};

// Tones begin about 1, 3.5, 6, 8.5 and 11 s after sysaudio's launch, 1.5 s of silence after
// each: from the first tone to the last the stream covers 10 s of alternating sound and silence.
// With a block a tick and every other tick left out, 1.5 s of silence gave about 0.8 s of zeros,
// and each tone came half a second earlier in stream time than the one before it.
//
// The stream keeps the clock within a block and a graph cycle: a sound that begins within a
// cycle before a silence tick follows that tick's zeros, up to a cycle late, and a change of the
// graph's quantum between two sounds changes the capture's latency by the difference. Left to
// itself the graph here runs at the quantum its clients ask for, which changes as players come
// and go (up to 2048 frames, 43 ms, with these players: as much as the count's whole tolerance).
// So the quantum is forced to 1024 frames (21 ms), which leaves the tolerances room for a loaded
// machine's delays.
//
// Inside a sound the count is the capture's: cycles that a loaded machine made sysaudio's capture
// miss (it missed four in a row now and then, with two of these tests side by side) move what
// follows them in that sound earlier, until the next silence makes the time up. So an onset is
// judged only where the lead-in before it came whole, and the count runs from the start of the
// first sound to the start of the last.
TEST_F(TimingTest, TonesAndSilencesKeepTheClocksTime) {
  constexpr int rate = 16000;
  constexpr int quantum = 1024;
  constexpr int tones = 5;
  constexpr auto period = 2500ms;
  constexpr double onsetTolerance = 0.060;
  constexpr double countTolerance = 0.005;
  const std::string tone = leadInAndTone("tone-1000");
  session.forceQuantum(quantum);
  SinkSounds played(session.directory() + "/pipewire-0", sinkName(), loud, quietBetweenTones);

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
  const std::vector<Sound> inServer = played.finish();

  const std::vector<float> samples = samplesOf(output.out);
  const std::vector<StreamSound> inStream = soundsIn(samples, rate);
  std::cout << "the server's capture of the sink missed " << played.framesMissed()
            << " frames of the graph\n";
  ASSERT_EQ(inServer.size(), static_cast<std::size_t>(tones)) << "tones the server played";
  ASSERT_EQ(inStream.size(), static_cast<std::size_t>(tones)) << "tones in sysaudio's stream";

  // Each tone's onset in stream time against its true time, both from the moment both sides
  // know: the first judged tone's onset. A tone is judged where sysaudio's lead-in before it came
  // whole and the server's capture heard its start (a cycle that it missed just before the onset
  // may have held it). For the record, each onset in stream time against the moment it played
  // after sysaudio's launch.
  std::vector<int> judged;
  for (int k = 0; k < tones; ++k) {
    const testing::AssertionResult whole = leadInWhole(samples, inStream[k], rate);
    const double onset = static_cast<double>(inStream[k].first) / rate;
    const double playedAt = seconds(inServer[k].first - launched);
    std::cout << "tone " << k << ": onset at " << onset << " s of stream time, played " << playedAt
              << " s after launch (" << (onset - playedAt) * 1000 << " ms)"
              << (whole ? "" : "; sysaudio's capture: ") << (whole ? "" : whole.message())
              << (inServer[k].startHeard ? "" : "; the server's capture missed its start") << "\n";
    if (whole && inServer[k].startHeard) {
      judged.push_back(k);
    }
  }
  ASSERT_GE(judged.size(), 3u) << "tones whose onset both sides heard whole";
  const int anchor = judged.front();
  for (const int k : judged) {
    EXPECT_NEAR(static_cast<double>(inStream[k].first - inStream[anchor].first) / rate,
                seconds(inServer[k].first - inServer[anchor].first), onsetTolerance)
        << "tone " << k << ", from tone " << anchor;
  }

  // The samples a parent counted from a read at the start of the first sound to one at the start
  // of the last, against the wall-clock time between the two reads.
  const Arrival* first = soonestReadAtTheStartOf(output, inStream.front(), rate, launched);
  const Arrival* last = soonestReadAtTheStartOf(output, inStream.back(), rate, launched);
  ASSERT_TRUE(first != nullptr && last != nullptr);
  const double counted = static_cast<double>(last->total - first->total) / sizeof(float);
  const double elapsed = seconds(last->at - first->at);
  std::cout << counted << " samples in " << elapsed
            << " s: " << (counted / (elapsed * rate) - 1) * 100 << " %\n";
  EXPECT_NEAR(counted, elapsed * rate, countTolerance * elapsed * rate)
      << "samples in " << elapsed << " s";
  EXPECT_EQ(output.err, "ready\n");
}

}  // namespace
}  // namespace sysaudio::test
