#!/bin/sh
# Installs Velmora on an Android device from this PC, in one command: finds adb and the device,
# gets root (adbd as root, or the device's su), picks the installer binary for the device's
# architecture, checks it against SHA256SUMS, pushes it to /data/local/tmp/velmora-installer,
# copies it as root into /data/local/.velmora-installer-bin/ (root's only, made afresh), checks
# that copy's SHA-256, runs that copy as root showing its output as it comes, and exits with its
# exit status. When the installer fails, its log is fetched from the device into the current
# directory.
#
# Usage: ./adb-install.sh [-s SERIAL]
#   -s SERIAL  the device to install on (default: $ANDROID_SERIAL, else the only one connected)
#
# Run the copy in a release directory (dist/), beside velmora-installer-arm64,
# velmora-installer-x86_64 and SHA256SUMS; in the source tree, tools/adb-install.sh uses dist/
# of that tree. The PC needs adb and a sha256sum (or shasum, or openssl); the device, USB
# debugging enabled and root through `adb root` or a working `su`.
# Exit status: the installer's; 1 when it could not be run; 2 for a bad argument.
set -u

me='adb-install.sh'
remote=/data/local/tmp/velmora-installer
# What runs as root: a copy in a directory only root can write (/data/local is root's, 0751). The
# pushed file stays in /data/local/tmp, which belongs to the shell user: any of its processes can
# replace it at any moment, so it is only ever read, never run.
bindir=/data/local/.velmora-installer-bin
bin=$bindir/velmora-installer
remote_log=/data/local/tmp/velmora-installer.log
tab=$(printf '\t')

say() {  # say LINE...: the first line with our name, the others (each may hold several) indented
  printf '%s: %s\n' "$me" "$1" >&2
  shift
  [ $# -eq 0 ] || printf '%s\n' "$@" | sed 's/^/  /' >&2
}
die() {
  say "$@"
  exit 1
}
usage() {
  cat <<'EOF'
Usage: ./adb-install.sh [-s SERIAL]
  -s SERIAL  the device to install on (default: $ANDROID_SERIAL, else the only one connected)
EOF
}

serial=${ANDROID_SERIAL:-}
while [ $# -gt 0 ]; do
  case $1 in
    -s)
      if [ $# -lt 2 ] || [ -z "$2" ]; then say "-s needs a device serial"; usage >&2; exit 2; fi
      serial=$2
      shift
      ;;
    -h | --help) usage; exit 0 ;;
    *) say "unexpected argument '$1'"; usage >&2; exit 2 ;;
  esac
  shift
done

# --- The release files --------------------------------------------------------------------------
here=$(cd "$(dirname "$0")" && pwd) || exit 1
if [ -f "$here/SHA256SUMS" ]; then
  dist=$here
elif [ -f "$here/../dist/SHA256SUMS" ]; then
  dist=$(cd "$here/../dist" && pwd) || exit 1
else
  die "no SHA256SUMS beside this script: run the adb-install.sh of a release directory" \
    "(dist/, made by scripts/build-release.sh), where the installer binaries are."
fi

