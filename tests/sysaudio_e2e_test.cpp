// The real binary against a real PipeWire server, as a parent runs it: every test starts a
// private session of its own (scripts/audio-session.sh), plays tones with PipeWire's and
// PulseAudio's own players and reads sysaudio's standard output and standard error through pipes.
//
// The test process is sysaudio's parent, so its own children would be left out of the capture;
// a player that stands for another application is therefore started detached from it.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <fstream>
#include <iostream>
#include <iterator>
#include <limits>
#include <numbers>
#include <optional>
#include <ostream>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "cadence.h"
#include "end_to_end.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;

const std::string binary = SYSAUDIO_BINARY;

// A sample further from zero than this is sound; silence blocks are exact zeros, and what the
// resamplers leave around a tone's edges stays far below it.
constexpr double loud = 0.05;

// What became of the process whose pid the file holds, for failure messages.
std::string processState(const std::string& pidFile) {
  std::string pid = fileContents(pidFile);
  pid = pid.substr(0, pid.find('\n'));
  const std::string stat = fileContents("/proc/" + pid + "/stat");
  const std::size_t afterName = stat.rfind(") ");
  if (pid.empty() || afterName == std::string::npos) {
    return "(pid " + pid + ") is gone";
  }
  return "(pid " + pid + ") is in state " + stat.substr(afterName + 2, 1);
}

std::optional<Region> soundIn(const std::string& bytes) {
  return soundingRegion(samplesOf(bytes), loud);
}

// Waits until the output holds at least duration seconds from its first to its last sound.
testing::AssertionResult heardFor(const Process& sysaudio, int rate, double duration) {
  const auto wanted = static_cast<std::size_t>(duration * rate);
  const auto enough = [wanted](const ProcessOutput& output) {
    const std::optional<Region> sound = soundIn(output.out);
    return sound && sound->size() >= wanted;
  };
  const ProcessOutput output = outputOnce(sysaudio, enough, soundTimeout);
  if (enough(output)) {
    return testing::AssertionSuccess();
  }
  const std::optional<Region> sound = soundIn(output.out);
  return testing::AssertionFailure()
         << "the output holds " << (sound ? static_cast<double>(sound->size()) / rate : 0.0)
         << " s of sound, not " << duration << " s (" << output.out.size() << " bytes in all; "
         << statusText(output) << ", standard error " << printable(output.err) << ")";
}

// Waits until duration seconds of output followed the last sound: what was played has all come
// through.
testing::AssertionResult quietFor(const Process& sysaudio, int rate, double duration) {
  const auto wanted = static_cast<std::size_t>(duration * rate);
  const auto enough = [wanted](const ProcessOutput& output) {
    const std::optional<Region> sound = soundIn(output.out);
    return sound && output.out.size() / sizeof(float) >= sound->end + wanted;
  };
  const ProcessOutput output = outputOnce(sysaudio, enough, soundTimeout);
  if (enough(output)) {
    return testing::AssertionSuccess();
  }
  return testing::AssertionFailure()
         << "no " << duration << " s of output after the sound (" << statusText(output)
         << ", standard error " << printable(output.err) << ")";
}

std::span<const float> part(const std::vector<float>& samples, Region region) {
  return std::span<const float>(samples).subspan(region.begin, region.size());
}

class SysaudioE2eTest : public EndToEndTest {};

// A stream that already plays when sysaudio starts comes through at the default rate as the
// average of its channels: a centred tone keeps its amplitude (a power-preserving downmix would
// give 0.707 of it), and an off-centre one tells averaging from taking one channel or the sum.
struct DownmixCase {
  const char* name;
  double left;
  double right;
  double mono;
};

void PrintTo(const DownmixCase& downmix, std::ostream* out) {
  *out << downmix.name;
}

class PlayingStreamTest : public SysaudioE2eTest,
                          public testing::WithParamInterface<DownmixCase> {};

