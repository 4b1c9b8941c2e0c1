// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// AppKit, which ScreenCaptureKit's SCStream.h imports on macOS. The backend uses nothing of it,
// so nothing of it is declared; the import is kept so that the headers include each other as
// the SDK's do.
#pragma once

#import <Foundation/Foundation.h>
