/*
 * Checks the screen capture flow against a scripted capture system by starting a capture, either
 * through the fixture or through a service built inside the test. Each test then compares the
 * transcript of system calls the scripted system records, the audio lists and rates that reach a
 * RecordingOutput, and the stop descriptions handed to the stop handler. Audio goes into the
 * scripted stream, which posts it onto the shared serial queue. Before a test looks at the output,
 * queue.sync with an empty block drains that queue. Loops of cases restart the flow each time, so
 * every case gets a fresh system and transcript.
 */
#include "platform/screencapturekit/screen_capture_flow.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "platform/dispatch.h"
#include "scripted_screen_capture_system.h"

namespace sysaudio::screencapturekit {
namespace {

using namespace std::chrono_literals;

// The message a failure must carry when the stream domain reports the user-declined code, whether
// from the content request, a refused registration, a refused start or a stop before the start
// completed.
const std::string permission =
    "permission denied \xE2\x80\x94 allow Murvane under Screen & System Audio Recording";

// Linear PCM as the system describes it, interleaved unless the flags say otherwise.
StreamDescription pcm(double rate, std::uint32_t flags, std::uint32_t channels,
                      std::uint32_t bits) {
  // Only interleaved audio puts every channel in one frame of a buffer; non-interleaved gives each
  // channel its own buffer. For example, stereo 32-bit floats come to 8 bytes a frame interleaved
  // and 4 non-interleaved.
  const std::uint32_t perFrame = (flags & audioFormatFlagIsNonInterleaved) != 0 ? 1 : channels;
  return {rate, audioFormatLinearPCM, flags, 1, perFrame * bits / 8, channels, bits};
}

// Packed 32-bit floats; extra flags, such as non-interleaved, are ORed in.
StreamDescription floats(double rate, std::uint32_t channels, std::uint32_t flags = 0) {
  return pcm(rate, audioFormatFlagIsFloat | audioFormatFlagIsPacked | flags, channels, 32);
}

// A valid buffer of one channel of floats at the rate the flow asks for in these tests.
std::shared_ptr<ScriptedSampleBuffer> monoFloats(std::vector<float> samples) {
  // Described at 16000 Hz because start defaults to that rate, and audio at any other rate ends
  // the capture.
  auto made = std::make_shared<ScriptedSampleBuffer>();
  made->description = floats(16000, 1);
  made->add(samples, 1);
  return made;
}

// What reached the capture's output, and the stops reported.
class RecordingOutput final : public CaptureOutput {
 public:
  // Runs on the output queue while the test thread reads, hence the lock. Every buffer of a list
  // is flattened into one vector of dataByteSize / sizeof(float) floats each, so a non-interleaved
  // stereo list reads as channel 1 then channel 2.
  void captureDidOutputAudio(AudioBufferList list, std::int64_t frameRate) override {
    std::lock_guard hold(lock_);
    std::vector<float> samples;
    std::vector<std::uint32_t> channels;
    for (const AudioBuffer& buffer : list) {
      samples.insert(samples.end(), buffer.data, buffer.data + buffer.dataByteSize / sizeof(float));
      channels.push_back(buffer.numberChannels);
    }
    lists_.push_back(std::move(samples));
    channels_.push_back(std::move(channels));
    rates_.push_back(frameRate);
  }
  void captureDidLoseAudio(std::size_t, std::int64_t) override {}

  // Lets a loop of cases reuse the fixture's output: lists, channels, rates and stops all start
  // empty again.
  void forget() {
    std::lock_guard hold(lock_);
    lists_.clear();
    channels_.clear();
    rates_.clear();
    stops_.clear();
  }

  // Fed by the stop handler, which may run on a thread of the system rather than the queue.
  void stopped(const std::string& description) {
    std::lock_guard hold(lock_);
    stops_.push_back(description);
  }