# sha256_of FILE: its SHA-256 in hex, with whichever tool this PC has.
if command -v sha256sum >/dev/null 2>&1; then
  sha256_of() { sha256sum "$1" | cut -d' ' -f1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256_of() { shasum -a 256 "$1" | cut -d' ' -f1; }
elif command -v openssl >/dev/null 2>&1; then
  sha256_of() { openssl dgst -sha256 -r "$1" | cut -d' ' -f1; }
else
  die "no sha256sum, shasum or openssl on this PC to check the installer binary with"
fi

# --- adb and the device ---------------------------------------------------------------------------
adb=""
if command -v adb >/dev/null 2>&1; then
  adb=adb
else
  for sdk in "${ANDROID_HOME:-}" "${ANDROID_SDK_ROOT:-}"; do
    if [ -n "$sdk" ] && [ -x "$sdk/platform-tools/adb" ]; then adb=$sdk/platform-tools/adb; break; fi
  done
fi
[ -n "$adb" ] || die "adb not found. Install it, then run this again:" \
  "Debian, Ubuntu: sudo apt install adb" \
  "other systems: Android's SDK Platform-Tools (https://developer.android.com/tools/releases/platform-tools);" \
  "put its platform-tools directory on PATH"

# Every adb call but the installer's own run gets no standard input: adb would forward ours to the
# device and use up answers meant for the installer's questions.
listing=$("$adb" devices </dev/null 2>&1) || die "adb devices failed:" "$listing"
# Device lines are "SERIAL<tab>STATE"; the header and the server's notices have no tab.
devices=$(printf '%s\n' "$listing" | tr -d '\r' | grep "$tab") || devices=""

state_help() {  # state_help SERIAL STATE: why a device in STATE cannot be used, and exit 1
  case $2 in
    device) return 0 ;;
    unauthorized*)
      die "$1 has not authorised this PC: unlock its screen and accept \"Allow USB debugging?\"" \
        "(tick \"Always allow from this computer\"), then run this again." ;;
    offline*)
      die "$1 is offline: adb cannot talk to it. Unplug and replug it (or run \"adb reconnect\")," \
        "make sure it is awake with USB debugging on, then run this again." ;;
    "no permissions"*)
      die "no permission to use $1 from this PC's user: the PC's udev rules do not grant it." \
        "On Debian or Ubuntu install android-sdk-platform-tools-common (udev rules for Android" \
        "devices) and join the plugdev group, then replug the device, run \"adb kill-server\"" \
        "and run this again." ;;
    authorizing* | connecting*)
      die "$1 is not ready yet ($2): wait a moment, then run this again." ;;
    *)
      die "$1 is in \"$2\" state, not running Android with USB debugging: boot it normally," \
        "then run this again." ;;
  esac
}
# The connected devices, one "SERIAL (STATE)" a line.
device_list() { printf '%s\n' "$devices" | awk -F "$tab" '{ printf "%s (%s)\n", $1, $2 }'; }

if [ -n "$serial" ]; then
  line=$(printf '%s\n' "$devices" | awk -F "$tab" -v s="$serial" '$1 == s { print; exit }')
  if [ -z "$line" ]; then
    [ -z "$devices" ] || die "device $serial is not connected. Connected devices:" "$(device_list)"
    die "device $serial is not connected, and no device is."
  fi
else
  count=$(printf '%s\n' "$devices" | grep -c .)
  if [ "$count" -eq 0 ]; then
    die "no device found. Connect it by USB with USB debugging enabled (Settings > Developer" \
      "options), or \"adb connect HOST:PORT\" for one on the network, then run this again."
  elif [ "$count" -gt 1 ]; then
    die "$count devices are connected; choose one with -s SERIAL (or ANDROID_SERIAL):" \
      "$(device_list)"
  fi
  line=$devices
fi
serial=${line%%"$tab"*}
state_help "$serial" "${line#*"$tab"}"

# on_device COMMAND: runs the command line on the device (its output with CRs removed, for the
# pseudo-terminal of older adb), without our standard input.
on_device() { "$adb" -s "$serial" shell "$1" </dev/null 2>/dev/null | tr -d '\r'; }

# --- Architecture and binary ----------------------------------------------------------------------
machine=$(on_device "uname -m")
case $machine in
  aarch64 | arm64) arch=arm64 ;;
  x86_64 | amd64) arch=x86_64 ;;
  "") die "could not ask $serial for its architecture (adb shell uname -m gave nothing)" ;;
  *)
    die "$serial is a \"$machine\" device, which the installer does not support: it runs on" \
      "64-bit Android only, arm64 (aarch64) or x86_64; armv7l, armv8l and i686 are 32-bit systems." ;;
