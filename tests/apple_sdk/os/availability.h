// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// The availability annotations (os/availability.h, AvailabilityInternal.h), limited to macOS: an
// API marked API_AVAILABLE(macos(14.0)) used without an @available check, by code built for an
// older deployment target, is an error once availability is checked (a macOS target).
#pragma once

#define __API_AVAILABLE_PLATFORM_macos(x) macos, introduced = x
#define __API_A(x) __attribute__((availability(__API_AVAILABLE_PLATFORM_##x)))
#define __API_AVAILABLE1(x) __API_A(x)
#define __API_AVAILABLE2(x, y) __API_A(x) __API_A(y)
#define __API_AVAILABLE_GET_MACRO(_1, _2, NAME, ...) NAME
#define API_AVAILABLE(...) \
  __API_AVAILABLE_GET_MACRO(__VA_ARGS__, __API_AVAILABLE2, __API_AVAILABLE1, 0)(__VA_ARGS__)
