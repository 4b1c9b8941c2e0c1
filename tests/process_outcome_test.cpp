#include "process_outcome.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "process_runner.h"
#include "sample_output.h"

namespace sysaudio::test {
namespace {

// A stop is the start's failure until "ready" is out, with the stop's own description; after it,
// the capture stopped. Either way one error line, status 1, and nothing after the line.
TEST(ProcessOutcomeTest, AStopSaysWhichSideOfReadyItCameOn) {
  struct Case {
    const char* name;
    void (*body)();
    std::string err;
  };
  const std::vector<Case> cases = {
      {"stop after ready",
       [] {
         reportReady();
         reportStop("gone");
       },
       "ready\nerror: capture stopped: gone\n"},
      {"stop before ready: the start fails when it would be ready",
       [] {
         reportStop("gone");
         reportReady();
       },
       "error: gone\n"},
      {"two stops before ready: the first counts",
       [] {
         reportStop("first");
         reportStop("second");
         reportReady();
       },
       "error: first\n"},
      {"stop before a failed start: the start's failure counts",
       [] {
         reportStop("gone");
         fail("did not start");
       },
       "error: did not start\n"},
      {"stop from another thread after ready",
       [] {
         reportReady();
         std::thread([] { reportStop("gone"); }).join();
       },
       "ready\nerror: capture stopped: gone\n"},
  };
  for (const Case& c : cases) {
    const auto result = runInChild(c.body);
    EXPECT_EQ(result.status, ExitStatus::exitedWith(1)) << c.name;
    EXPECT_EQ(result.err, c.err) << c.name;
  }
}

// Standard output's reader gone at the moment an error is reported: the two ends meet, and
// exactly one of them happens, whole: the error line with status 1, or nothing with status 0.
TEST(ProcessOutcomeTest, AnErrorAndAGoneReaderAtOnceEndTheProcessOneWay) {
  ProcessOptions goneReader;
  goneReader.stdoutTarget = StreamTarget::unwritable;
  int errorEnds = 0;
  int readerEnds = 0;
  for (int run = 0; run < 100; ++run) {
    const auto result = runInChild(
        [] {
          setUpSampleOutput();
          std::atomic<bool> go{false};
          std::thread writer([&go] {
            while (!go.load()) {
            }
            const float sample = 1.0f;
            writeSamples({&sample, 1});
          });
          go.store(true);
          fail("boom");
        },
        goneReader);
    ASSERT_TRUE(result.status.exited()) << "run " << run << ": " << result.status;
    if (result.status.code() == 1) {
      EXPECT_EQ(result.err, "error: boom\n") << "run " << run;
      ++errorEnds;
    } else {
      EXPECT_EQ(result.status, ExitStatus::exitedWith(0)) << "run " << run;
      EXPECT_EQ(result.err, "") << "run " << run;
      ++readerEnds;
    }
  }
  EXPECT_EQ(errorEnds + readerEnds, 100);
}

// exit takes a while (it flushes the samples) and the other threads run on meanwhile: whatever
// they report then, nothing follows the first error line. Shown by what runs during the exit.
TEST(ProcessOutcomeTest, NothingFollowsAnErrorLine) {
  struct Case {
    const char* name;
    void (*duringTheExit)();
  };
  const std::vector<Case> cases = {
      {"ready", [] { reportReady(); }},
      {"a second error on another thread",
       [] {
         std::thread([] { fail("second"); }).detach();
         std::this_thread::sleep_for(std::chrono::milliseconds(300));
       }},
  };
  for (const Case& c : cases) {
    const auto result = runInChild([&c] {
      std::atexit(c.duringTheExit);
      fail("first");
    });
    EXPECT_EQ(result.status, ExitStatus::exitedWith(1)) << c.name;
    EXPECT_EQ(result.err, "error: first\n") << c.name;
  }
}

}  // namespace
}  // namespace sysaudio::test
