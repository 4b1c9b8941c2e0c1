#!/usr/bin/env bash
# Builds the Debian packages exactly as the README says (its block marked for this script, run as
# it stands from the repository's root, into build-release/), checks them with lintian, and
# installs them with apt into a brand-new Debian 12 root, so that their Depends are resolved from
# Debian as on a user's machine. There it runs `sysaudio --version`, then a capture through the
# Python client inside a private audio session while a tone plays, and checks that the tone
# arrives at its level. Then, with Debian's nodejs and npm in that root, it packs the Node.js
# client (npm pack), puts the tarball beside the packages, installs it with npm and loads it with
# require and import. Needs root (for the new root) and Debian's package archive. Installs the
# Debian packages it needs on this machine when they are missing.
#
# Usage: ci/package-check.sh
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build_dir="$root/build-release"
# The line that marks the README's package build.
build_marker='<!-- ci/package-check.sh builds the packages with this block, '
build_marker+='as it stands -->'
readonly build_marker
rate=16000
capture_seconds=8
tone_seconds=3
tone_frequency=1000
tone_amplitude=0.5

say() { printf '\n== package-check: %s\n' "$*"; }
die() {
  printf 'package-check: error: %s\n' "$*" >&2
  exit 1
}

# The lines of the README's fenced block that follows the line MARKER.
readme_block() {
  awk -v marker="$1" '
    $0 == marker { state = 1; next }
    state == 1 && /^```/ { state = 2; next }
    state == 2 && /^```$/ { exit }
    state == 2 { print }' "$root/README.md"
}

"$root/scripts/install-deps.sh" package

