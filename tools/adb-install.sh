#!/bin/sh
# Installs Velmora on Android devices from this PC: finds adb and the device, gets root (adbd as
# root, or the device's su), picks the installer binary for the device's architecture, checks it
# against SHA256SUMS, pushes it to /data/local/tmp/velmora-installer, copies it as root into
# /data/local/.velmora-installer-bin/ (root's only, made afresh), checks that copy's SHA-256,
# runs that copy as root showing its output as it comes, and exits with its exit status. When the
# installer fails, its log is fetched from the device into the current directory; when the adb
# connection is lost before the installer's exit status arrived, it says so (the installer may
# still be running there) and how to read its log later.
#
# With --all, every device in the "device" state at once, each one's transcript in a file of the
# current directory, and a table of the results at the end. --log fetches a device's installer
# log, --report makes a bundle for a bug report, and the installer's own commands (--status,
# --rollback, --uninstall, --check-device, --skip-device-check) pass through. See usage below.
#
# Run the copy in a release directory (dist/), beside velmora-installer-arm64,
# velmora-installer-x86_64 and SHA256SUMS; in the source tree, tools/adb-install.sh uses dist/
# of that tree. The PC needs adb and a sha256sum (or shasum, or openssl), tar and gzip for
# --report; the device, USB debugging enabled and root through `adb root` or a working `su`.
# Exit status: the installer's; 1 when it could not be run or its status never arrived (the
# connection was lost); 2 for a bad argument. With --all: 0 only when every device succeeded.
# shellcheck disable=SC2016  # the device commands in single quotes expand on the device
set -u
# A CDPATH from the environment would make `cd DIR` go elsewhere (and print where).
unset CDPATH

me='adb-install.sh'
remote=/data/local/tmp/velmora-installer
# What runs as root: a copy in a directory only root can write (/data/local is root's, 0751). The
# pushed file stays in /data/local/tmp, which belongs to the shell user: any of its processes can
# replace it at any moment, so it is only ever read, never run as root.
bindir=/data/local/.velmora-installer-bin
bin=$bindir/velmora-installer
remote_log=/data/local/tmp/velmora-installer.log
tree=/data/local/docker
tab=$(printf '\t')
# What a device sends (serials, models, reasons) reaches the terminal with its control characters
# replaced by "?": an escape sequence, a TAB or a newline could otherwise forge lines and rows.
printable() {  # printable TEXT: TEXT with every control character (TAB, newline too) as "?"
  printf '%s' "$1" | LC_ALL=C tr '\000\001\002\003\004\005\006\007\010\011\012\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\177' '?????????????????????????????????'
}

say() {  # say LINE...: the first line with our name, the others (each may hold several) indented
  {
    printf '%s: %s\n' "$me" "$1"
    shift
    [ $# -eq 0 ] || printf '%s\n' "$@" | sed 's/^/  /'
  } | LC_ALL=C tr '\000\001\002\003\004\005\006\007\010\013\014\015\016\017\020\021\022\023\024\025\026\027\030\031\032\033\034\035\036\037\177' \
    '???????????????????????????????' >&2
}
# sq TEXT: TEXT as one word for a POSIX shell, in single quotes (each ' as '\'').
sq() { printf "'%s'" "$(printf '%s\n' "$1" | LC_ALL=C sed "s/'/'\\\\''/g")"; }
# paste_cmd WORD...: a command line to paste into a POSIX shell, each word bare when it is made of
# safe characters only, quoted otherwise: a serial such as x$(touch pwned) stays text.
paste_cmd() {
  pc_line=""
  for pc_word do
    case $pc_word in
      "" | *[!A-Za-z0-9._/:@-]*) pc_word=$(sq "$pc_word") ;;
    esac
    pc_line="$pc_line${pc_line:+ }$pc_word"
  done
  printf '%s' "$pc_line"
}
# In a job of --all, the outcome of the device for the table; elsewhere nothing.
record() {  # record OUTCOME DETAIL
  [ -z "${job:-}" ] || printf '%s\n%s\n' "$1" "$2" >"$job/result"
}
die() {  # a refusal: the message, and exit status 1 (in a job, the table's reason too)
  say "$@"
  # The table's reason: the message's first line up to its first ": " (what, not how to fix it).
  record refused "$(printf '%s\n' "${1%%: *}" | sed 's/\.$//')"
  exit 1
}
usage() {
  cat <<'EOF'
Usage: ./adb-install.sh [-s SERIAL | --all [-j N]] [--answers LIST] [COMMAND]
  -s SERIAL       the device (default: $ANDROID_SERIAL, else the only one connected)
  --all           every device in the "device" state, in parallel: each one's transcript in
                  ./adb-install-SERIAL-DATE-TIME.log, a status line per device while they run,
                  a table at the end; exit status 0 only when every device succeeded
  -j N            with --all: at most N devices at once (default: all of them)
  --answers LIST  the answers to the installer's questions, comma-separated (for example y,y
                  to accept the internal storage when there is no ext4 disk), each written when
                  its question appears; without it a run of --all answers nothing (no)
  --from DIR      install the release in DIR of this PC (version.txt, version.txt.sig when
                  signed, the archives: fetch-release.sh fills it) instead of letting each
                  device download it: checked here against version.txt, pushed, checked again
                  as root on the device, installed with the installer's --from, then removed
Commands (default: install):
  --skip-device-check  install without the installer's device check
  --status        what is installed (with --all: a table of versions and the supervisor)
  --check-device  whether the device can run the engine, as the shell user, without root
                  (with --all: a table of verdicts and missing features)
  --rollback      switch back to the kept previous installation
  --uninstall     remove the installation (the installer asks first)
  --log           fetch the device's installer log (and the one before it) into ./
  --report        make ./velmora-report-SERIAL-DATE-TIME.tar.gz for a bug report (see USING.md)
  -h, --help      this text
EOF
}
bad_usage() {
  say "$1"
  usage >&2
  exit 2
}

serial=${ANDROID_SERIAL:-}
serial_given=no
all=no
jobs=0
answers=""
answers_given=no
from_dir=""
mode=install
while [ $# -gt 0 ]; do
  case $1 in
    -s)
      if [ $# -lt 2 ] || [ -z "$2" ]; then bad_usage "-s needs a device serial"; fi
      serial=$2
      serial_given=yes
      shift
      ;;
    --all) all=yes ;;
    -j)
      case ${2:-} in
        [1-9] | [12][0-9] | 3[012]) ;;
        *) bad_usage "-j needs a number of devices from 1 to 32" ;;
      esac
      jobs=$2
      shift
      ;;
    --answers)
      case ${2:-} in
        "" | ,* | *, | *,,* | *[!A-Za-z,]*) bad_usage "--answers needs answers such as y,y (letters, separated by commas)" ;;
      esac
      answers=$2
      answers_given=yes
      shift
      ;;
    --from)
      if [ $# -lt 2 ] || [ -z "$2" ]; then bad_usage "--from needs a release directory"; fi
      from_dir=$2
      shift
      ;;
    --status | --rollback | --uninstall | --check-device | --skip-device-check | --log | --report)
      [ "$mode" = install ] || bad_usage "$1 and --$mode cannot be used together: choose one"
      mode=${1#--}
      ;;
    -h | --help) usage; exit 0 ;;
    *) bad_usage "unexpected argument '$1'" ;;
  esac
  shift
done
if [ "$all" = yes ]; then
  [ "$serial_given" = no ] || bad_usage "-s and --all cannot be used together: choose one"
  case $mode in
    install | skip-device-check | status | check-device) ;;
    *) bad_usage "--$mode works on one device at a time: name it with -s SERIAL, not --all" ;;
  esac
  serial=""