  // Every getter returns a copy made under the lock, so the test compares a snapshot that later
  // deliveries cannot change.
  std::vector<std::vector<float>> lists() const {
    std::lock_guard hold(lock_);
    return lists_;
  }
  // The channels of each buffer, list by list.
  std::vector<std::vector<std::uint32_t>> channels() const {
    std::lock_guard hold(lock_);
    return channels_;
  }
  std::vector<std::string> stops() const {
    std::lock_guard hold(lock_);
    return stops_;
  }
  std::vector<std::int64_t> rates() const {
    std::lock_guard hold(lock_);
    return rates_;
  }

 private:
  // Mutable so that the const getters can lock it.
  mutable std::mutex lock_;
  std::vector<std::vector<float>> lists_;
  std::vector<std::vector<std::uint32_t>> channels_;
  std::vector<std::int64_t> rates_;
  std::vector<std::string> stops_;
};

// A process table: each process's parent.
using ProcessTable = std::map<pid_t, pid_t>;

// The table is moved into the lambda, so the lookup owns it. A process absent from the table has
// no parent (nullopt), and that is what ends an ancestor walk.
ParentLookup lookupIn(ProcessTable table) {
  return [table = std::move(table)](pid_t process) -> std::optional<pid_t> {
    const auto found = table.find(process);
    return found != table.end() ? std::optional<pid_t>(found->second) : std::nullopt;
  };
}

// One start of the flow against a scripted system, for the parent parentProcess.
class ScreenCaptureFlowTest : public testing::Test {
 protected:
  // Uses the processes table as it stands at the call, so a test fills processes before starting.
  // Each call replaces the system and service, and result carries a running capture or a failure.
  void start(CaptureScript script, std::int64_t sampleRate = 16000, pid_t parentProcess = 4242) {
    // The last capture goes before the system it was made of.
    result = CaptureStart{};
    auto owned = std::make_unique<ScriptedScreenCaptureSystem>(std::move(script));
    // The service owns the system; this pointer is only for reading its transcript and last stream
    // while the service lives.
    system = owned.get();
    service = std::make_unique<ScreenCaptureService>(std::move(owned), lookupIn(processes));
    // The stop handler forwards every description to the output, so stops() lists them in the
    // order reported.
    result = service->startCapture(
        CaptureRequest{sampleRate, parentProcess}, output, queue,
        [this](const std::string& description) { output.stopped(description); });
  }

  // Null when the start returned a running capture.
  const CaptureFailure* failure() const { return std::get_if<CaptureFailure>(&result); }

  std::vector<std::string> calls() const { return system->calls(); }

