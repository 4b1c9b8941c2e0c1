#include "capture_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "scripted_capture_service.h"

namespace sysaudio::test {
namespace {

using namespace std::chrono_literals;

using AfterSession = std::function<void(ScriptedCaptureService&, std::unique_ptr<RunningCapture>&)>;

// Runs the session in a child process. The service records its calls on standard error, where
// the status lines go too, so the transcript shows both in the order they happened.
ChildResult runSession(const CaptureScript& script, std::int64_t sampleRate = 16000,
                       const AfterSession& after = {}, const ProcessOptions& options = {}) {
  return runInChild(
      [&] {
        ScriptedCaptureService service(script, STDERR_FILENO);
        Settings settings;
        settings.sampleRate = sampleRate;
        settings.silenceChunk = sampleRate / 20;
        AudioSink sink(settings);
        std::unique_ptr<RunningCapture> activeStream;
        runCaptureSession(service, settings, sink, activeStream);
        service.record("session returned");
        if (after) {
          after(service, activeStream);
        }
      },
      options);
}

std::vector<std::string> linesOf(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream stream(text);
  for (std::string line; std::getline(stream, line);) {
    lines.push_back(line);
  }
  return lines;
}

// The child's parent is this test process.
std::string startCall(std::int64_t rate = 16000) {
  return "startCapture(" + std::to_string(rate) + " Hz, parent " + std::to_string(getpid()) +
         ", on murvane.sysaudio)";
}

TEST(CaptureSessionTest, StartsForTheParentAndReportsReadyOnlyOnceTheCaptureRuns) {
  CaptureScript script;
  // Late, as a real start completes.
  script.beforeStartReturns = [] { std::this_thread::sleep_for(100ms); };
  const auto result = runSession(script, 16000, [](auto&, auto& activeStream) {
    std::fputs(activeStream ? "kept\n" : "lost\n", stderr);
    // The filler runs: the sink, made before the session began, has long been silent.
    std::this_thread::sleep_for(400ms);
  });
  EXPECT_TRUE(result.bodyReturned());
  EXPECT_EQ(linesOf(result.err), (std::vector<std::string>{startCall(), "start returns", "ready",
                                                           "session returned", "kept"}));
  EXPECT_GE(result.out.size(), 800u * 4);
  EXPECT_EQ(result.out.find_first_not_of('\0'), std::string::npos);
}

// A start that takes longer than the silence the filler waits for: still nothing but the status
// line comes first. Standard error shares standard output's pipe here, so the bytes show the
// order the reader meets them in.
TEST(CaptureSessionTest, NothingReachesStandardOutputBeforeReady) {
  CaptureScript script;
  script.beforeStartReturns = [] { std::this_thread::sleep_for(600ms); };
  ProcessOptions options;
  options.stderrTarget = StreamTarget::stdoutPipe;
  const auto result = runSession(
      script, 16000, [](auto&, auto&) { std::this_thread::sleep_for(400ms); }, options);
  EXPECT_TRUE(result.bodyReturned());
  const std::size_t ready = result.out.find("ready\n");
  ASSERT_NE(ready, std::string::npos);
  EXPECT_EQ(
      std::count(result.out.begin(), result.out.begin() + static_cast<std::ptrdiff_t>(ready), '\0'),
      0)
      << "zero bytes before ready";
  // The filler does run once the capture does.
  EXPECT_GE(
      std::count(result.out.begin() + static_cast<std::ptrdiff_t>(ready), result.out.end(), '\0'),
      800 * 4);
}

TEST(CaptureSessionTest, DeliveredAudioReachesStandardOutputMixedToMono) {
  const auto result = runSession(CaptureScript{}, 16000, [](auto& service, auto&) {
    service.deliver({0.25f, 0.75f, -1.0f, 0.0f}, 2);
    std::this_thread::sleep_for(100ms);
  });
  EXPECT_TRUE(result.bodyReturned());
  EXPECT_EQ(samplesOf(result.out.substr(0, 8)), (std::vector<float>{0.5f, -0.5f}));
}

// Every whole rate from 1 to 384000 Hz goes to the service, which delivers at a rate of its own
// if it must; any other ends the run with one line, before the service is asked.
TEST(CaptureSessionTest, ARateOutOfRangeEndsTheRunBeforeTheServiceIsAsked) {
  for (const std::int64_t rate :
       {std::int64_t{0}, std::int64_t{-16000}, std::int64_t{384001},
        std::numeric_limits<std::int64_t>::max(), std::numeric_limits<std::int64_t>::min()}) {
    const auto result = runSession(CaptureScript{}, rate);
    EXPECT_EQ(result.status, ExitStatus::exitedWith(1)) << rate;
    EXPECT_EQ(result.err, "error: cannot capture at " + std::to_string(rate) +
                              " Hz: the rate must be from 1 to 384000 Hz\n");
    EXPECT_EQ(result.out, "") << rate;
  }
  for (const std::int64_t rate : {std::int64_t{1}, std::int64_t{11025}, std::int64_t{384000}}) {
    const auto served = runSession(CaptureScript{}, rate);
    EXPECT_EQ(linesOf(served.err).front(), startCall(rate)) << rate;
    EXPECT_EQ(sampleRateRefusal(rate), std::nullopt) << rate;
  }
}

// Audio the service delivers at a rate of its own comes out at the requested one.
TEST(CaptureSessionTest, AudioDeliveredAtAnotherRateIsResampledToTheRequestedOne) {
  const auto result = runSession(CaptureScript{}, 16000, [](auto& service, auto&) {
    // 0.25 s of a constant at 48000 Hz, then nothing: the silence that follows brings out what
    // the resampler held back.
    service.deliver(std::vector<float>(12000, 0.5f), 1, 48000);
    std::this_thread::sleep_for(400ms);
  });
  EXPECT_TRUE(result.bodyReturned());
  const std::vector<float> samples = samplesOf(result.out);
  const auto loud = [](float s) { return std::abs(s) > 0.25f; };
  const auto first = std::find_if(samples.begin(), samples.end(), loud);
  const auto last = std::find_if(samples.rbegin(), samples.rend(), loud).base();
  ASSERT_NE(first, samples.end());
  // A quarter of a second at 16000 Hz, at the level played.
  EXPECT_NEAR(static_cast<double>(last - first), 4000, 20);
  EXPECT_NEAR(*(first + 2000), 0.5f, 1e-3);
}

TEST(CaptureSessionTest, AFailedStartEndsWithItsMessageAndNothingElse) {
  CaptureScript script;
  script.startFailure = "no output device found";
  const auto result = runSession(script);
  EXPECT_EQ(result.status, ExitStatus::exitedWith(1));
  EXPECT_EQ(linesOf(result.err), (std::vector<std::string>{startCall(), "start returns",
                                                           "error: no output device found"}));
  EXPECT_EQ(result.out, "");
}

// The status lines alone: "ready" and the error lines, in the order written.
std::vector<std::string> statusLinesOf(const std::string& transcript) {
  std::vector<std::string> lines;
  for (const std::string& line : linesOf(transcript)) {
    if (line == "ready" || line.starts_with("error: ")) {
      lines.push_back(line);
    }
  }
  return lines;
}

// The service may report a stop at any moment around the start, on a thread of its own: the
// process still ends with one outcome, status 1. A stop before "ready" is the start's failure,
// with the stop's description; a failed start keeps its own message whatever stops after it;
// after "ready", one "capture stopped" line. Where the stop races the session's "ready", either
// order is right, but never a line after the error line.
TEST(CaptureSessionTest, AStopOnAnotherThreadAroundTheStartEndsWithOneOutcome) {
  using Lines = std::vector<std::string>;
  struct Case {
    const char* name;
    std::function<void(CaptureScript&)> change;
    AfterSession after;
    std::vector<Lines> outcomes;  // any one of them
  };
  const std::vector<Case> cases = {
      {"stop while the start is under way",
       [](auto& s) { s.stopDuringStart = "the connection went"; },
       {},
       {{"error: the connection went"}}},
      {"stop while a start that fails is under way",
       [](auto& s) {
         s.stopDuringStart = "the connection went";
         s.startFailure = "the service broke";
       },
       {},
       {{"error: the service broke"}}},
      {"start fails, then the stream stops",
       [](auto& s) {
         s.startFailure = "the service broke";
         s.stopAfterStart = "the connection went";
       },
       {},
       {{"error: the service broke"}}},
      {"start succeeds and the stream stops at once",
       [](auto& s) { s.stopAfterStart = "the connection went"; },
       [](auto&, auto&) { std::this_thread::sleep_for(10s); },
       {{"error: the connection went"}, {"ready", "error: capture stopped: the connection went"}}},
      {"stop after ready",
       [](auto&) {},
       [](ScriptedCaptureService& service, auto&) {
         service.reportStop("the connection went");
         std::this_thread::sleep_for(10s);
       },
       {{"ready", "error: capture stopped: the connection went"}}},
  };
  for (const Case& c : cases) {
    CaptureScript script;
    c.change(script);
    const auto result = runSession(script, 16000, c.after);
    EXPECT_EQ(result.status, ExitStatus::exitedWith(1)) << c.name << ": " << result.err;
    const Lines lines = statusLinesOf(result.err);
    EXPECT_NE(std::ranges::find(c.outcomes, lines), c.outcomes.end())
        << c.name << ": " << result.err;
    EXPECT_EQ(result.err.back(), '\n') << c.name;
  }
}

}  // namespace
}  // namespace sysaudio::test
