// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// ScreenCaptureKit's umbrella header: the framework's headers that the backend needs, each
// limited to what the backend uses, with the availability the SDK gives them.
#pragma once

#import <ScreenCaptureKit/SCError.h>
#import <ScreenCaptureKit/SCShareableContent.h>
#import <ScreenCaptureKit/SCStream.h>