else
  [ "$jobs" -eq 0 ] || bad_usage "-j goes with --all"
fi
case $mode in
  install | skip-device-check) ;;
  *)
    [ "$answers_given" = no ] || bad_usage "--answers goes with an installation, not --$mode"
    [ -z "$from_dir" ] || bad_usage "--from goes with an installation, not --$mode"
    ;;
esac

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

# sha256_in: the SHA-256 of standard input in hex, with whichever tool this PC has.
if command -v sha256sum >/dev/null 2>&1; then
  sha256_in() { sha256sum | cut -d' ' -f1; }
elif command -v shasum >/dev/null 2>&1; then
  sha256_in() { shasum -a 256 | cut -d' ' -f1; }
elif command -v openssl >/dev/null 2>&1; then
  sha256_in() { openssl dgst -sha256 -r | cut -d' ' -f1; }
else
  die "no sha256sum, shasum or openssl on this PC to check the installer binary with"
fi
sha256_of() { sha256_in <"$1"; }  # sha256_of FILE

# --- A release directory of this PC (--from) ------------------------------------------------------
# Where its files go on the device: each pushed in turn to one name in /data/local/tmp (the shell
# user's), copied as root into a directory only root can write (made afresh) and checked there;
# the installer reads them from there with --from, and both are removed after its run.
from_pushed=/data/local/tmp/velmora-release.push
from_remote=/data/local/.velmora-release
# manifest_value KEY: KEY's value in the release directory's version.txt, read as the installer
# reads it: lines trimmed, "#" comments and lines without "=" skipped, the last one wins.
manifest_value() {
  LC_ALL=C awk -v k="$1" '
    { gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "") }
    /^#/ || index($0, "=") == 0 { next }
    { key = substr($0, 1, index($0, "=") - 1); val = substr($0, index($0, "=") + 1)
      gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "", key); gsub(/^[ \t\r\f\v]+|[ \t\r\f\v]+$/, "", val)
      if (key == k) v = val }
    END { printf "%s", v }' "$from_dir/version.txt"
}
# check_archive NAME KEY: NAME of the release directory matches the SHA-256 that version.txt
# gives under KEY, or the run is refused before anything is pushed.
check_archive() {
  ca_want=$(manifest_value "$2" | LC_ALL=C tr 'A-F' 'a-f')
  [ -n "$ca_want" ] || die "$from_dir/version.txt has no $2, so $1 cannot be checked"
  if [ ! -f "$from_dir/$1" ] || [ -L "$from_dir/$1" ]; then
    die "$from_dir has no $1 (a plain file), which its version.txt names"
  fi
  ca_got=$(sha256_of "$from_dir/$1")
  [ "$ca_got" = "$ca_want" ] || die "$from_dir/$1 does not match version.txt (SHA-256 $ca_got," \
    "expected $ca_want): it is damaged or incomplete; fetch the release again (fetch-release.sh)."
}
if [ -n "$from_dir" ]; then
  case $from_dir in /*) ;; *) from_dir=$PWD/$from_dir ;; esac
  [ -d "$from_dir" ] || die "--from $from_dir: not a directory"
  if [ ! -f "$from_dir/version.txt" ] || [ -L "$from_dir/version.txt" ]; then
    die "$from_dir has no version.txt: fill it with fetch-release.sh (beside this script)"
  fi
  [ "$(wc -c <"$from_dir/version.txt" | tr -d ' ')" -le 65536 ] ||
    die "$from_dir/version.txt is larger than 64 KiB, which the installer refuses"
  from_version=$(manifest_value VERSION)
  case $from_version in
    "" | . | .. | *[!A-Za-z0-9._+-]*) die "$from_dir/version.txt has no valid VERSION" ;;
  esac
  from_engine=docker-$from_version.tar.gz
  check_archive "$from_engine" DOCKER_SHA256
  # Each architecture's tools archive that is there; a device whose one is not is refused.
  from_arches=""
  for a in arm64 x86_64; do
    [ -f "$from_dir/velmora-bin-$from_version-$a.tar.gz" ] || continue
    check_archive "velmora-bin-$from_version-$a.tar.gz" "BIN_$(printf '%s' "$a" | LC_ALL=C tr '[:lower:]' '[:upper:]')_SHA256"
    from_arches="$from_arches $a"
  done
  [ -n "$from_arches" ] || die "$from_dir has no tools archive (velmora-bin-$from_version-ARCH.tar.gz)"
  say "checked the release $from_version in $from_dir against its version.txt:" \
    "$from_engine and the tools for$from_arches"
fi
if [ "$mode" = report ]; then
  for tool in tar gzip; do
    command -v "$tool" >/dev/null 2>&1 || die "no $tool on this PC to make the report's bundle with"
  done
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

# on_device COMMAND: runs the command line on the device (its output with CRs removed, for the
# pseudo-terminal of older adb), without our standard input.
on_device() { "$adb" -s "$serial" shell "$1" </dev/null 2>/dev/null | tr -d '\r'; }
# still_there: the device is still in the "device" state.
still_there() {
  [ "$("$adb" -s "$serial" get-state </dev/null 2>/dev/null | tr -d '\r')" = device ]
}
# A serial as part of a file name: host:port, paths and anything else odd become "_" (each byte);
# one longer than 40 characters is cut to its first 32 and a short hash of the whole serial, so
# that names stay short and distinct.
safe_name() {
  sn=$(printf '%s' "$1" | LC_ALL=C tr -c 'A-Za-z0-9._-' '_')
  [ ${#sn} -le 40 ] || sn=$(printf '%s' "$sn" | cut -c 1-32)-$(printf '%s' "$1" | sha256_in | cut -c 1-8)
  printf '%s' "$sn"
}
# new_temp FINAL: a new file beside FINAL (made exclusively, mode 0600) for writing it, named on
# standard output; the file is listed for removal should the run end before its rename.
new_temp() {
  nt=$(mktemp "$1.tmp.XXXXXX") || return 1
  printf '%s\n' "$nt" >>"$tmp/temps"
  printf '%s' "$nt"
}

# --- Architecture and binary ----------------------------------------------------------------------
pick_binary() {  # sets machine, arch, file and want, or refuses
  machine=$(on_device "uname -m")
  [ -z "${job:-}" ] || printf '%s\n' "$(printable "${machine:-?}")" >"$job/machine"
  case $machine in
    aarch64 | arm64) arch=arm64 ;;
    x86_64 | amd64) arch=x86_64 ;;
    "")
      still_there || die "$serial is no longer connected: it left adb's list of devices"
      die "could not ask $serial for its architecture (adb shell uname -m gave nothing)" ;;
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
}

# --- Root -------------------------------------------------------------------------------------------
get_root() {  # sets root_via, or refuses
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
        if still_there && [ "$(on_device "id -u")" = 0 ]; then root_via=adbd; break; fi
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
  [ -z "${job:-}" ] || printf '%s\n' "$root_via" >"$job/root"
}
# as_root COMMAND: the command line as the device runs it with root.
as_root() {
  if [ "$root_via" = su ]; then printf 'su -c %s' "$(sq "$1")"; else printf '%s' "$1"; fi
}

# --- Push, copy as root and check the copy -------------------------------------------------------
push() {
  out=$("$adb" -s "$serial" push "$dist/$file" "$remote" </dev/null 2>&1) ||
    die "adb push of $file to $remote failed:" "$out"
  out=$("$adb" -s "$serial" shell "chmod 0755 $remote" </dev/null 2>&1) ||
    die "chmod 0755 $remote on the device failed:" "$out"
}
# root_copy WHAT DIR COMMANDS: runs COMMANDS, which copy WHAT into DIR and end with `echo copied
# && sha256sum COPY`, as root in one shell; sets answer to what followed "copied" and sum to the
# SHA-256 it begins with, or refuses.
root_copy() {
  answer=$(on_device "$(as_root "{ $3; } 2>&1")")
  case "
$answer
" in
    *"
copied
"*) answer=$(printf '%s\n' "$answer" | awk 'seen; $0 == "copied" { seen = 1 }') ;;
    *) die "could not copy $1 as root into $2, a directory of root's only:" "$answer" ;;
  esac
  sum=${answer%% *}
}
push_and_copy() {
  push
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
  root_copy "$remote" "$bindir" "$copy"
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
}
# The root-only copy's check, as a condition for the root shell that runs it: from / as before,
# nothing on its path can be changed by a user other than root.
copy_check() {
  printf '%s' "[ -d $bindir ] && [ ! -L $bindir ] && [ \"\$(stat -c %u:%a $bindir)\" = 0:700 ] &&"
  printf '%s' " set -- \$(sha256sum $bin) && [ \"\$1\" = $want ]"
}

# release_room: the release directory's files for this device ($arch), and whether its /data has
# room for them: the copies, one pushed file beside them, and Android's low-storage threshold
# (10 % of /data, at most 500 MB), which nothing should take. Refuses before anything is pushed.
release_room() {
  from_tools=velmora-bin-$from_version-$arch.tar.gz
  case " $from_arches " in
    *" $arch "*) ;;
    *) die "$from_dir has no $from_tools for this $machine device" ;;
  esac
  from_files="version.txt"
  [ ! -f "$from_dir/version.txt.sig" ] || from_files="$from_files version.txt.sig"
  from_files="$from_files $from_engine $from_tools"
  total=0 largest=0
  for f in $from_files; do
    sz=$(wc -c <"$from_dir/$f" | tr -d ' ')
    total=$((total + sz))
    [ "$sz" -le "$largest" ] || largest=$sz
  done
  fs=$(on_device "stat -f -c '%S %b %a' /data")
  room=$(printf '%s\n' "$fs" | awk -v need=$((total + largest)) '
    NF == 3 && $1 > 0 { t = $1 * $2 / 10; if (t > 500000000) t = 500000000
      printf "%d %d %d\n", ($1 * $3 >= need + t), $1 * $3 / 1000000, (need + t) / 1000000 + 1 }')
  case $room in
    "1 "*) ;;
    "0 "*)
      # shellcheck disable=SC2086  # three numbers
      set -- $room
      die "$serial has $2 MB free on /data, and the release needs $3 MB there: its archives," \
        "one pushed copy, and Android's low-storage threshold. Free some room, then run this again." ;;
    *) die "could not learn the free room on /data of $serial (stat -f /data gave \"$fs\")" ;;
  esac
}
# push_release: the files release_room chose pushed one at a time and copied as root into
# $from_remote (made afresh, root's, mode 0700), each copy's SHA-256 checked against this PC's.
push_release() {
  first=yes
  for f in $from_files; do
    out=$("$adb" -s "$serial" push "$from_dir/$f" "$from_pushed" </dev/null 2>&1) ||
      die "adb push of $f to $from_pushed failed:" "$out"
    sz=$(wc -c <"$from_dir/$f" | tr -d ' ')
    # As for the installer's copy: a fresh root-only directory, the pushed file read as data (at
    # most its size), the SHA-256 taken of the copy only root can change.
    copy="cd / && umask 077 &&"
    [ "$first" = no ] || copy="$copy rm -rf $from_remote && mkdir -m 0700 $from_remote &&"
    copy="$copy [ ! -L $from_remote ] && [ \"\$(stat -c %u:%a $from_remote)\" = 0:700 ] &&"
    copy="$copy [ -f $from_pushed ] && [ ! -L $from_pushed ] && head -c $sz <$from_pushed >$from_remote/$f &&"
    copy="$copy rm -f $from_pushed && echo copied && sha256sum $from_remote/$f"
    root_copy "$f" "$from_remote" "$copy"
    [ "$sum" = "$(sha256_of "$from_dir/$f")" ] ||
      die "the copy of $f on $serial differs from $from_dir/$f: the transfer was damaged, or" \
        "$from_pushed was changed on the device before the copy; run this again."
    first=no
  done
  say "pushed the release $from_version ($(printf '%s' "$from_files" | tr ' ' ',')) and copied it as root" \
    "to $from_remote (SHA-256 checked here, and of each copy on the device)"
}
# remove_release: the copies of the release on the device, after the installer's run.
remove_release() {
  [ -n "$from_dir" ] || return 0
  on_device "$(as_root "rm -rf $from_remote $from_pushed")" >/dev/null
}

# Reading on the device. Every read is bounded: at most read_limit seconds (toybox's timeout, so
# that nothing the shell user leaves can hold the reader), and at most log_max bytes of a log, its
# end.
read_limit=60
log_max=8388608
# bounded SCRIPT [ARG...]: a device command that runs SCRIPT (for sh -c, with these arguments)
# within read_limit. SCRIPT prints what it read on standard output, and why nothing or not all of
# it was printed on descriptor 5 (one line); its other messages are dropped.
bounded() {
  bd="timeout -k 5 $read_limit sh -c $(sq "$1") sh"
  shift
  for ba do bd="$bd $(sq "$ba")"; done
  printf '%s' "$bd"
}
# The script that reads a file as root (arguments PATH MAX first|last): it prints at most MAX bytes
# of the file at PATH, its first or its last, only when it is a regular file of one link at exactly
# that path: /data/local/tmp belongs to the shell user, who could leave a link there to a file only
# root may read, or a FIFO, whose open would wait for a writer. The type is checked before the
# open, what was opened after it, through the shell's own entry /proc/$$/fd/3 (mksh opens exec's
# descriptors close-on-exec: readlink and stat would not have /proc/self/fd/3). A FIFO put there
# between the check and the open holds the open until read_limit ends it.
read_script='bad="not a regular file with one link at that path"
if [ ! -e "$1" ] && [ ! -L "$1" ]; then echo "not on the device" >&5; exit 1; fi
if [ -L "$1" ] || [ ! -f "$1" ]; then echo "$bad" >&5; exit 1; fi
exec 3<"$1"
f=/proc/$$/fd/3
if [ "$(readlink $f)" != "$1" ] || [ ! -f $f ] || [ "$(stat -L -c %h $f)" != 1 ]; then
  echo "$bad" >&5
  exit 1
fi
size=$(stat -L -c %s $f)
if [ "$3" = first ]; then head -c "$2" <&3; else tail -c "$2" <&3 | head -c "$2"; fi
# Longer than MAX? Compared as digits: mksh counts in 32 bits, a 20 GB size would wrap.
if [ ${#size} -gt ${#2} ] || { [ ${#size} -eq ${#2} ] && [ "$size" != "$2" ] &&
  [ "$(printf "%s\n" "$2" "$size" | sort | tail -n 1)" = "$size" ]; }; then
  echo "its $3 $2 bytes of $size" >&5
fi'
# read_cmd PATH MAX first|last: the device command that reads the file as read_script does.
read_cmd() { bounded "$read_script" "$@"; }
# capture DEST COMMAND: COMMAND (a bounded one, see above) run as root with adb exec-out, what it
# printed into DEST (at most log_max bytes and a little more); sets code (its exit status, or
# "none" when no answer came) and why (its reason, or the exit status).
capture() {
  cc='{ r=$('"$2"' 5>&1 >&4 2>/dev/null); c=$?; } 4>&1
case $c in 124 | 137) r="no end within '"$read_limit"' s" ;; 127) r=${r:-"no timeout command there"} ;; esac
printf "\n%s %s %s\n" @@velmora-report "$c" "$r"'
  "$adb" -s "$serial" exec-out "$(as_root "$cc")" </dev/null 2>/dev/null | head -c $((log_max + 4096)) >"$1"
  end=$(tail -n 1 "$1" 2>/dev/null)
  code=none why="no answer from the device"
  case $end in
    "@@velmora-report "[0-9]*)
      if strip_tail "$1" $(($(printf '%s\n' "$end" | wc -c) + 1)); then
        end=${end#@@velmora-report } code=${end%% *} why=${end#* }
        [ "$code" = 0 ] || [ -n "$why" ] || why="exit status $code"
        return 0
      fi
      ;;
  esac
  : >"$1"
  return 0
}
# fetch_file DEVICE_PATH DEST: the device's file, read as root (its last log_max bytes), into DEST
# (made by rename); false with the reason in why when it could not be read.
fetch_file() {
  capture "$work/fetched" "$(read_cmd "$1" "$log_max" last)"
  [ "$code" = 0 ] || return 1
  if nt=$(new_temp "$2") && cat "$work/fetched" >"$nt" && mv "$nt" "$2"; then return 0; fi
  [ -z "$nt" ] || rm -f "$nt"
  why="could not write $2"
  return 1
}
# strip_tail FILE N: FILE without its last N bytes (the marker our remote commands print last).
strip_tail() {
  n=$(($(wc -c <"$1") - $2))
  [ "$n" -ge 0 ] || return 1
  head -c "$n" "$1" >"$1.cut" && mv "$1.cut" "$1"
}

# --- Run ------------------------------------------------------------------------------------------
marker="velmora-installer exit status:"
unrun=125
# run_on_device COMMAND INPUT: runs the command line (as it stands) on the device, its output as
# it comes on our standard output (and in $transcript). INPUT: ours (the installer's questions
# are answered from our standard input, on a terminal there when ours is one), none, or answers
# (each of $answers written when its question has appeared). Sets status and lost.
run_on_device() {
  command=$1 how=$2
  use_marker=no
  if [ "$shell_v2" = no ] || [ "$root_via" = su ]; then
    command="$command; echo \"$marker \$?\""
    use_marker=yes
  fi
  [ -n "$root_via" ] && command=$(as_root "$command")
  set --
  [ "$how" = ours ] && [ -t 0 ] && set -- -t
  # From here the installer may run on the device (for an interrupted --all).
  [ -z "${job:-}" ] || : >"$job/launched"
  rm -f "$work/done" "$work/adb-status"
  if [ "$how" = answers ]; then
    feed_answers | { "$adb" -s "$serial" shell "$command"; echo "$?" >"$work/adb-status"; : >"$work/done"; } |
      to_transcript
  elif [ "$use_marker" = no ] && [ -z "${job:-}" ]; then
    # The installer's own terminal output, untouched, with its status from adb's shell protocol.
    if [ "$how" = ours ]; then
      "$adb" -s "$serial" shell ${1+"$@"} "$command"
    else
      "$adb" -s "$serial" shell "$command" </dev/null
    fi
    echo "$?" >"$work/adb-status"
  elif [ "$how" = ours ]; then
    { "$adb" -s "$serial" shell ${1+"$@"} "$command"; echo "$?" >"$work/adb-status"; } | to_transcript
  else
    { "$adb" -s "$serial" shell "$command" </dev/null; echo "$?" >"$work/adb-status"; } | to_transcript
  fi
  adb_status=$(cat "$work/adb-status" 2>/dev/null)
  lost=no
  if [ "$use_marker" = yes ]; then
    status=$(tr -d '\r' <"$transcript" | sed -n "s/^$marker \([0-9][0-9]*\)\$/\1/p" | tail -n 1)
    [ -n "$status" ] || lost=yes
  else
    status=${adb_status:-255}
    # adb's own status for a connection that ended; or the device went away meanwhile.
    if [ "$status" -eq 255 ] || { [ "$status" -ne 0 ] && ! still_there; }; then lost=yes; fi
  fi
}
# to_transcript: standard input to standard output and $transcript (a job's standard output is
# its transcript already).
to_transcript() {
  if [ -n "${job:-}" ]; then cat; else tee "$transcript"; fi
}
# feed_answers: each of $answers on a line of its own, written once the installer has asked as
# many questions (lines "...(y/N): ") in $transcript: the installer reads each answer with a
# reader of its own, which would swallow answers sent ahead. Ends when the run has.
feed_answers() {
  left=$answers, given=0
  while [ ! -e "$work/done" ]; do
    if [ -n "$left" ]; then
      asked=$(awk '{ n += gsub(/\(y\/N\): /, "") } END { print n + 0 }' "$transcript" 2>/dev/null)
      if [ "${asked:-0}" -gt "$given" ]; then
        printf '%s\n' "${left%%,*}" || return 0
        left=${left#*,} given=$((given + 1))
        continue
      fi
    fi
    sleep 0.2 2>/dev/null || sleep 1
  done
}
lost_message() {
  say "the connection to $serial was lost before the installer's exit status arrived (adb exit status ${adb_status:-unknown})." \
    "The installer may still be running there, and it keeps its log on the device" \
    "($remote_log). Once $serial is back (adb devices), read that log with:" \
    "$(paste_cmd "$0" --log -s "$serial")"
  record lost "connection lost: $(paste_cmd "$0" --log -s "$serial") reads the log later"
  exit 1
}
# fetch_log_after_failure: the failed run's log, into the current directory, or its absence said.
fetch_log_after_failure() {
  if [ -n "${job:-}" ]; then
    dest=$PWD/velmora-installer-$(safe_name "$serial")-$(date +%Y%m%d-%H%M%S).log
  else
    dest=$PWD/velmora-installer-$(date +%Y%m%d-%H%M%S).log
  fi
  if fetch_file "$remote_log" "$dest"; then
    say "its log from the device ($remote_log${why:+, $why}) is in $dest"
  elif [ "$why" = "not on the device" ]; then
    say "the device has no installer log ($remote_log): the output above is all there is"
  else
    say "could not copy its log $remote_log from the device into $PWD: $why"
  fi
}
# run_copy [OPTION]: runs the checked root-only copy as root (with OPTION), then reports how it
# ended and exits with its status.
run_copy() {
  input=ours
  [ -z "${job:-}" ] || input=none
  [ "$answers_given" = no ] || input=answers
  [ "$mode" != status ] || input=none
  # A failed check runs nothing and ends with status 125, which the installer never uses.
  say "running the installer${1:+ $1} on $serial"
  run_on_device "cd / && if $(copy_check); then $bin${1:+ $1}; else (exit $unrun); fi" "$input"
  # A lost connection leaves the release's copies: the installer may still be reading them.
  [ "$lost" = no ] || lost_message
  remove_release
  [ "$status" -ne "$unrun" ] || die "the installer was not run: $bin on $serial no longer" \
    "matched the copy checked a moment before (root's own, mode 0700, holding $file)."
  if [ "$mode" = status ]; then
    record ran "$status"
    exit "$status"
  fi
  if [ "$status" -eq 0 ]; then
    record installed ""
    exit 0
  fi
  say "the installer failed (exit status $status)"
  last=$(tr -d '\r' <"$transcript" | grep '✗' | tail -n 1)
  record failed "${last:-exit status $status}"
  fetch_log_after_failure
  exit "$status"
}
# check_pushed: the pushed binary's --check-device, as the shell user (it needs no root and runs
# nothing as root); its SHA-256 is checked on the device in the shell that runs it.
check_pushed() {
  root_via=""
  push
  say "pushed $file to $remote; running its device check on $serial as the shell user"
  # With --all, key=value lines for the table (the transcript holds them).
  cd_opts=--check-device
  [ -z "${job:-}" ] || cd_opts="--check-device --porcelain"
  run_on_device "cd / && if set -- \$(sha256sum $remote) && [ \"\$1\" = $want ]; then $remote $cd_opts; else (exit $unrun); fi" none
  [ "$lost" = no ] || lost_message
  [ "$status" -ne "$unrun" ] || die "the device check was not run: $remote on $serial no longer" \
    "matched $file after the push."
  record ran "$status"
  exit "$status"
}

# --- The installer's log ----------------------------------------------------------------------
fetch_logs() {
  stamp=$(date +%Y%m%d-%H%M%S)
  base=$PWD/velmora-installer-$(safe_name "$serial")-$stamp.log
  got_one=no
  for suffix in "" .1; do
    if fetch_file "$remote_log$suffix" "$base$suffix"; then
      say "$remote_log$suffix from $serial${why:+ ($why)} is in $base$suffix"
      got_one=yes
    elif [ "$why" = "not on the device" ]; then
      say "$serial has no $remote_log$suffix"
    else
      say "could not read $remote_log$suffix on $serial: $why"
    fi
  done
  [ "$got_one" = yes ] || exit 1
  exit 0
}

# --- The report bundle ------------------------------------------------------------------------
# What may identify a network or a device's place on it, masked in the texts that can carry it:
# IPv6 addresses (an IPv4 tail too, as in ::ffff:10.20.30.40), MAC addresses (aa:bb:cc:dd:ee:ff,
# aa-bb-..., 0a1b.2c3d.4e5f, aabbccddeeff), IPv4 addresses, Wi-Fi network names after "ssid"
# (ssid "X", SSID=X to the end of the line, "ssid":"X"). On bytes (LC_ALL=C): a name in another
# encoding than UTF-8 is masked too. False when masking failed: the file is then left out.
mask_file() {
  cat >"$work/mask.sed" <<'EOF'
s/([0-9A-Fa-f]{0,4}:){2,6}[0-9]{1,3}(\.[0-9]{1,3}){3}/<ipv6>/g
s/[0-9A-Fa-f]{1,4}(:[0-9A-Fa-f]{1,4}){7}/<ipv6>/g
s/([0-9A-Fa-f]{1,4}:)*[0-9A-Fa-f]{0,4}::([0-9A-Fa-f]{1,4}(:[0-9A-Fa-f]{1,4})*)?/<ipv6>/g
s/[0-9A-Fa-f]{2}([:-][0-9A-Fa-f]{2}){5}/<mac>/g
s/[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}\.[0-9A-Fa-f]{4}/<mac>/g
s/(^|[^0-9A-Za-z])[0-9A-Fa-f]{12}([^0-9A-Za-z]|$)/\1<mac>\2/g
s/(^|[^0-9A-Za-z])[0-9A-Fa-f]{12}([^0-9A-Za-z]|$)/\1<mac>\2/g
s/(^|[^0-9.])[0-9]{1,3}(\.[0-9]{1,3}){3}([^0-9.]|$)/\1<ipv4>\3/g
s/(^|[^0-9.])[0-9]{1,3}(\.[0-9]{1,3}){3}([^0-9.]|$)/\1<ipv4>\3/g
s/([Ss][Ss][Ii][Dd]"?[ =:]*)"[^"]*"/\1"<ssid>"/g
s/([Ss][Ss][Ii][Dd]'?[ =:]*)'[^']*'/\1'<ssid>'/g
s/([Ss][Ss][Ii][Dd] *[=:] *)[^"' ].*$/\1<ssid>/
EOF
  LC_ALL=C sed -E -f "$work/mask.sed" "$1" >"$1.masked" 2>/dev/null && mv "$1.masked" "$1"
}
# collect NAME MASK WHAT COMMAND: runs COMMAND (a bounded device command) as root and keeps its
# output as NAME in the bundle, masked when MASK is yes; the index says what it is, or why it is
# not there (nothing came and the command failed, or masking failed).
collect() {
  dest=$stage/$1
  mkdir -p "$(dirname "$dest")"
  capture "$dest" "$4"
  if [ ! -s "$dest" ] && [ "$code" != 0 ]; then
    rm -f "$dest"
    printf '%s\t%s\tnot collected: %s\n' "$1" "$3" "$(printable "$why")" >>"$index"
    return 1
  fi
  # The installer's own view, unmasked, for the storage root it names (status.txt, check-device.txt).
  case $1 in status.txt | check-device.txt) cp "$dest" "$work/unmasked-$1" ;; esac
  if [ "$2" = yes ] && ! mask_file "$dest"; then
    rm -f "$dest" "$dest.masked"
    printf '%s\t%s\tnot collected: masking its addresses and names failed\n' "$1" "$3" >>"$index"
    return 1
  fi
  note=""
  [ -z "$why" ] || note="; $(printable "$why")"
  printf '%s\t%s\t%s bytes%s\n' "$1" "$3" "$(wc -c <"$dest" | tr -d ' ')" "$note" >>"$index"
  order="$order $1"
  return 0
}
# The paths a release names in docker/report-files.txt, one a line: relative to the tree
# (/data/local/docker), or "@storage/" and a path relative to its storage root; blank lines and
# "#" comments skipped. Each of letters, digits and ._-/ only, no "." or ".." part, at most 200
# characters; at most 16 of them. Prints "tree|storage<TAB>path" lines.
payload_paths() {
  tr -d '\r' <"$1" | awk -v tab="$tab" '
    /^[ \t]*(#|$)/ { next }
    { sub(/^[ \t]+/, ""); sub(/[ \t]+$/, "") }
    length($0) > 200 || $0 !~ /^[A-Za-z0-9._\/@-]+$/ { next }
    { base = "tree"; p = $0 }
    p ~ /^@storage\// { base = "storage"; p = substr(p, 10) }
    p ~ /@/ || p ~ /^\// || p ~ /\/$/ || p ~ /\/\// { next }
    { n = split(p, part, "/"); for (i = 1; i <= n; i++) if (part[i] == "." || part[i] == "..") next }
    { print base tab p; if (++count == 16) exit }'
}
make_report() {
  # The root-only copy, when it is there and matches; otherwise pushed and copied afresh.
  if [ "$(on_device "$(as_root "cd / && if $(copy_check); then echo matches; fi")")" = matches ]; then
    say "$bin on $serial is root's own and matches $file"
  else
    push_and_copy
  fi
  stamp=$(date +%Y%m%d-%H%M%S)
  name=velmora-report-$(safe_name "$serial")-$stamp
  stage=$work/$name
  index=$work/index
  order=""
  mkdir -p "$stage"
  : >"$index"
  say "collecting the report from $serial, as root, one file at a time"
  run_copy_cmd() {
    bounded "cd / && if $(copy_check); then $bin $1; else echo 'the root-only copy no longer matched' >&5; exit 1; fi"
  }
  # Read first, placed after the logs: the installer's own view, which names the storage root.
  collect status.txt yes "velmora-installer --status" "$(run_copy_cmd --status)"
  collect check-device.txt yes "velmora-installer --check-device" "$(run_copy_cmd --check-device)"
  storage=""
  [ ! -f "$work/unmasked-status.txt" ] ||
    storage=$(sed -n 's/^  存储目录: \(\/[A-Za-z0-9._\/-]*\)$/\1/p' "$work/unmasked-status.txt" | head -n 1)
  [ -n "$storage" ] || [ ! -f "$work/unmasked-check-device.txt" ] ||
    storage=$(sed -n 's/^✓ 候选硬盘 \(\/[A-Za-z0-9._\/-]*\): .*/\1/p' "$work/unmasked-check-device.txt" | head -n 1)
  info_order=$order order=""
  # The logs.
  for suffix in "" .1; do
    collect "logs/velmora-installer.log$suffix" yes "$remote_log$suffix" \
      "$(read_cmd "$remote_log$suffix" "$log_max" last)"
  done
  if collect report-files.txt no "$tree/report-files.txt (the payload's log files)" \
    "$(read_cmd "$tree/report-files.txt" 16384 first)"; then
    payload_paths "$stage/report-files.txt" >"$work/paths"
    while IFS="$tab" read -r base path; do
      if [ "$base" = tree ]; then
        full=$tree/$path
      elif [ -n "$storage" ]; then
        full=$storage/$path
      else
        printf '%s\t%s\tnot collected: the storage root is unknown\n' "logs/storage/$path" "@storage/$path" >>"$index"
        continue
      fi
      collect "logs/$base/$path" yes "$full" "$(read_cmd "$full" 1048576 last)"
    done <"$work/paths"
  fi
  order="$order$info_order"
  collect getprop.txt no "getprop (ro.build.* and ro.product.* only)" \
    "$(bounded 'getprop | grep -E "^\[ro\.(build|product)\."')"
  collect uname.txt no "uname -a" "$(bounded 'uname -a')"
  collect config.gz no "/proc/config.gz" \
    "$(bounded 'if [ -e /proc/config.gz ]; then cat /proc/config.gz; else echo "not on the device" >&5; exit 1; fi')"
  collect mounts.txt yes "/proc/mounts" "$(bounded 'cat /proc/mounts')"
  collect cgroups.txt no "/proc/cgroups" "$(bounded 'cat /proc/cgroups')"
  collect filesystems.txt no "/proc/filesystems" "$(bounded 'cat /proc/filesystems')"
  collect df.txt no "df /data${storage:+ $storage}" "$(bounded 'df "$@"' /data ${storage:+"$storage"})"
  collect selinux.txt no "the SELinux mode (getenforce)" \
    "$(bounded 'getenforce 2>/dev/null || cat /sys/fs/selinux/enforce')"
  collect dmesg.txt yes "dmesg, its last 300 lines" "$(bounded 'd=$(dmesg) && printf "%s\n" "$d" | tail -n 300')"
  {
    echo "Velmora report of $serial ($machine), made $(date -u '+%Y-%m-%d %H:%M:%S UTC') by $me"
    echo "Each line: file in this bundle, what it holds, its size or why it is not there."
    echo "Addresses (MAC, IPv4, IPv6) and Wi-Fi names are masked in the logs, status.txt,"
    echo "check-device.txt, mounts.txt and dmesg.txt; one whose masking failed is left out."
    echo
    cat "$index"
  } >"$stage/index.txt"
  dest=$PWD/$name.tar.gz
  nt=""
  # shellcheck disable=SC2046  # the names: words of our own making
  if nt=$(new_temp "$dest") &&
    (cd "$work" && tar -cf - $(for f in $order index.txt; do printf '%s/%s ' "$name" "$f"; done)) |
    gzip -c >"$nt" && mv "$nt" "$dest"; then
    say "the report of $serial is in $dest" \
      "(what it holds: index.txt inside; USING.md, \"A report for a bug\", says what may remain in it)"
    exit 0
  fi
  [ -z "$nt" ] || rm -f "$nt"
  die "could not write the report's bundle $dest"
}

