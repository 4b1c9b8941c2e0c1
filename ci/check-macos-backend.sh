#!/usr/bin/env bash
# The macOS backend cannot be built here: there is no macOS SDK. This compiles every
# Objective-C++ file of it with clang, with automatic reference counting and blocks,
# -Wall -Wextra -Werror, against tests/apple_sdk/: the declarations, transcribed from Apple's
# reference, of exactly the Apple API that the backend uses. Each file is compiled twice:
#
#   1. for this machine (x86_64 Linux) with the macOS Objective-C runtime, where BOOL is
#      signed char, as on x86_64 Macs;
#   2. for arm64 macOS at the deployment target CMakeLists.txt sets, to a Mach-O object: BOOL is
#      bool, as on Apple silicon, and availability is checked, so that an API newer than the
#      deployment target, used without an @available check, fails the compile
#      (-Wunguarded-availability-new, on by default; clang checks availability only for an Apple
#      target). There is no Apple C and C++ library here, so this compile takes Debian's arm64
#      glibc and libstdc++ headers in their place.
#
# Then it shows that the check can fail: each of the planted mistakes, in a copy of a file, must
# stop one of the two compiles with the expected diagnostic.
#
# What passes here type-checks against those declarations; it is neither linked nor run. The
# system's callbacks are optional protocol methods: a wrong parameter type in one is caught, a
# misspelled name is not (it compiles as a method of its own that the system never calls).
#
# Usage: ci/check-macos-backend.sh
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
platform="$root/src/platform"

"$root/scripts/install-deps.sh" macos-check

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

deployment=$(sed -n 's/^set(CMAKE_OSX_DEPLOYMENT_TARGET \([0-9.]*\) .*/\1/p' "$root/CMakeLists.txt")
if [ -z "$deployment" ]; then
  echo "no macOS deployment target found in CMakeLists.txt" >&2
  exit 1
fi

common=(-x objective-c++ -std=c++20 -fobjc-arc -fblocks -Wall -Wextra -Werror -ffp-contract=off
  -isystem "$root/tests/apple_sdk" -I "$root/src")
linux_pass=(-fobjc-runtime="macosx-$deployment")
# The Linux triple's compiler says _GNU_SOURCE, which libstdc++ needs of glibc, and an Apple one
# does not; an Apple one says __nonnull (a nullability keyword), which glibc uses as a macro.
arm64=/usr/aarch64-linux-gnu/include
macos_pass=(-target "arm64-apple-macos$deployment" -nostdlibinc -nostdinc++
  -isystem "$arm64/c++/12" -isystem "$arm64/c++/12/aarch64-linux-gnu" -isystem "$arm64"
  -D_GNU_SOURCE -U__nonnull)

compile() {  # linux|macos source object
  local pass
  case $1 in
    linux) pass=("${linux_pass[@]}") ;;
    macos) pass=("${macos_pass[@]}") ;;
  esac
  clang++ "${common[@]}" "${pass[@]}" -c "$2" -o "$3"
}