  ProcessTable processes;
  RecordingOutput output;
  // Its label appears in the registration calls of the transcripts below, so the two must agree.
  SerialQueue queue{"murvane.sysaudio"};
  ScriptedScreenCaptureSystem* system = nullptr;
  std::unique_ptr<ScreenCaptureService> service;
  CaptureStart result;
};

// The calls of a default script up to the stream: content of on-screen windows, audio on and this
// process's audio excluded, 16000 Hz mono, and a 2 by 2 picture at one frame a second. The stream
// is then made on display 1 with nothing excluded. Tests with other displays replace only the last
// entry.
const std::vector<std::string> requestAndConfigure = {
    "getShareableContent(false, true)",
    "content completes",
    "makeStreamConfiguration",
    "setCapturesAudio(true)",
    "setExcludesCurrentProcessAudio(true)",
    "setSampleRate(16000)",
    "setChannelCount(1)",
    "setWidth(2)",
    "setHeight(2)",
    "setMinimumFrameInterval(1/1)",
    "makeStream(display 1, excluding [])",
};

// Audio and screen outputs go on the same queue, each passed an empty error slot.
const std::vector<std::string> registered = {
    "addStreamOutput(audio, murvane.sysaudio, slot absent)",
    "addStreamOutput(screen, murvane.sysaudio, slot absent)"};

// Takes head by value so the shared expected lists stay unchanged.
std::vector<std::string> transcript(std::vector<std::string> head,
                                    const std::vector<std::string>& tail) {
  head.insert(head.end(), tail.begin(), tail.end());
  return head;
}

// The delayed completion tests that startCapture waits for it: "start completes" must already be
// in the transcript when the start returns.
TEST_F(ScreenCaptureFlowTest, SetsUpInOrderOnTheFirstDisplayAndReturnsTheRunningCapture) {
  CaptureScript script;
  script.displays = {{7, "first"}, {8, "second"}};
  // Late and from another thread, as a real start would complete.
  script.beforeStartCompletes = [] { std::this_thread::sleep_for(100ms); };
  start(script);
  ASSERT_EQ(failure(), nullptr) << failure()->message;
  std::vector<std::string> expected = requestAndConfigure;
  expected.back() = "makeStream(display 7, excluding [])";
  EXPECT_EQ(calls(), transcript(expected,
                                {registered[0], registered[1], "startCapture", "start completes"}));
  EXPECT_NE(std::get<std::unique_ptr<RunningCapture>>(result), nullptr);
}

// Only the entries whose process is the parent are excluded, in the order listed. The stranger
// with another process and the entry with process 0 stay in.
TEST_F(ScreenCaptureFlowTest, ExcludesEveryApplicationOfTheParentInTheServicesOrder) {
  const pid_t parent = 4242;
  CaptureScript script;
  script.applications = {{parent, "parent"},
                         {parent + 100000, "stranger"},
                         {parent, "parent helper"},
                         {0, "no process"}};
  start(script, 16000, parent);
  ASSERT_EQ(failure(), nullptr);
  const std::string expected = "makeStream(display 1, excluding [parent:" + std::to_string(parent) +
                               ", parent helper:" + std::to_string(parent) + "])";
  const std::vector<std::string> made = calls();
  EXPECT_NE(std::ranges::find(made, expected), made.end());
}

// The service lists only what the system counts as applications: a parent that is a helper,
// a script or a shell wrapper leaves out the application it runs under, the nearest listed one.
TEST_F(ScreenCaptureFlowTest, LeavesOutTheNearestListedApplicationAboveAParentThatIsNotOne) {
  const pid_t app = 500;
  const pid_t helper = 510;
  const pid_t shell = 520;
  const pid_t terminal = 300;
  const pid_t login = 310;
  // Trace of the first case: shell 520 has parent 510, which has parent 500, and 500 is listed
  // twice, so both Notes entries are excluded. For 700, the walk goes 310 then 300, which is
  // Terminal. 900 reaches 1, which is neither listed nor in the table. 999 has no entry at all.
  processes = {{app, 1},          {helper, app}, {shell, helper}, {terminal, 1},
               {login, terminal}, {700, login},  {900, 1}};
  CaptureScript script;
  script.applications = {{terminal, "Terminal"}, {app, "Notes"}, {app, "Notes Helper"}};
  struct Case {
    const char* name;
    pid_t parent;
    std::string excluding;
  };
  const std::vector<Case> cases = {
      {"a shell an app's helper started", shell, "Notes:500, Notes Helper:500"},
      {"a command line in Terminal", 700, "Terminal:300"},
      {"no listed ancestor", 900, ""},
      {"a parent gone from the table", 999, ""},
  };
  for (const Case& c : cases) {
    // Each case restarts, so the transcript holds only this case's calls.
    start(script, 16000, c.parent);
    ASSERT_EQ(failure(), nullptr) << c.name;
    const std::string expected = "makeStream(display 1, excluding [" + c.excluding + "])";
    const std::vector<std::string> made = calls();
    EXPECT_NE(std::ranges::find(made, expected), made.end()) << c.name;
  }
}

// The service delivers 8000, 16000, 24000 or 48000 Hz, and any other rate silently at 48000 Hz:
// the stream is configured at the requested rate when it is one of those, else at 48000 Hz, and
// its audio reaches the output tagged with the rate configured, which the sink converts.
TEST_F(ScreenCaptureFlowTest, ConfiguresARateTheServiceDeliversAndTagsTheAudioWithIt) {
  // Pairs of requested and configured rate: the four rates the service delivers are kept, and
  // anything else, low or high, becomes 48000.
  const std::vector<std::pair<std::int64_t, std::int64_t>> cases = {
      {8000, 8000},   {16000, 16000}, {24000, 24000}, {48000, 48000},
      {44100, 48000}, {1, 48000},     {384000, 48000}};
  for (const auto& [requested, configured] : cases) {
    RecordingOutput fresh;
    auto owned = std::make_unique<ScriptedScreenCaptureSystem>(CaptureScript{});
    ScriptedScreenCaptureSystem& scripted = *owned;
    // A service and output of their own per case, on the fixture's queue, with an empty process
    // table.
    ScreenCaptureService service(std::move(owned), lookupIn({}));
    const CaptureStart started =
        service.startCapture(CaptureRequest{requested, 4242}, fresh, queue, [](std::string) {});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<RunningCapture>>(started)) << requested;
    const std::vector<std::string> made = scripted.calls();
    const std::string call = "setSampleRate(" + std::to_string(configured) + ")";
    EXPECT_NE(std::ranges::find(made, call), made.end()) << requested;
    auto buffer = std::make_shared<ScriptedSampleBuffer>();
    // Described at the configured rate, so the sink accepts it even when the request was 44100.
    buffer->description = floats(static_cast<double>(configured), 1);
    buffer->add({0.5f}, 1);
    scripted.lastStream()->deliver(buffer, StreamOutputType::audio);
    // Waits for the delivery block to run before the rate is read.
    queue.sync([] {});
    EXPECT_EQ(fresh.rates(), std::vector<std::int64_t>{configured}) << requested;
  }
}

TEST_F(ScreenCaptureFlowTest, EachFailureEndsWithItsMessageAndGoesNoFurther) {
  const CaptureError other{"org.example", 5, "the service broke"};
  // The user-declined code in the stream domain: only this pair of domain and code turns into the
  // permission message.
  const CaptureError declined{std::string(streamErrorDomain), streamErrorUserDeclined, "declined"};
  // The transcript of a failure in the content request: no configuration or stream follows.
  const std::vector<std::string> content = {"getShareableContent(false, true)",
                                            "content completes"};
  struct Case {
    const char* name;
    std::function<void(CaptureScript&)> change;
    std::vector<std::string> transcript;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"content error",
       [&](auto& s) {
         // No content and an error: the error's own description is the message.
         s.contentAbsent = true;
         s.contentError = other;
       },
       content, "the service broke"},
      {"content and error together: the error wins", [&](auto& s) { s.contentError = other; },
       content, "the service broke"},
      {"neither content nor error", [](auto& s) { s.contentAbsent = true; }, content,
       "the capture service returned no shareable content"},
      {"no display", [](auto& s) { s.displays.clear(); }, content, "no display found"},
      {"declined capture", [&](auto& s) { s.contentError = declined; }, content, permission},
      {"the declined code in another domain",
       [](auto& s) {
         // The same code in another domain keeps its own description.
         s.contentError = CaptureError{"org.example", -3801, "other declined"};
       },
       content, "other declined"},
      {"another code in the stream domain",
       [](auto& s) {
         s.contentError = CaptureError{std::string(streamErrorDomain), -3802, "not -3801"};
       },
       content, "not -3801"},
      {"audio output refused",
       [&](auto& s) {
         // A refused audio registration ends the setup before the screen output is added.
         s.audioRegistration = {true, declined};
       },
       transcript(requestAndConfigure, {registered[0]}), permission},
      {"audio output refused without an error",
       [](auto& s) {
         // A refusal that fills no error slot gets a message of the flow's own.
         s.audioRegistration = {true, std::nullopt};
       },
       transcript(requestAndConfigure, {registered[0]}),
       "the capture service refused the stream output"},
      {"screen output refused",
       [&](auto& s) {
         // Refused only after both outputs were tried; another domain's error keeps its own
         // description.
         s.screenRegistration = {true, other};
       },
       transcript(requestAndConfigure, registered), "the service broke"},
      {"start refused", [&](auto& s) { s.startError = declined; },
       transcript(requestAndConfigure,
                  {registered[0], registered[1], "startCapture", "start completes"}),
       permission},
  };
  // Each case starts from a default script changed by its lambda, so exactly one thing fails.
  for (const Case& c : cases) {
    CaptureScript script;
    c.change(script);
    start(script);
    ASSERT_NE(failure(), nullptr) << c.name;
    EXPECT_EQ(failure()->message, c.message) << c.name;
    EXPECT_EQ(calls(), c.transcript) << c.name;
  }
}