# --- One device -------------------------------------------------------------------------------
# device_work: the command for $serial, a device in the "device" state; exits.
device_work() {
  # Gone between `adb devices` and now (unplugged, or another adb client took it over).
  still_there || die "$serial is no longer connected: it left adb's list of devices"
  shell_v2=no
  if "$adb" -s "$serial" features </dev/null 2>/dev/null | tr -d '\r' | tr ', ' '\n' |
    grep -qx shell_v2; then
    shell_v2=yes
  fi
  if [ -n "${job:-}" ]; then
    model=$(on_device "getprop ro.product.model")
    printf '%s\n' "$(printable "${model:-?}")" >"$job/model"
  fi
  case $mode in
    log) get_root; fetch_logs ;;
    check-device) pick_binary; check_pushed ;;
  esac
  pick_binary
  get_root
  say "device $serial: $machine, root through $root_via"
  [ "$mode" != report ] || make_report
  [ -z "$from_dir" ] || release_room
  push_and_copy
  if [ -n "$from_dir" ]; then
    push_release
    case $mode in
      install) run_copy "--from $from_remote" ;;
      *) run_copy "--$mode --from $from_remote" ;;
    esac
  fi
  case $mode in
    install) run_copy ;;
    status) if [ -n "${job:-}" ]; then run_copy "--status --porcelain"; else run_copy --status; fi ;;
    *) run_copy "--$mode" ;;
  esac
}

