/*
 * Checks how settings come from the command line: settingsFor puts a program name before the
 * test's arguments and hands them to settingsFromArguments, and each case states the rate and
 * silence chunk expected. Only the first argument after the name counts, and text that
 * parseSampleRate rejects gives the default of 16000 Hz with 800-sample chunks. The expected chunk
 * is the rate divided by 20, never below 1: 999 gives 49, 40 gives 2, and 19 or -20 give 1.
 */
#include "settings.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace sysaudio {
namespace {

struct ArgumentCase {
  std::vector<const char*> arguments;  // after the program name
  std::int64_t sampleRate;
  std::int64_t silenceChunk;
};

// Prepends the program name, since the rate is read from the element after it.
Settings settingsFor(const std::vector<const char*>& arguments) {
  std::vector<const char*> argv{"sysaudio"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  return settingsFromArguments(argv);
}

TEST(SettingsTest, DerivesRateAndSilenceFromTheFirstArgument) {
  const std::vector<ArgumentCase> cases = {
      {{}, 16000, 800},
      {{"48000"}, 48000, 2400},
      {{"999"}, 999, 49},
      {{"+16000"}, 16000, 800},
      {{"016000"}, 16000, 800},
      {{"-0"}, 0, 1},
      {{"0"}, 0, 1},
      {{"19"}, 19, 1},
      {{"20"}, 20, 1},
      {{"1"}, 1, 1},
      {{"39"}, 39, 1},
      {{"40"}, 40, 2},
      {{"-19"}, -19, 1},
      {{"-20"}, -20, 1},
      {{"9223372036854775807"}, 9223372036854775807, 461168601842738790},
      {{"-9223372036854775808"}, INT64_MIN, 1},
      {{"800", "x"}, 800, 40},
      {{"abc", "800"}, 16000, 800},
  };
  for (const ArgumentCase& c : cases) {
    // Labels each failure with the first argument, the one the rate comes from.
    const std::string shown = c.arguments.empty() ? "(none)" : c.arguments.front();
    const Settings settings = settingsFor(c.arguments);
    EXPECT_EQ(settings.sampleRate, c.sampleRate) << shown;
    EXPECT_EQ(settings.silenceChunk, c.silenceChunk) << shown;
    EXPECT_EQ(settings.silenceAfter, 0.2) << shown;
  }
}

TEST(SettingsTest, TextThatIsNotOneDecimalIntegerFallsBackToTheDefault) {
  const std::vector<std::string> rejected = {
      "",
      "+",
      "-",
      " 16000",
      "16000 ",
      "16k",
      "16000.0",
      "1e4",
      "0x3e80",
      "+-1",
      "--1",
      "16_000",
      "1 6",
      "\xEF\xBC\x91",
      "9223372036854775808",
      "-9223372036854775809",
      "99999999999999999999",
  };
  for (const std::string& text : rejected) {
    EXPECT_EQ(parseSampleRate(text), std::nullopt) << '"' << text << '"';
    // The same text as the only argument must leave the default rate and chunk in place.
    const Settings settings = settingsFor({text.c_str()});
    EXPECT_EQ(settings.sampleRate, 16000) << '"' << text << '"';
    EXPECT_EQ(settings.silenceChunk, 800) << '"' << text << '"';
  }
}

// The explicit length of 5 keeps the NUL and the digits after it in the view; stopping at the NUL
// would read 16.
TEST(SettingsTest, TextWithAnEmbeddedNulIsRejected) {
  EXPECT_EQ(parseSampleRate(std::string_view("16\0"
                                             "00",
                                             5)),
            std::nullopt);
}

// Even an empty list, without the program name, must give the default rate.
TEST(SettingsTest, NoProgramNameAtAllGivesTheDefault) {
  EXPECT_EQ(settingsFromArguments({}).sampleRate, 16000);
}

}  // namespace
}  // namespace sysaudio