esac
file=velmora-installer-$arch
[ -f "$dist/$file" ] || die "$dist has no $file for this $machine device"
want=$(awk -v f="$file" '{ n = $2; sub(/^\*/, "", n) } n == f { print $1; exit }' "$dist/SHA256SUMS")
[ -n "$want" ] || die "$dist/SHA256SUMS does not list $file, so it cannot be checked"
got=$(sha256_of "$dist/$file")
[ "$got" = "$want" ] || die "$dist/$file does not match SHA256SUMS: it is damaged or was changed." \
  "Download the release again (sha256sum -c SHA256SUMS checks every file)."

# --- Root -------------------------------------------------------------------------------------------
root_via=""
if [ "$(on_device "id -u")" = 0 ]; then
  root_via=adbd
else
  say "adbd on $serial is not root: asking it to restart as root (adb root)"
  answer=$("$adb" -s "$serial" root </dev/null 2>&1)
  rc=$?
  case $answer in
    *"cannot run as root"* | *"not allowed"*) rc=1 ;;
  esac
  if [ "$rc" -eq 0 ]; then
    # adbd restarts, the device goes away for a moment; give it at most 30 s to come back.
    deadline=$(($(date +%s) + 30))
    while :; do
      state=$("$adb" -s "$serial" get-state </dev/null 2>/dev/null | tr -d '\r')
      if [ "$state" = device ] && [ "$(on_device "id -u")" = 0 ]; then root_via=adbd; break; fi
      [ "$(date +%s)" -lt "$deadline" ] || break
      sleep 1
    done
  fi
  if [ -z "$root_via" ]; then
    say "adbd cannot be root on $serial; trying its su (if the device asks whether to grant" \
      "root access to Shell, allow it)"
    if on_device "su -c 'id -u'" | grep -qx 0; then root_via=su; fi
  fi
fi
[ -n "$root_via" ] || die "root is needed, and $serial gives none: its adbd cannot run as root" \
  "(a production build) and it has no working su. Root the device (for example with Magisk)," \
  "or use a build that allows \"adb root\" (emulator images without Google Play, userdebug builds)."
# as_root COMMAND: the command line as the device runs it with root.
as_root() {
  if [ "$root_via" = su ]; then printf "su -c '%s'" "$1"; else printf '%s' "$1"; fi
}
say "device $serial: $machine, root through $root_via"

# --- Push, copy as root and check the copy -------------------------------------------------------
out=$("$adb" -s "$serial" push "$dist/$file" "$remote" </dev/null 2>&1) ||
  die "adb push of $file to $remote failed:" "$out"
out=$("$adb" -s "$serial" shell "chmod 0755 $remote" </dev/null 2>&1) ||
  die "chmod 0755 $remote on the device failed:" "$out"
# As root, in one shell: whatever an earlier run (or anyone) left under the name is removed (a
# link itself, not what it points to), the directory is made anew (mkdir fails on a name that
# reappeared meanwhile) and must then be a real directory of root's with mode 0700. The pushed
# file is read as data, at most its expected size (a link to an endless device or a grown file
# cannot fill /data), and the SHA-256 is taken of the copy, which only root can change.
size=$(wc -c <"$dist/$file" | tr -d ' ')
copy="cd / && rm -rf $bindir && mkdir -m 0700 $bindir && [ ! -L $bindir ] &&"
copy="$copy [ \"\$(stat -c %u:%a $bindir)\" = 0:700 ] &&"
copy="$copy dd if=$remote of=$bin bs=$size count=1 && chmod 0700 $bin && echo copied &&"
copy="$copy sha256sum $bin"
answer=$(on_device "$(as_root "{ $copy; } 2>&1")")
case "
$answer
" in
  *"
copied
"*) answer=$(printf '%s\n' "$answer" | awk 'seen; $0 == "copied" { seen = 1 }') ;;
  *) die "could not copy $remote as root into $bindir, a directory of root's only:" "$answer" ;;