tmp=$(mktemp -d "${TMPDIR:-/tmp}/adb-install.XXXXXX") || die "mktemp failed"
: >"$tmp/temps"
# On the way out: the temporary directory, and the files begun beside their final names.
trap 'while IFS= read -r t; do rm -f "$t"; done <"$tmp/temps"; rm -rf "$tmp"' EXIT
trap 'exit 130' INT
trap 'exit 143' TERM
# shared N SERIAL: the refusal of a serial that N devices in `adb devices` share.
shared() {
  die "$1 devices share serial $2 (adb cannot tell them apart): connect one of them at a time," \
    "or give each its own serial (for a network device, its address), then run this again."
}

if [ "$all" = no ]; then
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
      die "$count devices are connected; choose one with -s SERIAL (or ANDROID_SERIAL), or" \
        "--all for every one:" "$(device_list)"
    fi
    line=$devices
  fi
  serial=${line%%"$tab"*}
  same=$(printf '%s\n' "$devices" | awk -F "$tab" -v s="$serial" '$1 == s { n++ } END { print n + 0 }')
  [ "$same" -le 1 ] || shared "$same" "$serial"
  state_help "$serial" "${line#*"$tab"}"
  work=$tmp
  transcript=$tmp/transcript
  : >"$transcript"
  device_work
  # shellcheck disable=SC2317  # device_work exits; never on to every device
  exit 1
