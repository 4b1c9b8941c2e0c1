// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// ScreenCaptureKit's SCError.h, limited to what the backend uses (macOS 12.3 or later).
#pragma once

#import <Foundation/Foundation.h>

extern NSString* const _Nonnull SCStreamErrorDomain;