esac
sum=${answer%% *}
if [ "$sum" != "$want" ]; then
  case $sum in
    *[!0-9a-f]* | "") sum="" ;;
  esac
  [ ${#sum} -eq 64 ] || die "could not check the copy on the device: \"sha256sum $bin\" gave" \
    "\"$answer\" (the device needs toybox's sha256sum, Android 6 or later)."
  die "the copy on the device differs from $file (SHA-256 $sum, expected $want): the transfer" \
    "was damaged, or $remote was changed on the device before the copy; run this again."
fi
say "pushed $file to $remote and copied it as root to $bin" \
  "(SHA-256 checked here, and of that copy on the device)"

# --- Run ------------------------------------------------------------------------------------------
# The exit status comes from adb's shell protocol where the device has it (feature shell_v2);
# otherwise, and through su (some builds drop it), from a line the remote command prints last.
marker="velmora-installer exit status:"
shell_v2=no
if "$adb" -s "$serial" features </dev/null 2>/dev/null | tr -d '\r' | tr ', ' '\n' |
  grep -qx shell_v2; then
  shell_v2=yes
fi
# The copy is checked again in the same root shell that runs it, from / as before; nothing on
# its path can be changed by a user other than root. A failed check runs nothing and ends with
# status 125, which the installer never uses.
unrun=125
check="[ -d $bindir ] && [ ! -L $bindir ] && [ \"\$(stat -c %u:%a $bindir)\" = 0:700 ] &&"
check="$check set -- \$(sha256sum $bin) && [ \"\$1\" = $want ]"
command="cd / && if $check; then $bin; else (exit $unrun); fi"
use_marker=no
if [ "$shell_v2" = no ] || [ "$root_via" = su ]; then
  command="$command; echo \"$marker \$?\""
  use_marker=yes
fi
command=$(as_root "$command")
# With a terminal here the installer gets one there, so that its questions work as typed.
set --
[ -t 0 ] && set -- -t

tmp=$(mktemp -d "${TMPDIR:-/tmp}/adb-install.XXXXXX") || die "mktemp failed"
trap 'rm -rf "$tmp"' EXIT
trap 'exit 130' INT TERM
say "running the installer on $serial"
if [ "$use_marker" = no ]; then
  "$adb" -s "$serial" shell "$@" "$command"
  status=$?
else
  { "$adb" -s "$serial" shell "$@" "$command"; echo "$?" >"$tmp/adb-status"; } | tee "$tmp/transcript"
  status=$(tr -d '\r' <"$tmp/transcript" | sed -n "s/^$marker \([0-9][0-9]*\)\$/\1/p" | tail -n 1)
  if [ -z "$status" ]; then
    say "the installer's exit status never arrived (adb exit status $(cat "$tmp/adb-status" 2>/dev/null)):" \
      "the connection to $serial was probably lost."
    status=1
  fi
fi

[ "$status" -ne "$unrun" ] || die "the installer was not run: $bin on $serial no longer" \
  "matched the copy checked a moment before (root's own, mode 0700, holding $file)."
if [ "$status" -ne 0 ]; then
  say "the installer failed (exit status $status)"
  if [ "$(on_device "$(as_root "test -f $remote_log && echo present")")" = present ]; then
    dest=$PWD/velmora-installer-$(date +%Y%m%d-%H%M%S).log
    if "$adb" -s "$serial" exec-out "$(as_root "cat $remote_log")" </dev/null >"$dest.tmp" 2>/dev/null &&
      mv "$dest.tmp" "$dest"; then
      say "its log from the device ($remote_log) is in $dest"
    else
      rm -f "$dest.tmp"
      say "could not copy its log $remote_log from the device into $PWD"
    fi
  else
    say "the device has no installer log ($remote_log): the output above is all there is"
  fi
fi
exit "$status"