fi

# --- Every device -------------------------------------------------------------------------------
ready=$(printf '%s\n' "$devices" | awk -F "$tab" '$2 == "device"' | grep -c .)
if [ "$ready" -eq 0 ]; then
  [ -z "$devices" ] || die "no device is ready (in the \"device\" state) to run on. Connected devices:" \
    "$(device_list)"
  die "no device found. Connect them by USB with USB debugging enabled (Settings > Developer" \
    "options), or \"adb connect HOST:PORT\" for those on the network, then run this again."
fi
stamp=$(date +%Y%m%d-%H%M%S)
n=0
# Each line with the number of lines that carry its serial first.
printf '%s\n' "$devices" | awk -F "$tab" '{ line[NR] = $0; s[NR] = $1; count[$1]++ }
  END { for (i = 1; i <= NR; i++) print count[s[i]] "\t" line[i] }' >"$tmp/devices"
while IFS= read -r line; do
  n=$((n + 1))
  j=$tmp/job.$n
  mkdir "$j"
  same=${line%%"$tab"*}
  line=${line#*"$tab"}
  s=${line%%"$tab"*}
  printf '%s\n' "$s" >"$j/serial"
  st=${line#*"$tab"}
  if [ "$same" -gt 1 ]; then
    # adb -s would reach one of them, which one by chance: each of them is refused.
    (job=$j; shared "$same" "$s") 2>/dev/null
    echo finished >"$j/state"
    continue
  fi
  if [ "$st" != device ]; then
    # Refused here, with the reason the script gives for one device.
    (job=$j; state_help "$s" "$st") 2>/dev/null
    echo finished >"$j/state"
    continue
  fi
  # The transcript's name: made here, never over an existing file.
  f=adb-install-$(safe_name "$s")-$stamp.log
  k=1
  while ! (set -C; : >"$f") 2>/dev/null; do
    k=$((k + 1))
    [ "$k" -le 100 ] || break
    f=adb-install-$(safe_name "$s")-$stamp-$k.log
  done
  if [ "$k" -gt 100 ]; then
    (job=$j; die "could not create a transcript file ($f) in $PWD") 2>/dev/null
    echo finished >"$j/state"
    continue
  fi
  printf '%s\n' "$f" >"$j/file"
  echo queued >"$j/state"
done <"$tmp/devices"

elapsed() {  # elapsed SECONDS: "42s", "3m05s"
  if [ "$1" -lt 60 ]; then printf '%ss' "$1"; else printf '%dm%02ds' $(($1 / 60)) $(($1 % 60)); fi
}
# summary JOB: the short form of a finished job's outcome.
summary() {
  outcome=$(sed -n 1p "$1/result" 2>/dev/null)
  detail=$(sed -n 2p "$1/result" 2>/dev/null)
  case $outcome in
    installed) echo installed ;;
    ran) if [ "$detail" = 0 ]; then echo "ran"; else echo "ran, exit status $detail"; fi ;;
    failed) echo "failed: $detail" ;;
    refused) echo "refused: $detail" ;;
    lost | interrupted) echo "$detail" ;;
    *) echo "failed: the run ended without an outcome (exit status $(cat "$1/exit" 2>/dev/null))" ;;
  esac
}

