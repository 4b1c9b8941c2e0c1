/*
 * Runs setUpSampleOutput and writeSamples in a child process and checks what reaches its standard
 * output and error. Each sample must arrive as four raw bytes, in order, and each write must reach
 * the reader before the call returns. An output that cannot be written must end the process with
 * status zero and no message, unless the broken-pipe signal keeps its default action.
 */
#include "sample_output.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>

#include "process_runner.h"

namespace sysaudio::test {
namespace {

TEST(SampleOutputTest, WritesFourLittleEndianBytesPerSampleInOrder) {
  const auto result = runInChild([] {
    setUpSampleOutput();
    const float one[] = {1.0f};
    writeSamples(one);
    const float more[] = {-2.5f, 0.0f, 0.25f};
    writeSamples(more);
    // An empty write adds no bytes, so the four samples give exactly 16.
    writeSamples({});
  });
  ASSERT_TRUE(result.bodyReturned());
  // Comparing the first sample's bytes raw pins the byte order, which samplesOf alone would not.
  EXPECT_EQ(result.out.substr(0, 4), std::string("\x00\x00\x80\x3F", 4));
  EXPECT_EQ(result.out.size(), 16u);
  EXPECT_EQ(samplesOf(result.out), (std::vector<float>{1.0f, -2.5f, 0.0f, 0.25f}));
  EXPECT_EQ(result.err, "");
}

TEST(SampleOutputTest, EveryWriteReachesTheReaderBeforeItReturns) {
  ProcessOptions sharedPipe;
  // Standard error goes into the same pipe, so the order of bytes in result.out is the order of
  // the writes.
  sharedPipe.stderrTarget = StreamTarget::stdoutPipe;
  const auto result = runInChild(
      [] {
        setUpSampleOutput();
        const float one[] = {1.0f};
        writeSamples(one);
        // Unbuffered and therefore immediate: it must come after the sample, not before.
        std::fputs("|", stderr);
        writeSamples({});
        std::fputs("|", stderr);
      },
      sharedPipe);
  // The four sample bytes come first, then both bars with nothing between them, so the empty write
  // sent nothing.
  EXPECT_EQ(result.out, std::string("\x00\x00\x80\x3F||", 6));
}

TEST(SampleOutputTest, AStandardOutputThatCannotBeWrittenEndsWithStatusZeroAndNoMessage) {
  struct Case {
    const char* name;
    StreamTarget target;
    BrokenPipe brokenPipe;
  };
  const Case cases[] = {
      {"/dev/full", StreamTarget::unwritable, BrokenPipe::defaultAction},
      {"closed descriptor", StreamTarget::closed, BrokenPipe::defaultAction},
      {"closed pipe, broken-pipe signal ignored", StreamTarget::pipeWithoutReader,
       BrokenPipe::ignored},
  };
  for (const Case& c : cases) {
    ProcessOptions options;
    options.stdoutTarget = c.target;
    options.brokenPipe = c.brokenPipe;
    const auto result = runInChild(
        [] {
          setUpSampleOutput();
          const float samples[] = {1.0f, 2.0f};
          writeSamples(samples);
          // This never shows in result.err, because the failed write ends the process before this
          // line.
          std::fputs("written", stderr);
        },
        options);
    EXPECT_EQ(result.status, ExitStatus::exitedWith(0)) << c.name;
    EXPECT_EQ(result.err, "") << c.name;
  }
}

TEST(SampleOutputTest, AClosedPipeWithTheDefaultDispositionEndsByTheSignal) {
  ProcessOptions options;
  options.stdoutTarget = StreamTarget::pipeWithoutReader;
  const auto result = runInChild(
      [] {
        setUpSampleOutput();
        const float samples[] = {1.0f};
        writeSamples(samples);
      },
      options);
  EXPECT_EQ(result.status, ExitStatus::killedBy(SIGPIPE));
}

}  // namespace
}  // namespace sysaudio::test