mapfile -t sources < <(find "$platform/screencapturekit" "$platform/macos" -name '*.mm' | sort)
if [ ${#sources[@]} -eq 0 ]; then
  echo "no Objective-C++ files in $platform" >&2
  exit 1
fi
for source in "${sources[@]}"; do
  compile linux "$source" "$work/$(basename "$source").o"
  compile macos "$source" "$work/$(basename "$source").arm64.o"
  echo "compiles for x86_64 Linux and arm64 macOS $deployment: ${source#"$root"/}"
done

# file under src/platform | text in it | what replaces it | a diagnostic that must come
planted=(
  "screencapturekit/screencapturekit_stream.mm|startCaptureWithCompletionHandler:|startCaptureWithHandler:|declares the selector 'startCaptureWithHandler:'"
  "screencapturekit/screencapturekit_stream.mm|sampleHandlerQueue:queue.impl().dispatchQueue|sampleHandlerQueue:queue.impl().label|no viable conversion from 'std::string' (aka 'basic_string<char>') to 'dispatch_queue_t _Nullable'"
  "screencapturekit/screencapturekit_stream.mm|^(NSError* _Nullable failure)|^(SCStream* _Nullable failure)|with an rvalue of type 'void (^)(SCStream * _Nullable __strong)'"
  "screencapturekit/screencapturekit_stream.mm|didOutputSampleBuffer:(CMSampleBufferRef)|didOutputSampleBuffer:(CMBlockBufferRef)|conflicting parameter types in implementation of 'stream:didOutputSampleBuffer:ofType:'"
  "screencapturekit/screencapturekit_stream.mm|delegate:delegateBridge_]|delegate:stream_]|sending 'SCStream *' to parameter of type 'id<SCStreamDelegate> _Nullable' [-Werror,-Wincompatible-pointer-types]"
  "screencapturekit/screencapturekit_system.mm|configuration.capturesAudio =|configuration.captureAudio =|property 'captureAudio' not found"
  "screencapturekit/screencapturekit_system.mm|initWithDisplay:content.displays[chosen.display]|initWithDisplay:content.applications[chosen.display]|cannot initialize a parameter of type 'SCDisplay * _Nonnull' with an rvalue of type 'SCRunningApplication *'"
  "screencapturekit/core_media_sample_buffer.mm|size_t listSize = 0;|int listSize = 0;|no known conversion from 'int *' to 'size_t * _Nullable'"
  "macos/dispatch.mm|impl_.get(), nullptr);|(void*)impl_->dispatchQueue, nullptr);|requires a bridged cast"
  # The system makes displays, applications, shareable content and streams; their init and new
  # are unavailable.
  "screencapturekit/screencapturekit_system.mm|initWithDisplay:content.displays[chosen.display]|initWithDisplay:[[SCDisplay alloc] init]|'init' is unavailable"
  "screencapturekit/screencapturekit_system.mm|[excluded addObject:content.applications[place]];|[excluded addObject:[SCRunningApplication new]];|'new' is unavailable"
  "screencapturekit/screencapturekit_system.mm|SCShareableContent* content = nil;|SCShareableContent* content = [[SCShareableContent alloc] init];|'init' is unavailable"
  # APIs newer than the deployment target, unguarded: only the arm64 macOS compile sees these.
  "screencapturekit/screencapturekit_system.mm|configuration.capturesAudio = *settings.capturesAudio;|configuration.captureMicrophone = *settings.capturesAudio;|'setCaptureMicrophone:' is only available on macOS 15.0 or newer"
  "screencapturekit/screencapturekit_system.mm|completionHandler:arrived];|completionHandler:arrived];\n    [SCShareableContent getCurrentProcessShareableContentWithCompletionHandler:arrived];|'getCurrentProcessShareableContentWithCompletionHandler:' is only available on macOS 14.4 or newer"
  # ~ for ! on a BOOL is always true: signed char hides it, only arm64's bool shows it.
  "screencapturekit/screencapturekit_stream.mm|if (![stream_ addStreamOutput:bridge|if (~[stream_ addStreamOutput:bridge|bitwise negation of a boolean expression always evaluates to 'true'"
  # The process table.
  "screencapturekit/process_table.mm|&entry, &length, nullptr, 0)|&entry, length, nullptr, 0)|no known conversion from 'size_t' (aka 'unsigned long') to 'size_t *'"
  "screencapturekit/process_table.mm|&entry, &length, nullptr, 0)|entry, &length, nullptr, 0)|no known conversion from 'struct kinfo_proc' to 'void *'"
  # The format of a sample buffer's audio.
  "screencapturekit/sample_buffer_format.mm|CMAudioFormatDescriptionGetStreamBasicDescription(format)|CMAudioFormatDescriptionGetStreamBasicDescription(sampleBuffer)|cannot convert argument of incomplete type 'CMSampleBufferRef' (aka 'opaqueCMSampleBuffer *') to 'CMAudioFormatDescriptionRef _Nonnull'"
  # A missing format check: the system's bytes become floats only through the flow's decision on
  # the buffer's stream description, so a sample buffer that hands them on as floats, or that
  # makes up a format to convert them by, does not compile.
  "screencapturekit/core_media_sample_buffer.mm|static_cast<const std::byte*>(buffer.mData)|static_cast<const float*>(buffer.mData)|cannot initialize a member subobject of type 'const std::byte *' with an rvalue of type 'const float *'"
  "screencapturekit/core_media_sample_buffer.mm|  body(entries);|  const SampleLayout floats{SampleEncoding::float32, false, true, 1, 48000};\n  (void)convertToFloat(ReadableFormat(floats), {}, {});\n  body(entries);|calling a private constructor of class 'sysaudio::screencapturekit::ReadableFormat'"
)
for entry in "${planted[@]}"; do
  IFS='|' read -r file original mistake expected <<<"$entry"
  copy="$work/planted-$(basename "$file")"
  "$root/ci/replace_once.py" "$platform/$file" "$copy" "$original" "$mistake"
  caught_by=""
  for pass in linux macos; do
    if ! output=$(compile "$pass" "$copy" "$work/planted.o" 2>&1); then
      caught_by=$pass
      break
    fi
  done
  if [ -z "$caught_by" ]; then
    echo "the check missed a planted mistake in $file: $original -> $mistake" >&2
    exit 1
  fi
  if ! grep -qF -- "$expected" <<<"$output"; then
    echo "a planted mistake in $file failed, but not with \"$expected\":" >&2
    echo "$output" >&2
    exit 1
  fi
  case $caught_by in
    linux) where="x86_64 Linux" ;;
    macos) where="arm64 macOS $deployment only" ;;
  esac
  echo "catches ($where): $file: $original -> $mistake"
done
echo "${#planted[@]} planted mistakes caught"