# Ctrl-C (SIGINT) or SIGTERM: no device is started any more, the local jobs end, the table says
# where each device was. A second Ctrl-C also asks each installer started to stop.
interrupted="" again=""
# shellcheck disable=SC2317  # called by the traps
on_signal() { if [ -z "$interrupted" ]; then interrupted=$1; else again=$1; fi; }
trap 'on_signal INT' INT
trap 'on_signal TERM' TERM
# below PID...: these processes and all below them, one a line, as far as they are in our process
# group: what a job started here. A program that started its own session (as the device side of a
# test's adb does) is not ours to end.
group=$(ps -o pgid= -p $$ 2>/dev/null | tr -d ' ')
below() {
  { ps -A -o pid= -o ppid= -o pgid= 2>/dev/null || ps -o pid= -o ppid= -o pgid=; } |
    awk -v roots="$*" -v g="$group" '
      { parent[$1] = $2; pg[$1] = $3 }
      END {
        n = split(roots, r, " ")
        for (i = 1; i <= n; i++) if (r[i] in parent) want[r[i]] = 1
        for (more = 1; more;) {
          more = 0
          for (p in parent) if (!(p in want) && (parent[p] in want) && (g == "" || pg[p] == g)) { want[p] = 1; more = 1 }
        }
        for (p in want) print p
      }'
}
# end_jobs JOB...: ends every process of these jobs: stopped first, so that none starts another
# unseen, then sent SIGTERM (SIGKILL for one still there after 5 s).
end_jobs() {
  ej_roots=""
  for ej in "$@"; do ej_roots="$ej_roots $(cat "$ej/pid" 2>/dev/null)"; done
  ej_all=""
  for ej_round in 1 2 3 4 5 6 7 8; do
    ej_new=""
    # shellcheck disable=SC2086  # pids
    for ej_p in $(below $ej_roots); do
      case " $ej_all " in *" $ej_p "*) ;; *) ej_new="$ej_new $ej_p" ;; esac
    done
    [ -n "$ej_new" ] || break
    # shellcheck disable=SC2086  # pids
    kill -STOP $ej_new 2>/dev/null
    ej_all="$ej_all$ej_new" ej_roots=$ej_all
  done
  [ -n "$ej_all" ] || return 0
  # shellcheck disable=SC2086  # pids
  kill -TERM $ej_all 2>/dev/null
  # shellcheck disable=SC2086  # pids
  kill -CONT $ej_all 2>/dev/null
  ej_round=0
  while [ "$ej_round" -lt 25 ]; do
    ej_left=""
    for ej_p in $ej_all; do ! kill -0 "$ej_p" 2>/dev/null || ej_left="$ej_left $ej_p"; done
    [ -n "$ej_left" ] || break
    sleep 0.2 2>/dev/null || sleep 1
    ej_round=$((ej_round + 1))
  done
  # shellcheck disable=SC2086  # pids
  [ -z "$ej_left" ] || kill -KILL $ej_left 2>/dev/null
  wait
}
# stop_installer JOB: asks the installer that the job started to stop: SIGINT, as root, to the
# PID its lock file names, once that process runs the root-only copy (the same file, not a PID
# used again since). Prints what came of it: sent, none, or nothing (no answer).
stop_installer() {
  serial=$(cat "$1/serial") root_via=$(cat "$1/root" 2>/dev/null)
  stop="p=; IFS= read -r p </data/local/.velmora-installer.lock 2>/dev/null
case \$p in
  '' | *[!0-9]*) echo none ;;
  *) if [ \"\$(stat -L -c %d:%i /proc/\$p/exe 2>/dev/null)\" = \"\$(stat -c %d:%i $bin)\" ] &&
       kill -INT \$p; then echo sent; else echo none; fi ;;
esac"
  "$adb" -s "$serial" shell "$(as_root "$stop")" </dev/null 2>/dev/null | tr -d '\r'
}
running=0
while [ -z "$interrupted" ]; do
  busy=no
  i=0
  while [ "$i" -lt "$n" ] && [ -z "$interrupted" ]; do
    i=$((i + 1))
    j=$tmp/job.$i
    case $(cat "$j/state") in
      queued)
        busy=yes
        if [ "$jobs" -eq 0 ] || [ "$running" -lt "$jobs" ]; then
          running=$((running + 1))
          echo running >"$j/state"
          s=$(cat "$j/serial")
          f=$(cat "$j/file")
          date +%s >"$j/start"
          say "$(printable "$s"): started (transcript $f)"
          (
            (job=$j serial=$s work=$j transcript=$PWD/$f
            exec >"$transcript" 2>&1 </dev/null
            device_work)
            echo "$?" >"$j/exit"
          ) &
          echo "$!" >"$j/pid"
        fi
        ;;
      running)
        busy=yes
        if [ -e "$j/exit" ]; then
          running=$((running - 1))
          echo finished >"$j/state"
          date +%s >"$j/end"
          say "$(printable "$(cat "$j/serial")"): $(printable "$(summary "$j")") ($(elapsed $(($(cat "$j/end") - $(cat "$j/start")))))"
        fi
        ;;
    esac
  done
  [ "$busy" = yes ] || break
  sleep 0.2 2>/dev/null || sleep 1