// In its stream-output role the sink takes the audio of valid audio buffers only.
TEST_F(ScreenCaptureFlowTest, OnlyTheListsOfValidAudioBuffersReachTheOutput) {
  start(CaptureScript{});
  ASSERT_EQ(failure(), nullptr);
  // Outputs registered by the service take what the scripted stream delivers.
  ScriptedStream& stream = *system->lastStream();
  auto buffer = [](float value) { return monoFloats({value, value}); };
  // Screen buffers reach the sink and are dropped. Type 7 has no registration, so the scripted
  // stream delivers it to no one.
  stream.deliver(buffer(1.0f), StreamOutputType::screen);
  stream.deliver(buffer(2.0f), static_cast<StreamOutputType>(7));
  auto invalid = buffer(3.0f);
  // Invalid buffers and buffers whose list cannot be had are skipped; only the last, valid buffer
  // arrives.
  invalid->valid = false;
  stream.deliver(invalid, StreamOutputType::audio);
  auto noList = buffer(4.0f);
  noList->listError = CaptureError{"test", 1, "no list"};
  stream.deliver(noList, StreamOutputType::audio);
  stream.deliver(buffer(5.0f), StreamOutputType::audio);
  queue.sync([] {});
  EXPECT_EQ(output.lists(), (std::vector<std::vector<float>>{{5.0f, 5.0f}}));
}