TEST_P(PlayingStreamTest, ComesThroughAsTheChannelAverageAtTheDefaultRate) {
  const DownmixCase& downmix = GetParam();
  const std::string tone = toneFile("tone", {1000, downmix.left, downmix.right, 6});
  Process player({"pw-play", tone}, otherApplication());
  ASSERT_TRUE(session.waitForPlayback(tone, soundTimeout));

  Process sysaudio({binary}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  ASSERT_TRUE(heardFor(sysaudio, defaultRate, 1.2));
  const ProcessOutput output = stopped(sysaudio);

  const std::vector<float> samples = samplesOf(output.out);
  const Region steady = inner(*soundingRegion(samples, loud), defaultRate / 10);
  ASSERT_GE(steady.size(), static_cast<std::size_t>(defaultRate));
  const auto tonePart = part(samples, steady);
  EXPECT_NEAR(toneAmplitude(tonePart, defaultRate, 1000), downmix.mono, 0.03 * downmix.mono);
  // The tone and nothing else: its level is the level of the whole.
  EXPECT_NEAR(rms(tonePart) * std::numbers::sqrt2, downmix.mono, 0.03 * downmix.mono);
  // 1 kHz only if the samples really are 16000 per second.
  EXPECT_NEAR(zeroCrossingFrequency(tonePart, defaultRate), 1000, 10);
  EXPECT_TRUE(continuous(tonePart, defaultRate, 1000));
  EXPECT_EQ(output.err, "ready\n");
  EXPECT_EQ(output.out.size() % sizeof(float), 0u);
}

INSTANTIATE_TEST_SUITE_P(Downmix, PlayingStreamTest,
                         testing::Values(DownmixCase{"Centred", 0.5, 0.5, 0.5},
                                         DownmixCase{"OffCentre", 0.6, 0.2, 0.4}),
                         [](const auto& info) { return std::string(info.param.name); });

// sysaudio runs as the child of a shell that stands for the application: it plays a 440 Hz tone
// itself or through a descendant, while another application plays 1 kHz. In the scripts, $0 is
// sysaudio, $1 the 440 Hz file, $2 a log for the shell's player and $3 a file for sysaudio's
// pid; the shell's standard output and standard error, which sysaudio inherits, are the test's
// pipes. A line on the shell's standard input, written once sysaudio is ready, releases what
// waits for it.
struct ExclusionCase {
  const char* name;
  const char* script;
};

void PrintTo(const ExclusionCase& exclusion, std::ostream* out) {
  *out << exclusion.name;
}

class ParentExclusionTest : public SysaudioE2eTest,
                            public testing::WithParamInterface<ExclusionCase> {};

TEST_P(ParentExclusionTest, LeavesOutTheParentAndItsDescendants) {
  const std::string parentTone = toneFile("parent-440", {440, 0.5, 0.5, 12});
  const std::string otherTone = toneFile("other-1000", {1000, 0.5, 0.5, 1.5});
  const std::string playerLog = session.directory() + "/parent-player.log";
  const std::string pidFile = session.directory() + "/sysaudio.pid";
  ProcessOptions options = client();
  options.stdinPipe = true;
  // $pid_namespace starts a command as pid 1 of a pid namespace of its own. A user namespace is
  // asked for only where it is needed, without root: the kernel refuses one to a process in a
  // chroot, as the tests run in the fresh-machine check, and there they run as root.
  const std::string script =
      R"sh(pid_namespace="unshare --pid --fork --mount-proc"; [ "$(id -u)" = 0 ] || )sh"
      R"(pid_namespace="unshare --user --map-root-user --pid --fork --mount-proc"; )" +
      std::string(GetParam().script);
  Process parent({"sh", "-c", script, binary, parentTone, playerLog, pidFile}, options);
  // sysaudio is not the test's child: what became of it can only be looked up.
  const auto sysaudioState = [&pidFile] { return "sysaudio " + processState(pidFile); };
  ASSERT_TRUE(becameReady(parent));
  parent.writeStdin("\n");
  ASSERT_TRUE(session.waitForPlayback(parentTone, soundTimeout)) << fileContents(playerLog);

  Process other({"pw-play", otherTone}, otherApplication());
  ASSERT_TRUE(endedWell(other));
  ASSERT_TRUE(moreOutput(parent, defaultRate * 3 / 10)) << sysaudioState();
  // The parent's tone still plays, so it played all through the other one.
  ASSERT_TRUE(session.waitForPlayback(parentTone, 0ms)) << fileContents(playerLog);
  const ProcessOutput output = parent.snapshot();

  const std::vector<float> samples = samplesOf(output.out);
  const std::vector<double> other1000 = blockAmplitudes(samples, defaultRate, 1000);
  const std::vector<double> parent440 = blockAmplitudes(samples, defaultRate, 440);
  const std::vector<std::size_t> blocks = innerBlocksAbove(other1000, 0.25);
  ASSERT_GE(blocks.size(), 8u) << "the other application's 1 kHz did not come through";
  EXPECT_NEAR(median(other1000, blocks), 0.5, 0.025);
  EXPECT_TRUE(continuous(samplesOfBlocks(samples, blocks, defaultRate), defaultRate, 1000));
  double strongest440 = 0;
  for (const std::size_t block : blocks) {
    strongest440 = std::max(strongest440, parent440[block]);
  }
  std::cout << "other 1 kHz: " << median(other1000, blocks) << " in " << blocks.size()
            << " blocks; parent's 440 Hz: " << strongest440 << " at most\n";
  // 1 % of the parent's amplitude.
  EXPECT_LT(strongest440, 0.005) << "the parent's 440 Hz came through";
  EXPECT_EQ(output.err, "ready\n");
  EXPECT_EQ(output.out.size() % sizeof(float), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Parents, ParentExclusionTest,
    testing::Values(
        ExclusionCase{"ParentPlaysThroughPipeWire",
                      R"("$0" & echo $! >"$3"; exec pw-play "$1" >"$2" 2>&1)"},
        ExclusionCase{"ParentPlaysThroughPulseAudio",
                      R"("$0" & echo $! >"$3"; exec paplay "$1" >"$2" 2>&1)"},
        ExclusionCase{"ChildOfTheParentPlays",
                      R"("$0" & echo $! >"$3"; pw-play "$1" >"$2" 2>&1 & wait)"},
        // The inner shell does not exec its player, which so is a grandchild of the parent.
        ExclusionCase{
            "GrandchildStartedAfterReadyPlays",
            R"("$0" & echo $! >"$3"; read -r _; sh -c 'pw-play "$0"; :' "$1" >"$2" 2>&1 & wait)"},
        // The player is pid 1 of a pid namespace of its own, and says so; the server knows its
        // real pid, a child of the parent.
        ExclusionCase{"ChildInAPidNamespacePlays", R"("$0" & echo $! >"$3"; )"
                                                   R"(exec $pid_namespace )"
                                                   R"(pw-play "$1" >"$2" 2>&1)"},
        // sysaudio runs in a pid namespace whose pid 1 is its parent, as in a container
        // without an init: the parent, then the player it becomes, is pid 1.
        ExclusionCase{"ParentIsPidOnePlaysThroughPipeWire",
                      R"(exec $pid_namespace sh -c ')"
                      R"("$0" & echo $! >"$3"; exec pw-play "$1" >"$2" 2>&1' "$0" "$1" "$2" "$3")"},
        ExclusionCase{"ParentIsPidOnePlaysThroughPulseAudio",
                      R"(exec $pid_namespace sh -c ')"
                      R"("$0" & echo $! >"$3"; exec paplay "$1" >"$2" 2>&1' "$0" "$1" "$2" "$3")"}),
    [](const auto& info) { return std::string(info.param.name); });

// sysaudio started from an interactive shell, as a user does from a terminal: the shell is its
// parent, and what the user then plays from the same shell runs as a job of its own, in a
// process group of its own, and is captured. The shell runs on a pseudo-terminal, so that it
// has job control; sysaudio writes to files, since a terminal would not carry its samples
// unchanged.
TEST_F(SysaudioE2eTest, AJobOfTheInteractiveShellThatStartedItIsCaptured) {
  const std::string tone = toneFile("job-1000", {1000, 0.5, 0.5, 3, 0.3});
  const std::string samplesFile = session.directory() + "/samples.f32";
  const std::string statusFile = session.directory() + "/status.txt";
  ProcessOptions options = client();
  options.stdinPipe = true;
  Process shell({"script", "-qfec", "bash --norc --noprofile -i", "/dev/null"}, options);
  shell.writeStdin("'" + binary + "' >'" + samplesFile + "' 2>'" + statusFile + "' &\n");
  const auto deadline = SteadyClock::now() + readyTimeout;
  while (fileContents(statusFile).empty() && SteadyClock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
  }
  ASSERT_EQ(fileContents(statusFile), "ready\n") << printable(shell.snapshot().out);
  shell.writeStdin("pw-play '" + tone + "'; echo player ended: $?\n");
  ASSERT_TRUE(shell.waitUntil(
      [](const ProcessOutput& output) {
        return output.out.find("player ended: 0") != std::string::npos;
      },
      playerTimeout))
      << printable(shell.snapshot().out);
  const std::size_t played = fileContents(samplesFile).size();
  while (fileContents(samplesFile).size() < played + defaultRate / 4 * sizeof(float) &&
         SteadyClock::now() < deadline + playerTimeout) {
    std::this_thread::sleep_for(50ms);
  }
  shell.writeStdin("kill %1; exit\n");

  const std::vector<float> samples = samplesOf(fileContents(samplesFile));
  const std::vector<double> job1000 = blockAmplitudes(samples, defaultRate, 1000);
  const std::vector<std::size_t> blocks = innerBlocksAbove(job1000, 0.25);
  std::cout << "the job's 1 kHz: " << median(job1000, blocks) << " in " << blocks.size()
            << " blocks\n";
  ASSERT_GE(blocks.size(), 20u) << "the shell's job was left out";
  EXPECT_NEAR(median(job1000, blocks), 0.5, 0.025);
  EXPECT_TRUE(continuous(samplesOfBlocks(samples, blocks, defaultRate), defaultRate, 1000));
}

// Streams that appear while sysaudio runs, from a native and from a PulseAudio client, come
// through, and at the same time they add up.
TEST_F(SysaudioE2eTest, StreamsStartingAfterReadyAreCapturedAndMixed) {
  constexpr int rate = 48000;
  const std::string firstTone = toneFile("first-1000", {1000, 0.5, 0.5, 8});
  const std::string secondTone = toneFile("second-440", {440, 0.5, 0.5, 2});
  Process sysaudio({binary, std::to_string(rate)}, client());
  ASSERT_TRUE(becameReady(sysaudio));

  Process first({"pw-play", firstTone}, otherApplication());
  ASSERT_TRUE(heardFor(sysaudio, rate, 0.5));
  Process second({"paplay", secondTone}, otherApplication());
  ASSERT_TRUE(endedWell(second));
  // Some of the first tone alone after the second one, to see that it did not stop.
  ASSERT_TRUE(moreOutput(sysaudio, rate * 6 / 10));
  const ProcessOutput output = stopped(sysaudio);

  const std::vector<float> samples = samplesOf(output.out);
  const std::vector<double> first1000 = blockAmplitudes(samples, rate, 1000);
  const std::vector<double> second440 = blockAmplitudes(samples, rate, 440);
  const std::vector<std::size_t> both = innerBlocksAbove(second440, 0.25);
  ASSERT_GE(both.size(), 12u) << "the second stream did not come through";
  // A player that misses its deadline on a loaded machine leaves a gap of a block or two in its
  // own tone; more than that is the mix losing audio.
  std::size_t mixed = 0;
  for (const std::size_t block : both) {
    mixed += std::abs(second440[block] - 0.5) < 0.025 && std::abs(first1000[block] - 0.5) < 0.025;
  }
  EXPECT_GE(static_cast<double>(mixed), 0.8 * static_cast<double>(both.size()))
      << "blocks holding both tones at 0.5: " << mixed << " of " << both.size();
  // The first stream alone, before and after the second one.
  const auto blocksAlone = [&](std::size_t from, std::size_t to) {
    std::size_t count = 0;
    for (std::size_t block = from; block < to; ++block) {
      count += std::abs(first1000[block] - 0.5) < 0.025 && second440[block] < 0.005 ? 1 : 0;
    }
    return count;
  };
  EXPECT_GE(blocksAlone(0, both.front()), 2u);
  EXPECT_GE(blocksAlone(both.back() + 1, first1000.size()), 2u);
  // Each tone runs on whole, the first one through the second one's start and end.
  EXPECT_TRUE(
      continuous(samplesOfBlocks(samples, innerBlocksAbove(first1000, 0.25), rate), rate, 1000));
  EXPECT_TRUE(continuous(samplesOfBlocks(samples, both, rate), rate, 440));
  EXPECT_EQ(output.err, "ready\n");
  EXPECT_EQ(output.out.size() % sizeof(float), 0u);
}

// Clients that connect and leave at once (a volume applet's pactl, a pw-cli call) are everyday
// traffic on a desktop: their objects come and go while sysaudio looks at them, and the capture
// must go on. Bursts of them, side by side, from another application.
TEST_F(SysaudioE2eTest, ClientsComingAndGoingDoNotStopTheCapture) {
  Process sysaudio({binary}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  Process clients({"sh", "-c",
                   "for round in $(seq 20); do"
                   "  for client in 1 2 3 4 5 6 7 8; do"
                   "    pw-cli info 0 >/dev/null 2>&1 & pactl info >/dev/null 2>&1 &"
                   "  done; wait; "
                   "done"},
                  otherApplication());
  ASSERT_TRUE(endedWell(clients));
  EXPECT_TRUE(aNewToneComesThrough(sysaudio, defaultRate, 1000));
  const ProcessOutput output = sysaudio.snapshot();
  EXPECT_FALSE(output.ended) << statusText(output);
  EXPECT_EQ(output.err, "ready\n");
}

// The first tick that finds the silence due writes all of it so far at once, four or five
// blocks or more; from then on the blocks keep the clock's count.
TEST_F(SysaudioE2eTest, WhileNothingPlaysBlocksOfZerosKeepComing) {
  constexpr int rate = 44100;
  constexpr std::size_t block = rate / 20;
  constexpr auto settled = 100ms;
  constexpr auto window = 1500ms;
  Process sysaudio({binary, std::to_string(rate)}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  const auto readyAt = sysaudio.snapshot().errArrivals.front().at;
  ASSERT_TRUE(sysaudio.waitUntil(
      [&](const ProcessOutput& output) {
        return !output.outArrivals.empty() &&
               output.outArrivals.back().at - output.outArrivals.front().at >= settled + window;
      },
      readyTimeout));
  const ProcessOutput output = stopped(sysaudio);

  const std::vector<float> samples = samplesOf(output.out);
  EXPECT_TRUE(std::all_of(samples.begin(), samples.end(), [](float s) { return s == 0.0f; }));
  // A block may reach the pipe in pieces, and the kill that ends sysaudio may fall between two
  // of them; but wherever the stream pauses, whole blocks came before.
  const auto& arrivals = output.outArrivals;
  constexpr std::size_t blockBytes = block * sizeof(float);
  std::size_t pauses = 0;
  std::vector<std::size_t> misaligned;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    if (arrivals[i].at - arrivals[i - 1].at >= 30ms) {
      ++pauses;
      if (arrivals[i - 1].total % blockBytes != 0) {
        misaligned.push_back(arrivals[i - 1].total / sizeof(float));
      }
    }
  }
  EXPECT_GE(pauses, 9u) << "the zeros do not come in blocks";
  EXPECT_TRUE(misaligned.empty()) << "the stream paused " << misaligned.size()
                                  << " times inside a block of " << block
                                  << " samples, first after " << misaligned.front() << " samples";
  // From the first read after the first blocks settled, a block for every 50 ms that passed:
  // within a block of it when every tick and read is on time, never more than a block over it,
  // and with room for a late tick or read at the window's end on a loaded machine.
  const auto start = arrivals.front().at;
  const auto from = std::ranges::find_if(
      arrivals, [&](const Arrival& arrival) { return arrival.at - start >= settled; });
  ASSERT_NE(from, arrivals.end());
  auto to = from;
  for (auto arrival = from; arrival != arrivals.end(); ++arrival) {
    if (arrival->at - from->at <= window) {
      to = arrival;
    }
  }
  const double blocksInWindow =
      static_cast<double>(to->total - from->total) / static_cast<double>(blockBytes);
  const double blocksOfTime = seconds(to->at - from->at) * 20;
  EXPECT_GE(blocksInWindow, blocksOfTime - 3) << "in " << seconds(to->at - from->at) << " s";
  EXPECT_LE(blocksInWindow, blocksOfTime + 1) << "in " << seconds(to->at - from->at) << " s";
  // Most blocks, not all: a loaded machine makes the odd one late and the next one early, and
  // two blocks read at once arrive together; so too often is judged on the median.
  std::vector<SteadyClock::time_point> blockEnds;
  for (const auto& arrival : arrivals) {
    noteWholeBlocks(blockEnds, arrival.total, blockBytes, arrival.at);
  }
  const std::vector<double> spacings = spacingsInMilliseconds(blockEnds);
  EXPECT_GE(percentile(spacings, 0.5), 30.0) << listed(spacings);
  EXPECT_LE(percentile(spacings, 0.9), 130.0) << listed(spacings);
  // The reader never waits long: not for the first block, nor between two.
  EXPECT_LT(seconds(start - readyAt), 1.0);
  double longestGap = 0;
  for (std::size_t i = 1; i < arrivals.size(); ++i) {
    longestGap = std::max(longestGap, seconds(arrivals[i].at - arrivals[i - 1].at));
  }
  EXPECT_LT(longestGap, 0.3);
  EXPECT_EQ(output.err, "ready\n");
}

// A tone played after ready comes through at the requested rate, and whole: a second of it takes
// rate samples, it spans its full length without a gap, it keeps its level (within 0.1 dB, the
// resampler being flat to 0.001 dB in its pass band), and no sample inside it is lost or repeated
// (but for a graph cycle that the machine made sysaudio miss). The graph runs at 48000 Hz, so
// every rate but that one is resampled; whatever the graph's quantum, up to the largest the
// server allows. The tone is 1 kHz, or 0.2 x the rate where that is inside the pass band.
//
// At the lowest rates a 2 s tone is a few samples long (two at 1 Hz) and the resampler's filter
// spans many of them: there the tone counts as whole when its area, the sum of its samples over
// the rate, is the area played (a low-pass filter keeps it), and at 100 Hz when its level and
// length are right. The resampler holds back tens of output frames, a minute at 1 Hz; they come
// out once the audio stops, before the first block of silence, so the test does not wait. But
// they end where the audio did, cutting the filter's answer to the tone short: below 100 Hz the
// file plays 10 s of silence after the tone, after which the area is off by -2 to +3.4 % by where
// the end falls on the 1 s grid of the output (measured offline, from 1 to 20 s of silence);
// with 1 s of silence it was 12 % here.
class SampleRateTest : public SysaudioE2eTest,
                       public testing::WithParamInterface<std::tuple<int, int>> {};

TEST_P(SampleRateTest, APlayedToneComesThroughWholeAtTheRequestedRate) {
  const auto [rate, quantum] = GetParam();
  constexpr double toneSeconds = 2;
  const double frequency = std::min(1000.0, 0.2 * rate);
  session.forceQuantum(quantum);
  // The stream plays for a while before it is linked, more so on a loaded machine: the lead-in
  // gives sysaudio time to link it before the tone begins.
  const StereoTone played{frequency, 0.5, 0.5, toneSeconds, 0.5, 0.005, rate < 100 ? 10.0 : 0.0};
  const std::string tone = toneFile("tone", played);
  Process sysaudio({binary, std::to_string(rate)}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  // paplay, since pw-play 0.3.65 leaves out its file's last 1.75 quanta when the graph runs
  // at 1024 frames: the sink gets 37 ms less than the file holds.
  Process player({"paplay", tone}, otherApplication());
  ASSERT_TRUE(endedWell(player));
  ASSERT_TRUE(quietFor(sysaudio, rate, 0.3));
  if (rate < 8000) {
    // What the resampler held comes 0.2 s after the audio stops; a while more for the machine.
    std::this_thread::sleep_for(1s);
  }
  const ProcessOutput output = stopped(sysaudio);
  EXPECT_EQ(output.err, "ready\n");
  EXPECT_EQ(output.out.size() % sizeof(float), 0u);

  const std::vector<float> samples = samplesOf(output.out);
  if (rate < 100) {
    // The area of the tone as played: its samples over the rate of the file.
    double playedArea = 0;
    const std::vector<float> file = stereoSamples(played, toneFileRate);
    for (std::size_t i = 0; i < file.size(); i += 2) {
      playedArea += file[i];
    }
    playedArea /= toneFileRate;
    double area = 0;
    for (const float sample : samples) {
      area += sample;
    }
    area /= rate;
    EXPECT_NEAR(area, playedArea, 0.05 * playedArea) << "the tone's area, played " << playedArea;
    return;
  }
  const Region sound = *soundingRegion(samples, loud);
  const auto steady = part(samples, inner(sound, static_cast<std::size_t>(rate / 10)));
  // Blocks of ten periods at least, for the frequency and the level.
  const double block = std::max(0.1, 10 / frequency);
  // The tone is at its frequency only if rate samples make a second: this holds the rate to 1 %.
  EXPECT_NEAR(toneFrequency(steady, rate, block), frequency, frequency / 100);
  const std::vector<double> levels = blockAmplitudes(steady, rate, frequency, block);
  std::vector<double> sorted = levels;
  std::sort(sorted.begin(), sorted.end());
  ASSERT_FALSE(sorted.empty());
  EXPECT_NEAR(20 * std::log10(sorted[sorted.size() / 2] / 0.5), 0.0, 0.1) << "level, dB";
  const double soundSeconds = static_cast<double>(sound.size()) / rate;
  if (quantum < 1024) {
    // At 256 frames the players themselves miss 5.3 ms cycles now and then on this machine.
    // Where pipewire-pulse could not refill paplay's stream in time, it plays silence and then
    // skips as much of the stream (pw-record, recording the sink beside sysaudio, lost the same
    // cycle; up to 24 ms of a tone went so). pw-play comes late instead, and the graph plays
    // silence until it is back (4 of 70 tones took a cycle longer, one under AddressSanitizer
    // 350 ms longer), or leaves out up to 21 ms of its file's end. What came through here cannot be
    // told from what was played, so these cases hold the rate and the level, and that the tone came
    // once; whether it came whole, the larger quanta tell.
    EXPECT_NEAR(soundSeconds, toneSeconds, toneSeconds / 4) << "seconds of a 2 s tone";
    return;
  }
  // The null sink's monitor holds this tone from its first to its last sample to within a
  // millisecond, and the fades take 2 ms more or less; 1 % of its length is 20 ms. At 100 Hz a
  // sample is 10 ms, and the filter rounds each edge by a sample or two more.
  const double slack = 0.01 * toneSeconds + (rate < 8000 ? 3.0 / rate : 0.0);
  EXPECT_NEAR(soundSeconds, toneSeconds, slack)
      << "seconds from the first to the last sound of a " << toneSeconds << " s tone";
  if (rate < 8000) {
    return;
  }
  // A sine at 0.5 is this close to zero for well under a sample; 2 ms would be a gap.
  EXPECT_LT(longestQuietRun(steady, 0.01), static_cast<std::size_t>(rate / 500));
  EXPECT_TRUE(continuous(steady, rate, frequency));
}

INSTANTIATE_TEST_SUITE_P(RatesAndQuanta, SampleRateTest,
                         testing::Combine(testing::Values(8000, 16000, 44100, 48000, 192000),
                                          testing::Values(256, 1024, 8192)),
                         [](const auto& info) {
                           return "Hz" + std::to_string(std::get<0>(info.param)) + "Quantum" +
                                  std::to_string(std::get<1>(info.param));
                         });

// Every rate from 1 Hz to 384000 Hz is served: the ends, and rates between the usual ones.
INSTANTIATE_TEST_SUITE_P(EveryRate, SampleRateTest,
                         testing::Combine(testing::Values(1, 100, 11025, 96000, 384000),
                                          testing::Values(1024)),
                         [](const auto& info) {
                           return "Hz" + std::to_string(std::get<0>(info.param)) + "Quantum" +
                                  std::to_string(std::get<1>(info.param));
                         });

// What a change of the graph's rate left in a steady tone, found as the largest step between the
// phases of consecutive 5 ms blocks. The tone is fitted on either side (0.2 s each, 20 ms away
// from the change); within 20 ms of it, the samples stray from the tone by at most stray (each
// against the nearer fit), and they go from the one fit to the other where that keeps them
// closest to them, where the two fits differ by step: what a tone that moves in time makes there.
struct ToneChange {
  double shiftMilliseconds = 0;
  double stray = 0;
  double step = 0;
  double amplitude = 0;
};

std::optional<ToneChange> toneChange(std::span<const float> samples, int rate, double frequency) {
  const std::optional<Region> sound = soundingRegion(samples, loud);
  if (!sound) {
    return std::nullopt;
  }
  const Region steady = inner(*sound, static_cast<std::size_t>(rate / 10));
  const auto block = static_cast<std::size_t>(rate / 200);
  const auto fitLength = static_cast<std::size_t>(rate / 5);
  const auto away = static_cast<std::size_t>(rate / 50);
  std::optional<double> last;
  double largest = -1;
  std::size_t at = 0;
  for (std::size_t start = steady.begin; start + block <= steady.end; start += block) {
    const double phase = fitTone(samples, rate, frequency, start, block).phase();
    if (last) {
      const double step = std::abs(std::remainder(phase - *last, 2 * std::numbers::pi));
      if (step > largest) {
        largest = step;
        at = start;
      }
    }
    last = phase;
  }
  if (at < steady.begin + away + fitLength || at + away + fitLength > steady.end) {
    return std::nullopt;
  }
  const ToneFit before = fitTone(samples, rate, frequency, at - away - fitLength, fitLength);
  const ToneFit after = fitTone(samples, rate, frequency, at + away, fitLength);
  std::vector<double> fromBefore;
  std::vector<double> fromAfter;
  for (std::size_t i = at - away; i < at + away; ++i) {
    fromBefore.push_back(std::abs(samples[i] - before.at(i, rate, frequency)));
    fromAfter.push_back(std::abs(samples[i] - after.at(i, rate, frequency)));
  }
  // The split that keeps the samples closest to their fits: before it the first, from it on the
  // second.
  std::size_t split = 0;
  double best = std::numeric_limits<double>::max();
  for (std::size_t j = 0; j <= fromBefore.size(); ++j) {
    const double worst = std::max(
        j > 0 ? *std::max_element(fromBefore.begin(), fromBefore.begin() + j) : 0.0,
        j < fromAfter.size() ? *std::max_element(fromAfter.begin() + j, fromAfter.end()) : 0.0);
    if (worst < best) {
      best = worst;
      split = j;
    }
  }
  double stray = 0;
  for (std::size_t j = 0; j < fromBefore.size(); ++j) {
    stray = std::max(stray, std::min(fromBefore[j], fromAfter[j]));
  }
  // The split is known to a sample or two only, and the difference between the fits moves fast:
  // the largest within two samples of it.
  const std::size_t junction = at - away + std::min(split, fromBefore.size() - 1);
  double step = 0;
  for (std::size_t i = junction - 2; i <= junction + 2; ++i) {
    step = std::max(step, std::abs(before.at(i, rate, frequency) - after.at(i, rate, frequency)));
  }
  const double shift = std::remainder(after.phase() - before.phase(), 2 * std::numbers::pi);
  return ToneChange{-shift / (2 * std::numbers::pi * frequency) * 1000, stray, step,
                    before.amplitude()};
}

// What two captures, at 16000 Hz and at the graph's own 48000 Hz, wrote while another client
// forced the graph from 48000 to 44100 Hz in the middle of a steady tone.
struct RateChangeRun {
  ProcessOutput resampled;
  ProcessOutput reference;
};

// A quiet run of a graph cycle's length or more in a capture's tone, a second in from either
// end, described; none without one.
std::optional<std::string> silenceGiven(const std::vector<float>& samples, int rate) {
  const std::optional<Region> sound = soundingRegion(samples, loud);
  if (!sound) {
    return std::nullopt;
  }
  const std::size_t quiet =
      longestQuietRun(part(samples, inner(*sound, static_cast<std::size_t>(rate))), 0.01);
  if (quiet < static_cast<std::size_t>(rate / 50)) {
    return std::nullopt;
  }
  return "the capture at " + std::to_string(rate) + " Hz was given " +
         std::to_string(static_cast<double>(quiet) * 1000 / rate) + " ms of silence";
}

// From the first to the last sound of a capture; none without sound.
std::optional<double> soundSeconds(const std::vector<float>& samples, int rate) {
  const std::optional<Region> sound = soundingRegion(samples, loud);
  if (!sound) {
    return std::nullopt;
  }
  return static_cast<double>(sound->size()) / rate;
}

// What the server withheld from the captures of a tone, described; none when it gave them the
// tone whole. Across the change it does not always: in 164 runs on a loaded machine, the last
// 2048-frame cycle at 48000 Hz (42.7 ms) came as zeros to both captures four times and to one of
// them twice more. With each capture's input logged cycle by cycle, one of those two was given
// to the capture at 48000 Hz as zeros and never to the other (its next cycle's position was two
// cycles on); in one CI run the capture at 48000 Hz alone came out a cycle behind. sysaudio makes
// no quiet run of a graph cycle's length of its own (a quantum of 1024 frames or more lasts 21 ms
// or more; what a resampler started afresh could leave is a few milliseconds), and the tone, which
// starts after both captures have linked the player, lasts as long in both to well within 2 ms (the
// resamplers' delays); a cycle a capture was not given is 21 ms or more.
std::optional<std::string> whatTheServerWithheld(const std::vector<float>& resampled,
                                                 const std::vector<float>& reference) {
  const std::optional<double> resampledSeconds = soundSeconds(resampled, defaultRate);
  const std::optional<double> referenceSeconds = soundSeconds(reference, 48000);
  if (!resampledSeconds || !referenceSeconds) {
    return std::nullopt;
  }
  if (std::optional<std::string> silence = silenceGiven(resampled, defaultRate)) {
    return silence;
  }
  if (std::optional<std::string> silence = silenceGiven(reference, 48000)) {
    return silence;
  }
  const double longer = *resampledSeconds - *referenceSeconds;
  if (std::abs(longer) > 0.002) {
    return "the tone lasts " + std::to_string(longer * 1000) +
           " ms longer at 16000 Hz than at 48000 Hz";
  }
  return std::nullopt;
}

// The graph stops for some tens of milliseconds at the change and the player's own converter
// starts afresh, which moves the tone in the played stream itself: by 0.22 ms here (0.11 ms in
// earlier runs), at once, at the first cycle at the new rate (the graph's frames, taken raw,
// follow the tone before the change and the tone after it to -137 dB, each on its own side).
// sysaudio at 48000 Hz writes the graph's own frames until the change, so it shows the move as
// the server made it; at 16000 Hz, resampled on both sides, the tone must move by the same
// amount, to within the rounding of the new resampler's start (half a frame at 44.1 kHz, 11 us),
// with nothing added: no gap, and no click. A tone that moves at once makes a step, which the
// resampler's filter turns into a transition from the one tone to the other: measured in five
// runs here, the samples strayed from both tones by 0.16 to 0.31 of the largest step the move
// made within two samples of where they cross over (0.08 to 0.2, -16 to -8 dB of the tone, by
// where in its period the move fell). So the stray may be half that step, and -26 dB (0.05) more
// for sysaudio's own part; a resampler flushed and started afresh from silence adds -4 to -12 dB
// to it, and a gap shows as a quiet run.
//
// A run in which the server did not give the captures the tone whole (above) says nothing about
// sysaudio, and is run again, a few times at most: a fault of sysaudio's own would be in every
// run, and fails the test.
class RateChangeTest : public SysaudioE2eTest {
 protected:
  static constexpr double frequency = 1000;

  void run(const std::string& tone, std::optional<RateChangeRun>& outputs) {
    tool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "0"});
    Process resampled({binary, std::to_string(defaultRate)}, client());
    Process reference({binary, "48000"}, client());
    ASSERT_TRUE(becameReady(resampled));
    ASSERT_TRUE(becameReady(reference));
    Process player({"paplay", tone}, otherApplication());
    ASSERT_TRUE(heardFor(resampled, defaultRate, 2));
    tool({"pw-metadata", "-n", "settings", "0", "clock.force-rate", "44100"});
    ASSERT_TRUE(endedWell(player));
    ASSERT_TRUE(quietFor(resampled, defaultRate, 0.3));
    ASSERT_TRUE(quietFor(reference, 48000, 0.3));
    outputs = RateChangeRun{stopped(resampled), stopped(reference)};
  }
};

TEST_F(RateChangeTest, AForcedChangeOfTheGraphsRateLeavesNoGapAndNoClick) {
  constexpr int attempts = 3;
  // The lead-in gives both captures time to link the player before the tone begins.
  const std::string tone = toneFile("tone", {frequency, 0.5, 0.5, 7, 1});
  std::optional<RateChangeRun> outputs;
  for (int attempt = 0; attempt < attempts; ++attempt) {
    ASSERT_NO_FATAL_FAILURE(run(tone, outputs));
    const std::optional<std::string> withheld =
        whatTheServerWithheld(samplesOf(outputs->resampled.out), samplesOf(outputs->reference.out));
    if (!withheld) {
      break;
    }
    std::cout << "run " << attempt + 1 << " says nothing of sysaudio: " << *withheld << "\n";
    outputs.reset();
  }
  ASSERT_TRUE(outputs) << "no run of " << attempts << " gave the captures the tone whole";
  EXPECT_EQ(outputs->resampled.err, "ready\n");
  EXPECT_EQ(outputs->reference.err, "ready\n");

  const std::vector<float> samples = samplesOf(outputs->resampled.out);
  const std::optional<ToneChange> change = toneChange(samples, defaultRate, frequency);
  const std::optional<ToneChange> served =
      toneChange(samplesOf(outputs->reference.out), 48000, frequency);
  ASSERT_TRUE(change && served) << "no change of rate found in the tone";
  std::cout << "the tone moved by " << change->shiftMilliseconds << " ms at 16000 Hz, "
            << served->shiftMilliseconds << " ms in the graph's own frames; the samples stray "
            << change->stray << " from it where the move makes a step of " << change->step << "\n";
  EXPECT_NEAR(change->shiftMilliseconds, served->shiftMilliseconds, 0.05);
  EXPECT_LE(change->stray, 0.5 * change->step + 0.05) << "a click where the rate changed";
  const Region sound = *soundingRegion(samples, loud);
  const auto steady = part(samples, inner(sound, static_cast<std::size_t>(defaultRate)));
  EXPECT_LT(longestQuietRun(steady, 0.01), static_cast<std::size_t>(defaultRate / 500)) << "a gap";
  // A steady level throughout, but for the blocks the change itself passes through.
  const std::vector<double> levels = blockAmplitudes(steady, defaultRate, frequency);
  const auto off = std::count_if(levels.begin(), levels.end(),
                                 [](double level) { return std::abs(level - 0.5) > 0.03; });
  EXPECT_LE(off, 2) << "blocks off the tone's level, of " << levels.size();
}

// The server goes away in the middle of a capture, by a crash or by a clean shutdown.
class ServerGoneTest : public SysaudioE2eTest, public testing::WithParamInterface<int> {};

TEST_P(ServerGoneTest, EndsWithCaptureStoppedError) {
  const std::string tone = toneFile("tone", {1000, 0.5, 0.5, 20});
  Process player({"pw-play", tone}, otherApplication());
  Process sysaudio({binary}, client());
  ASSERT_TRUE(becameReady(sysaudio));
  ASSERT_TRUE(heardFor(sysaudio, defaultRate, 0.3));

  session.signal(Daemon::pipewire, GetParam());
  const std::optional<ExitStatus> status = sysaudio.waitForExit(prompt);
  const ProcessOutput output = sysaudio.snapshot();
  ASSERT_TRUE(output.ended) << "still running " << seconds(prompt)
                            << " s after the server went; standard error " << printable(output.err);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 1) << status->describe();
  constexpr std::string_view expected = "ready\nerror: capture stopped: ";
  EXPECT_TRUE(output.err.starts_with(expected) && output.err.size() > expected.size() + 1 &&
              output.err.ends_with('\n') && std::ranges::count(output.err, '\n') == 2)
      << printable(output.err);
  EXPECT_EQ(output.out.size() % sizeof(float), 0u);
}

INSTANTIATE_TEST_SUITE_P(Signals, ServerGoneTest, testing::Values(SIGKILL, SIGTERM),
                         [](const auto& info) {
                           return std::string(info.param == SIGKILL ? "Killed" : "Terminated");
                         });

// No server at all: the runtime directory is empty.
class NoServerTest : public testing::TestWithParam<bool> {};

TEST_P(NoServerTest, EndsWithOneErrorLineAtOnce) {
  const bool remoteNamed = GetParam();
  TemporaryDirectory runtime;
  std::vector<std::string> environment = environmentWithoutAudioSession();
  environment.push_back("XDG_RUNTIME_DIR=" + runtime.path());
  environment.push_back("PIPEWIRE_RUNTIME_DIR=" + runtime.path());
  environment.push_back("PULSE_SERVER=unix:" + runtime.path() + "/pulse/native");
  environment.push_back("DBUS_SESSION_BUS_ADDRESS=unix:path=" + runtime.path() + "/bus");
  if (remoteNamed) {
    environment.push_back("PIPEWIRE_REMOTE=" + runtime.path() + "/pipewire-0");
  }
  Process sysaudio({binary}, {.environment = environment});
  const std::optional<ExitStatus> status = sysaudio.waitForExit(prompt);
  const ProcessOutput output = sysaudio.snapshot();
  ASSERT_TRUE(output.ended) << "still running after " << seconds(prompt) << " s";
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 1) << status->describe();
  EXPECT_TRUE(output.err.starts_with("error: ") && output.err.size() > 8 &&
              output.err.ends_with('\n') && std::ranges::count(output.err, '\n') == 1)
      << printable(output.err);
  EXPECT_EQ(output.out, "");
}

INSTANTIATE_TEST_SUITE_P(Remote, NoServerTest, testing::Bool(), [](const auto& info) {
  return std::string(info.param ? "NamedByPipewireRemote" : "DefaultSocket");
});

TEST(NoOutputDeviceTest, EndsWithNoOutputDeviceFound) {
  AudioSession session({.withSink = false});
  Process sysaudio({binary}, {.environment = session.environment()});
  const std::optional<ExitStatus> status = sysaudio.waitForExit(prompt);
  const ProcessOutput output = sysaudio.snapshot();
  ASSERT_TRUE(output.ended) << "still running after " << seconds(prompt) << " s; standard error "
                            << printable(output.err);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(status->code(), 1) << status->describe();
  EXPECT_EQ(output.err, "error: no output device found\n");
  EXPECT_EQ(output.out, "");
}

}  // namespace
}  // namespace sysaudio::test