done
if [ -n "$interrupted" ]; then
  say "interrupted ($interrupted): no device is started any more; ending the runs on this PC"
  cut_short=""
  i=0
  while [ "$i" -lt "$n" ]; do
    i=$((i + 1))
    j=$tmp/job.$i
    [ "$(cat "$j/state")" != running ] || cut_short="$cut_short $j"
  done
  # shellcheck disable=SC2086  # our own paths
  end_jobs $cut_short
  # Where each device was: a run that ended meanwhile keeps its outcome.
  launched=""
  for j in $cut_short; do
    date +%s >"$j/end"
    if [ -e "$j/exit" ] && [ -s "$j/result" ]; then continue; fi
    log=$(paste_cmd --log -s "$(cat "$j/serial")")
    if [ -e "$j/launched" ]; then
      launched="$launched $j"
      printf 'interrupted\ninterrupted: the installer may still run on the device; %s\n' "$log" >"$j/result"
    else
      printf 'interrupted\ninterrupted: before the installer ran\n' >"$j/result"
    fi
  done
  i=0
  while [ "$i" -lt "$n" ]; do
    i=$((i + 1))
    j=$tmp/job.$i
    [ "$(cat "$j/state")" != queued ] || printf 'interrupted\nnot started: interrupted\n' >"$j/result"
  done
  if [ -n "$launched" ] && [ "$interrupted" = INT ] && [ -z "$again" ]; then
    say "the installers already started go on on their devices;" \
      "Ctrl-C again within 5 s asks each of them to stop, as Ctrl-C on the device would."
    i=0
    while [ "$i" -lt 25 ] && [ -z "$again" ]; do
      sleep 0.2 2>/dev/null || sleep 1
      i=$((i + 1))
    done
  fi
  if [ -n "$launched" ] && [ "$again" = INT ]; then
    say "asking each installer started to stop (SIGINT, as root)"
    for j in $launched; do
      (stop_installer "$j" >"$j/stop") &
      echo "$!" >"$j/pid"
    done
    # At most 15 s for the answers.
    i=0
    while [ "$i" -lt 75 ]; do
      left=no
      for j in $launched; do ! kill -0 "$(cat "$j/pid")" 2>/dev/null || left=yes; done
      [ "$left" = yes ] || break
      sleep 0.2 2>/dev/null || sleep 1
      i=$((i + 1))
    done
    # shellcheck disable=SC2086  # our own paths
    end_jobs $launched
    for j in $launched; do
      log=$(paste_cmd --log -s "$(cat "$j/serial")")
      case $(cat "$j/stop" 2>/dev/null) in
        sent) m="interrupted: asked the installer to stop (SIGINT); $log" ;;
        none) m="interrupted: no installer was running there any more; $log" ;;
        *) m="interrupted: the installer may still run on the device (no answer to the stop request); $log" ;;
      esac
      printf 'interrupted\n%s\n' "$m" >"$j/result"
    done
  fi