// Floats as the system describes them reach the output as they are, one buffer a channel or
// interleaved; 16-bit integers reach it as floats, full scale 1.
TEST_F(ScreenCaptureFlowTest, ReadableAudioReachesTheOutputAsFloats) {
  start(CaptureScript{});
  ASSERT_EQ(failure(), nullptr);
  ScriptedStream& stream = *system->lastStream();

  // Two channels in two buffers of one channel each, passed through untouched with channel counts
  // 1 and 1.
  auto separate = std::make_shared<ScriptedSampleBuffer>();
  separate->description = floats(16000, 2, audioFormatFlagIsNonInterleaved);
  separate->add({0.5f, -0.5f}, 1).add({0.25f, 1.0f}, 1);
  stream.deliver(separate, StreamOutputType::audio);

  auto integers = std::make_shared<ScriptedSampleBuffer>();
  integers->description =
      pcm(16000, audioFormatFlagIsSignedInteger | audioFormatFlagIsPacked, 2, 16);
  // 16-bit samples are divided by 32768: 16384 becomes 0.5, -32768 becomes -1, 32767 becomes
  // 32767/32768 and -8192 becomes -0.25. They arrive as one interleaved buffer of 2 channels.
  integers->addInt16({16384, -32768, 32767, -8192}, 2);
  stream.deliver(integers, StreamOutputType::audio);

  queue.sync([] {});
  EXPECT_EQ(output.lists(), (std::vector<std::vector<float>>{
                                {0.5f, -0.5f, 0.25f, 1.0f},
                                {0.5f, -1.0f, 32767.0f / 32768.0f, -0.25f},
                            }));
  EXPECT_EQ(output.channels(), (std::vector<std::vector<std::uint32_t>>{{1, 1}, {2}}));
  EXPECT_TRUE(output.stops().empty());
}

