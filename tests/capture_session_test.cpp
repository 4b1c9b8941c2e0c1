#include "capture_session.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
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

TEST(CaptureSessionTest, ARateTheServiceDoesNotServeEndsTheRunBeforeItIsAsked) {
  CaptureScript script;
  script.servedRates = {8000, 192000, {}};
  for (const std::int64_t rate : {std::int64_t{7999}, std::int64_t{0}, std::int64_t{-16000},
                                  std::int64_t{192001}, std::numeric_limits<std::int64_t>::max()}) {
    const auto result = runSession(script, rate);
    EXPECT_EQ(result.status, ExitStatus::exitedWith(1)) << rate;
    EXPECT_EQ(result.err, "error: cannot capture at " + std::to_string(rate) +
                              " Hz: the rate must be from 8000 to 192000 Hz\n");
    EXPECT_EQ(result.out, "") << rate;
  }
  const auto served = runSession(script, 8000);
  EXPECT_EQ(linesOf(served.err).front(), startCall(8000));
}

TEST(CaptureSessionTest, ARefusedRateSaysWhichRatesAreServed) {
  const ServedRates range{8000, 192000, {}};
  const ServedRates list{8000, 48000, {8000, 16000, 24000, 48000}};
  struct Case {
    std::int64_t rate;
    const ServedRates& served;
    std::optional<std::string> refusal;
  };
  const std::vector<Case> cases = {
      {8000, range, std::nullopt},
      {192000, range, std::nullopt},
      {44100, range, std::nullopt},
      {192001, range, "cannot capture at 192001 Hz: the rate must be from 8000 to 192000 Hz"},
      {24000, list, std::nullopt},
      {44100, list, "cannot capture at 44100 Hz: the rate must be 8000, 16000, 24000 or 48000 Hz"},
      {std::numeric_limits<std::int64_t>::min(), list,
       "cannot capture at -9223372036854775808 Hz: the rate must be 8000, 16000, 24000 or 48000 "
       "Hz"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(sampleRateRefusal(c.rate, c.served), c.refusal) << c.rate;
  }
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