else
  wait
fi

# The table, on standard output; the column of results (or details) last, as it varies most.
all_ok=yes
i=0
while [ "$i" -lt "$n" ]; do
  i=$((i + 1))
  j=$tmp/job.$i
  s=$(printable "$(cat "$j/serial")")
  f=$(cat "$j/file" 2>/dev/null) || f=-
  outcome=$(sed -n 1p "$j/result" 2>/dev/null)
  detail=$(sed -n 2p "$j/result" 2>/dev/null)
  t=-
  [ ! -f "$j/end" ] || t=$(elapsed $(($(cat "$j/end") - $(cat "$j/start"))))
  case $outcome in
    installed) ;;
    ran) [ "$detail" = 0 ] || all_ok=no ;;
    *) all_ok=no ;;
  esac
  case $mode in
    install | skip-device-check)
      printf '%s\t%s\t%s\t%s\t%s\t%s\n' "$s" "$(cat "$j/model" 2>/dev/null || echo ?)" \
        "$(cat "$j/machine" 2>/dev/null || echo ?)" "$t" "$f" "$(printable "$(summary "$j")")"
      ;;
    status)
      # The installer's --status --porcelain, key=value lines.
      if [ "$outcome" = ran ]; then
        tr -d '\r' <"$f" | awk -v s="$s" -v tab="$tab" '
          { i = index($0, "="); if (i > 1) v[substr($0, 1, i - 1)] = substr($0, i + 1) }
          END {
            inst = v["installed"] == "yes" ? (v["version"] != "" ? v["version"] : "unknown") : v["installed"] == "no" ? "none" : "?"
            prev = v["previous"] == "yes" ? (v["previous_version"] != "" ? v["previous_version"] : "unknown") : v["previous"] == "no" ? "none" : "?"
            sup = v["running"] == "yes" ? "running" : v["running"] == "no" ? "not running" : "?"
            note = v["lock"] == "held" ? "an installer run is in progress" : ""
            print s tab inst tab prev tab sup tab note }'
      else
        printf '%s\t?\t?\t?\t%s\n' "$s" "$(printable "$(summary "$j")")"
      fi
      ;;
    check-device)
      # The installer's --check-device --porcelain: the verdict, and what is missing for certain
      # (CONFIG_ANDROID_PARANOID_NETWORK's absence is no news).
      if [ "$outcome" = ran ]; then
        tr -d '\r' <"$f" | awk -v s="$s" -v f="$f" -v tab="$tab" '
          BEGIN { verdict = "unknown" }
          /^verdict=ok$/ { verdict = "can run containers" }
          /^verdict=blocked$/ { verdict = "cannot run containers" }
          /^device_control=missing$/ { missing = missing (missing == "" ? "" : " ") "device-control" }
          /^CONFIG_[A-Z0-9_]+=missing$/ && !/^CONFIG_ANDROID_PARANOID_NETWORK=/ {
            name = $0; sub(/=.*/, "", name); missing = missing (missing == "" ? "" : " ") name }
          END { print s tab verdict tab f tab (missing == "" ? "-" : missing) }'
      else
        printf '%s\t%s\t%s\t-\n' "$s" "$(printable "$(summary "$j")")" "$f"
      fi
      ;;
  esac
done >"$tmp/rows"
case $mode in
  status) header="SERIAL${tab}INSTALLED${tab}PREVIOUS${tab}SUPERVISORD${tab}NOTE" ;;
  check-device) header="SERIAL${tab}VERDICT${tab}TRANSCRIPT${tab}MISSING" ;;
  *) header="SERIAL${tab}MODEL${tab}ARCH${tab}TIME${tab}TRANSCRIPT${tab}RESULT" ;;
esac
{ printf '%s\n' "$header"; cat "$tmp/rows"; } | awk -F "$tab" '
  { for (c = 1; c <= NF; c++) { cell[NR, c] = $c; if (length($c) > w[c]) w[c] = length($c) } nf[NR] = NF }
  END {
    for (r = 1; r <= NR; r++) {
      line = ""
      for (c = 1; c <= nf[r]; c++)
        line = line (c < nf[r] ? sprintf("%-" w[c] "s  ", cell[r, c]) : cell[r, c])
      sub(/ +$/, "", line)
      print line
    }
  }'
case $interrupted in
  INT) exit 130 ;;
  TERM) exit 143 ;;
esac
[ "$all_ok" = yes ] || exit 1
exit 0