// Audio that cannot be read as floats at the rate asked for ends the capture with one stop that
// says why, and nothing from that buffer on reaches the output, readable buffers included.
TEST_F(ScreenCaptureFlowTest, AudioThatCannotBeReadEndsTheCaptureOnceAndNothingFollows) {
  // Every stop but the rate mismatch starts with this prefix.
  const std::string unreadable(unreadableFormatMessage);
  struct Case {
    const char* name;
    std::function<void(ScriptedSampleBuffer&)> make;
    std::string stop;
  };
  const std::vector<Case> cases = {
      {"unsigned 8-bit samples",
       [](auto& b) {
         // Packed integers without the signed flag are read as unsigned.
         b.description = pcm(16000, audioFormatFlagIsPacked, 1, 8);
         b.addBytes({std::byte{0x80}, std::byte{0xFF}}, 1);
       },
       unreadable + "unsigned integer samples"},
      {"another rate",
       [](auto& b) {
         // Floats at 48000 Hz while 16000 was asked for.
         b.description = floats(48000, 1);
         b.add({0.5f, 0.5f}, 1);
       },
       "the capture service delivered audio at 48000 Hz, not the 16000 Hz asked for"},
      {"no description",
       [](auto& b) {
         // Samples but no description.
         b.add({0.5f, 0.5f}, 1);
       },
       unreadable + "the sample buffer describes no format"},
      {"interleaved stereo in two buffers",
       [](auto& b) {
         // The description says interleaved stereo, which means one buffer, yet two are given.
         b.description = floats(16000, 2);
         b.add({0.5f}, 1).add({0.5f}, 1);
       },
       unreadable + "2 buffers where its description gives 1"},
  };
  for (const Case& c : cases) {
    start(CaptureScript{});
    ASSERT_EQ(failure(), nullptr) << c.name;
    ScriptedStream& stream = *system->lastStream();
    auto unreadableBuffer = std::make_shared<ScriptedSampleBuffer>();
    c.make(*unreadableBuffer);
    // A readable buffer, the unreadable one twice, then another readable one. Only the first
    // arrives, and the repeated bad buffer gives no second stop.
    stream.deliver(monoFloats({0.25f}), StreamOutputType::audio);
    stream.deliver(unreadableBuffer, StreamOutputType::audio);
    stream.deliver(unreadableBuffer, StreamOutputType::audio);
    stream.deliver(monoFloats({0.75f}), StreamOutputType::audio);
    queue.sync([] {});
    EXPECT_EQ(output.lists(), (std::vector<std::vector<float>>{{0.25f}})) << c.name;
    EXPECT_EQ(output.stops(), std::vector<std::string>{c.stop}) << c.name;
    // Clears the fixture's output before the next case starts.
    output.forget();
  }
}

// A stop before the start completed is the start's failure and reads as one, a declined
// permission included; once the start has completed, the service's own description says why.
TEST_F(ScreenCaptureFlowTest, AStopReadsAsTheStartsFailureUntilTheStartHasCompleted) {
  const CaptureError declined{std::string(streamErrorDomain), streamErrorUserDeclined, "declined"};
  const CaptureError lost{"org.example", 6, "the connection went"};
  struct Case {
    const char* name;
    std::function<void(CaptureScript&)> change;
    std::vector<std::string> stops;
  };
  // A stop during the start reads as the start's failure, so the declined code becomes the
  // permission message. The same code after completion keeps the service's own description.
  const std::vector<Case> cases = {
      {"before the start completes",
       [&](auto& s) { s.stopBeforeStartCompletes = lost; },
       {"the connection went"}},
      {"before the start completes, declined",
       [&](auto& s) { s.stopBeforeStartCompletes = declined; },
       {permission}},
      {"once the start completed",
       [&](auto& s) { s.stopAfterStartCompletes = declined; },
       {"declined"}},
  };
  for (const Case& c : cases) {
    // A local flow and output per case; the flow is destroyed at the end of each pass.
    RecordingOutput fresh;
    CaptureScript script;
    c.change(script);
    auto owned = std::make_unique<ScriptedScreenCaptureSystem>(std::move(script));
    ScreenCaptureService flow(std::move(owned), lookupIn({}));
    const CaptureStart started =
        flow.startCapture(CaptureRequest{16000, 4242}, fresh, queue,
                          [&fresh](const std::string& description) { fresh.stopped(description); });
    // The start returns a running capture in every case; the stop reaches only the handler.
    EXPECT_TRUE(std::holds_alternative<std::unique_ptr<RunningCapture>>(started)) << c.name;
    // The stop after the start comes on the service's thread; the flow's end joins it.
    for (int i = 0; i < 200 && fresh.stops().empty(); ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fresh.stops(), c.stops) << c.name;
  }
}

}  // namespace
}  // namespace sysaudio::screencapturekit