say "building the packages as the README says"
build_commands=$(readme_block "$build_marker")
[ -n "$build_commands" ] || die "README.md has no block after the line $build_marker"
printf '%s\n' "$build_commands"
rm -f "$build_dir"/*.deb "$build_dir"/sysaudio-client-*.tgz
mkdir -p "$build_dir"
build_log="$build_dir/package-build.log"
if ! (cd "$root" && bash -e -c "$build_commands") >"$build_log" 2>&1; then
  tail -n 40 "$build_log" >&2
  die "the README's package build failed; see $build_log"
fi
version=$("$build_dir/sysaudio" --version)
version=${version#sysaudio }
deb="$build_dir/sysaudio_${version}_$(dpkg --print-architecture).deb"
python_deb="$build_dir/python3-sysaudio_${version}_all.deb"
for package in "$deb" "$python_deb"; do
  [ -f "$package" ] || die "cpack made no $package: $(ls "$build_dir"/*.deb 2>&1)"
  dpkg-deb --field "$package"
  dpkg-deb --contents "$package" | awk '{print $1, $6}'
done
# Debian's flags reached the compiler: the fortified variants of the C library's functions.
symbols=$(nm -D "$build_dir/sysaudio")
grep -q '_chk@' <<<"$symbols" ||
  die "sysaudio calls no fortified function: built without Debian's flags?"
depends=$(dpkg-deb --field "$deb" Depends)
# The libraries come from dpkg-shlibdeps, the server and session manager from the build's list.
for wanted in libc6 libpipewire-0.3-0 libsoxr0 pipewire wireplumber; do
  tr ',|' '\n' <<<"$depends" | awk '{print $1}' | grep -qx "$wanted" ||
    die "Depends lacks $wanted: $depends"
done
python_depends=$(dpkg-deb --field "$python_deb" Depends)
[ "$python_depends" = "python3, sysaudio (= $version)" ] ||
  die "python3-sysaudio's Depends is '$python_depends'"

say "lintian"
# Errors fail the check; warnings, informational and pedantic tags are shown.
lintian_status=0
lintian_report=$(lintian --display-info --pedantic --fail-on error "$deb" "$python_deb" 2>&1) ||
  lintian_status=$?
grep -v '^running with root privileges is not recommended!$' <<<"$lintian_report" || true
[ "$lintian_status" -eq 0 ] || die "lintian reports errors"

say "a brand-new Debian 12 root"
# shellcheck source=fresh-root.sh
source "$root/ci/fresh-root.sh"
fresh_root_require
new_root=$(mktemp -d /var/tmp/sysaudio-package-check.XXXXXX)
fresh_root_make "$new_root"

say "installing the packages with apt, without Recommends"
cp "$deb" "$python_deb" "$new_root/root/"
fresh_root_run "$new_root" "set -eo pipefail
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -q >/dev/null
  apt-get install -y -q --no-install-recommends ./${deb##*/} ./${python_deb##*/} | tail -n 3
  test -f /usr/share/man/man1/sysaudio.1.gz
  test -f /usr/share/doc/sysaudio/copyright
  test -f /usr/share/doc/python3-sysaudio/copyright
  command -v pipewire wireplumber pw-play
  cd / && python3 -c 'import sysaudio_client; print(sysaudio_client.__file__)'"

say "sysaudio --version in the new root"
installed_version=$(fresh_root_run "$new_root" "sysaudio --version")
echo "$installed_version"
[ "$installed_version" = "sysaudio $version" ] || die "expected 'sysaudio $version'"

say "a capture through the Python client in a private audio session there"
# The session script's own needs (a bus, pactl, pipewire-pulse) are the test's, not the
# packages': the run set of the one package list.
# shellcheck source=scripts/packages.sh
session_packages=$(source "$root/scripts/packages.sh" && sysaudio_packages run | tr '\n' ' ')
fresh_root_run "$new_root" "set -o pipefail; DEBIAN_FRONTEND=noninteractive apt-get install -y -q \
  --no-install-recommends $session_packages | tail -n 1"
cp "$root/scripts/audio-session.sh" "$root/scripts/packages.sh" "$new_root/root/"
python3 - "$new_root/root/tone.wav" "$tone_frequency" "$tone_amplitude" "$tone_seconds" <<'EOF'
import math, struct, sys, wave
path, frequency, amplitude, seconds = sys.argv[1], float(sys.argv[2]), float(sys.argv[3]), float(sys.argv[4])
rate = 48000
frames = b"".join(
    struct.pack("<hh", *(2 * [round(32767 * amplitude * math.sin(2 * math.pi * frequency * n / rate))]))
    for n in range(int(seconds * rate)))
with wave.open(path, "wb") as file:
    file.setnchannels(2)
    file.setsampwidth(2)
    file.setframerate(rate)
    file.writeframes(frames)
EOF
# Runs inside the session: the installed client starts the installed sysaudio (found on PATH),
# reads capture_seconds of samples while the tone plays, and stops it.
cat >"$new_root/root/capture.py" <<EOF
import subprocess
import sysaudio_client

rate, seconds = $rate, $capture_seconds
samples = bytearray()
with sysaudio_client.start(rate, ready_timeout=60) as capture:
    # sysaudio leaves out its parent's process tree, which this program is: the player is
    # started by a process that is gone before it plays, so it is no descendant of this one.
    subprocess.run(["setsid", "-f", "pw-play", "tone.wav"], check=True)
    for chunk in capture:
        samples += chunk.tobytes()
        if len(samples) >= rate * seconds * 4:
            break
with open("capture.f32", "wb") as file:
    file.write(samples[:rate * seconds * 4])
print(f"ending {capture.ending.name}, status {capture.returncode}")
assert capture.ending is sysaudio_client.Ending.STOPPED, capture.ending
EOF
fresh_root_run "$new_root" "timeout 300 ./audio-session.sh run -- python3 capture.py" ||
  die "the capture through the Python client failed"

python3 - "$new_root/root/capture.f32" "$rate" "$tone_frequency" "$tone_amplitude" \
  "$tone_seconds" "$capture_seconds" <<'EOF'
import array, math, sys
path, rate, frequency = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
amplitude, tone_seconds, capture_seconds = (float(value) for value in sys.argv[4:7])
samples = array.array("f")
with open(path, "rb") as file:
    samples.frombytes(file.read())
if len(samples) != rate * capture_seconds:
    sys.exit(f"captured {len(samples)} samples, expected {rate * capture_seconds}")
loud = [index for index, value in enumerate(samples) if abs(value) > amplitude / 10]
if not loud:
    sys.exit("the tone did not arrive: the capture is silent")
sounding = (loud[-1] - loud[0] + 1) / rate
# The tone's amplitude at its frequency over the middle of where it sounds.
middle = samples[loud[0] + rate // 10 : loud[-1] - rate // 10]
phase = 2 * math.pi * frequency / rate
real = sum(value * math.cos(phase * n) for n, value in enumerate(middle))
imaginary = sum(value * math.sin(phase * n) for n, value in enumerate(middle))
measured = 2 * math.hypot(real, imaginary) / max(len(middle), 1)
print(f"tone: {sounding:.2f} s of sound (played {tone_seconds:.2f} s), "
      f"amplitude {measured:.4f} at {frequency:.0f} Hz (played {amplitude:.4f})")
if abs(sounding - tone_seconds) > 0.25 * tone_seconds:
    sys.exit("the tone's length is wrong")
if abs(measured - amplitude) > 0.02 * amplitude:
    sys.exit("the tone's level is wrong")
EOF

say "the Node.js client: packed with npm, installed from the tarball, loaded both ways"
mkdir -p "$new_root/root/node-client"
cp "$root/clients/node/package.json" "$root/clients/node/index.js" "$root/clients/node/index.mjs" \
  "$root/clients/node/index.d.ts" "$new_root/root/node-client/"
fresh_root_run "$new_root" "set -eo pipefail
  DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends nodejs npm |
    tail -n 1
  cd node-client && npm pack --silent"
tarball=$(cd "$new_root/root/node-client" && ls sysaudio-client-*.tgz)
[ "$tarball" = "sysaudio-client-$version.tgz" ] || die "npm pack made '$tarball'"
tar -tzf "$new_root/root/node-client/$tarball"
cp "$new_root/root/node-client/$tarball" "$build_dir/"
fresh_root_run "$new_root" "set -eo pipefail
  mkdir parent && cd parent
  npm install --no-audit --no-fund --silent ../node-client/$tarball
  node -e \"
    const sysaudio = require('sysaudio-client');
    if (typeof sysaudio.start !== 'function') throw new Error('require gave no start()');\"
  node --input-type=module -e \"
    import sysaudio, { start, CaptureError } from 'sysaudio-client';
    if (start !== sysaudio.start || CaptureError !== sysaudio.CaptureError) {
      throw new Error('import and require give different objects');
    }\"
  echo 'require and import: the same client'"

say "passed: ${deb##*/}, ${python_deb##*/} and $tarball in $build_dir"
