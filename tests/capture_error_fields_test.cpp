/*
 * Checks the path from a system error's raw fields to the message a failed start reports.
 * captureErrorFromFields makes a CaptureError from the fields, and failForCaptureError turns that
 * error into a CaptureFailure. The system's stream-error domain is passed in as serviceDomain, so
 * the results are compared against the fixed "SCStreamErrorDomain" name, whatever text the system
 * uses. Each test walks a table of cases.
 */
#include "platform/screencapturekit/capture_error_fields.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/screencapturekit/screen_capture_flow.h"

namespace sysaudio::screencapturekit {
namespace {

// What the system calls the service's stream-error domain; the seam must not depend on it.
constexpr const char* systemStreamDomain = "com.example.capture.stream-errors";

// Only an exact match with serviceDomain is renamed. A domain that adds ".x" stays as given, a
// null domain or description becomes empty text, and a null serviceDomain leaves the domain as it
// came.
TEST(CaptureErrorFieldsTest, CopiesTheFieldsAndNamesTheServicesOwnDomainAsTheSessionKnowsIt) {
  struct Case {
    const char* name;
    const char* domain;
    std::int64_t code;
    const char* description;
    const char* serviceDomain;
    CaptureError expected;
  };
  const std::vector<Case> cases = {
      {"the service's own domain",
       systemStreamDomain,
       -3801,
       "declined",
       systemStreamDomain,
       {"SCStreamErrorDomain", -3801, "declined"}},
      {"another domain",
       "NSOSStatusErrorDomain",
       -50,
       "bad parameter",
       systemStreamDomain,
       {"NSOSStatusErrorDomain", -50, "bad parameter"}},
      {"a domain that only starts like the service's",
       "com.example.capture.stream-errors.x",
       -3801,
       "d",
       systemStreamDomain,
       {"com.example.capture.stream-errors.x", -3801, "d"}},
      {"no domain", nullptr, 7, "d", systemStreamDomain, {"", 7, "d"}},
      {"no description", "org.example", 7, nullptr, systemStreamDomain, {"org.example", 7, ""}},
      {"the service's domain unknown",
       systemStreamDomain,
       -3801,
       "d",
       nullptr,
       {systemStreamDomain, -3801, "d"}},
      {"text beyond ASCII kept as it is",
       "org.example",
       1,
       "caf\xC3\xA9 \xE2\x80\x94 x",
       systemStreamDomain,
       {"org.example", 1, "caf\xC3\xA9 \xE2\x80\x94 x"}},
  };
  for (const Case& c : cases) {
    const CaptureError error =
        captureErrorFromFields(c.domain, c.code, c.description, c.serviceDomain);
    // Each field is checked on its own, and the case's name is streamed after it so a failure
    // names the case.
    EXPECT_EQ(error.domain, c.expected.domain) << c.name;
    EXPECT_EQ(error.code, c.expected.code) << c.name;
    EXPECT_EQ(error.localizedDescription, c.expected.localizedDescription) << c.name;
  }
}

// The whole way from the system's fields to the start's failure: a declined capture must reach
// the user as the permission message whatever text the system uses for its domain.
TEST(CaptureErrorFieldsTest, ADeclinedCaptureFromTheServiceFailsWithThePermissionMessage) {
  struct Case {
    const char* domain;
    std::int64_t code;
    std::string message;
  };
  // Only the service's domain with -3801 gives the permission message. Code -3802, or a domain
  // that merely starts with the standard name, falls back to the description passed in.
  const std::vector<Case> cases = {
      {systemStreamDomain, -3801,
       "permission denied \xE2\x80\x94 allow Murvane under Screen & System Audio Recording"},
      {systemStreamDomain, -3802, "the description"},
      {"SCStreamErrorDomain.elsewhere", -3801, "the description"},
  };
  for (const Case& c : cases) {
    // Chains both functions as a failed start would, so the renaming and the message choice are
    // checked together.
    const CaptureFailure failure = failForCaptureError(
        captureErrorFromFields(c.domain, c.code, "the description", systemStreamDomain));
    EXPECT_EQ(failure.message, c.message) << c.domain << " " << c.code;
  }
}

}  // namespace
}  // namespace sysaudio::screencapturekit
