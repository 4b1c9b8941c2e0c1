// Declarations for the macOS backend's compile check on Linux only; never used in a real build.
// The Objective-C root class and the runtime's basic types, as the macOS SDK declares them
// (objc/objc.h, objc/NSObject.h), limited to what the backend uses.
#pragma once

#include <stdbool.h>

// As objc/objc.h decides it: the compiler says which BOOL the target has (signed char on x86_64
// macOS, bool on arm64 macOS), and a macOS target without that word has signed char.
#if defined(__OBJC_BOOL_IS_BOOL)
#if __OBJC_BOOL_IS_BOOL
#define OBJC_BOOL_IS_BOOL 1
#else
#define OBJC_BOOL_IS_BOOL 0
#endif
#else
#define OBJC_BOOL_IS_BOOL 0
#endif

#if OBJC_BOOL_IS_BOOL
typedef bool BOOL;
#else
#define OBJC_BOOL_IS_CHAR 1
typedef signed char BOOL;
#endif

#if __has_feature(objc_bool)
#define YES __objc_yes
#define NO __objc_no
#else
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#endif

#ifndef nil
#define nil nullptr
#endif

@protocol NSObject
- (BOOL)isEqual:(id)object;
@end

__attribute__((objc_root_class))
@interface NSObject<NSObject> {
  Class isa;
}
+ (instancetype)alloc;
+ (instancetype)new;
- (instancetype)init;
@end
