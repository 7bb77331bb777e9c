#!/bin/sh
# Stands in for adb and the Android device behind it, for the tests of tools/adb-install.sh (see
# adb.sh). The device is the end-to-end sandbox's root $FAKE_ADB_ROOT: its commands run there
# with chroot, as adbd's user (2000, or 0 once root), as on Android: under mksh (Android's
# /system/bin/sh), with toybox's commands and no others on PATH (/velmora-adb/android, made by
# adb.sh), each in a session of its own, as under adbd: what a device runs goes on when the adb
# on the PC ends. What the device is like comes from files in $FAKE_ADB_ROOT/velmora-adb/:
#   devices      the `adb devices` lines, "SERIAL<tab>STATE"
#   target       the serial of the sandboxed device; commands for any other one fail, so that a
#                run on the wrong device shows
#   uid          adbd's user id (2000 when missing)
#   adb-root     what `adb root` does: "restart" (adbd comes back as root, after being away for
#                one call), or anything else: a production build, which refuses
#   shell-v2     "no": a device without adb's shell protocol (as older adbd): every shell command
#                runs on a pseudo-terminal (CR LF line ends, standard error merged) and adb exits
#                0 whatever the command's status
#   damage-push  present: the pushed file arrives with its last byte changed
#   away         calls left until the device is back after `adb root`
#   commands     every adb command line received, one a line, for reading a failure
#   drop-after   a text: the installer's run loses its connection once its output holds that
#                text (adb exits 255 and the device is offline in `devices`), while the
#                installer runs on there and its output goes to dropped-output
# Several devices: a serial with a directory serials/SERIAL ("/" as "_") is a sandboxed device
# too, whose files there take the place of those above (uid, arch, drop-after, ...); its own
# data-local directory there is its /data/local (bound over it in a mount namespace of its
# commands), so that devices run side by side without meeting. Commands on the device see the
# serial as VELMORA_ADB_SERIAL.
# On the device, /velmora-adb/bin comes first on PATH (uname, su, sha256sum, getprop and dmesg
# as that device has them, each reading its setting with `setting NAME`: arch, su, props,
# dmesg; adb.sh writes them). Pushed files get adbd's user and mode 0644: their mode is not
# relied on.
set -u
dev=${FAKE_ADB_ROOT:?FAKE_ADB_ROOT: the sandboxed device root}
conf=$dev/velmora-adb
tab='	'
printf '%s\n' "$*" >>"$conf/commands"
# Files are read with the shell's own read: adb-install.sh calls adb a few dozen times a case.
# A device's own file comes first ($own: its directory, once picked).
own=""
value() {
  v=$2
  if [ -n "$own" ] && [ -f "$own/$1" ]; then
    IFS= read -r v <"$own/$1"
  elif [ -f "$conf/$1" ]; then
    IFS= read -r v <"$conf/$1"
  fi
}
put() { echo "$2" >"${own:-$conf}/$1"; }  # put NAME VALUE: the device's own, where it has one

serial=${ANDROID_SERIAL:-}
while [ $# -gt 0 ]; do
  case $1 in
    -s) serial=$2; shift 2 ;;
    -d | -e) shift ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "adb: no command" >&2; exit 1; }
cmd=$1
shift
listing() {
  while IFS= read -r l; do
    case $l in *"$tab"*) printf '%s\n' "$l" ;; esac
  done <"$conf/devices"
}

# pick: the device for a device command, or the failure adb reports.
pick() {
  n=0 line=""
  while IFS= read -r l; do
    case $l in *"$tab"*) ;; *) continue ;; esac
    if [ -z "$serial" ]; then
      n=$((n + 1)) line=$l
    elif [ "${l%%"$tab"*}" = "$serial" ]; then
      n=1 line=$l
      break
    fi
  done <"$conf/devices"
  if [ -n "$serial" ] && [ -z "$line" ]; then
    echo "adb: device '$serial' not found" >&2
    exit 1
  fi
  case $n in
    0) echo "adb: no devices/emulators found" >&2; exit 1 ;;
    1) ;;
    *) echo "adb: more than one device/emulator" >&2; exit 1 ;;
  esac
  serial=${line%%"$tab"*}
  state=${line#*"$tab"}
  [ "$state" = device ] || { echo "adb: device $state" >&2; exit 1; }
  name=$(printf '%s' "$serial" | tr / _)
  [ ! -d "$conf/serials/$name" ] || own=$conf/serials/$name
  value target ""
  [ "$serial" = "$v" ] || [ -n "$own" ] ||
    { echo "adb: (fake) $serial is not the sandboxed device" >&2; exit 1; }
  value away 0
  if [ "$v" -gt 0 ]; then
    put away $((v - 1))
    echo "adb: device '$serial' not found" >&2
    exit 1
  fi
  value uid 2000
  uid=$v
  value shell-v2 yes
  v2=$v
}

# in_device PROGRAM...: runs it in the device's root as adbd's user, in a session of its own,
# with the device's own /data/local where it has one.
in_device() {
  if [ -n "$own" ] && [ -d "$own/data-local" ]; then
    # shellcheck disable=SC2016  # for that sh
    setsid -w unshare --mount sh -c 'mount --bind "$1" "$2/data/local" && shift 2 && exec "$@"' sh \
      "$own/data-local" "$dev" chroot --userspec="$uid:$uid" --groups="$uid" "$dev" "$@"
  else
    setsid -w chroot --userspec="$uid:$uid" --groups="$uid" "$dev" "$@"
  fi
}
# The device's PATH, and its sh.
device_path=/velmora-adb/bin:/velmora-adb/android
device_sh=/velmora-adb/android/sh
# on_device COMMAND: runs the command line with the device's sh, as adbd's user.
on_device() {
  in_device /usr/bin/env -i PATH=$device_path LANG=C.UTF-8 HOME=/ SHELL=/system/bin/sh \
    VELMORA_ADB_SERIAL="$name" $device_sh -c "$1"
}
# on_terminal COMMAND: the same on a pseudo-terminal (without echo, so that answers sent ahead do
# not land at random places in the output), standard input copied to it; its exit status.
on_terminal() {
  in_device /usr/bin/env -i PATH=$device_path LANG=C.UTF-8 HOME=/ SHELL=$device_sh TERM=dumb \
    VELMORA_ADB_SERIAL="$name" /usr/bin/script -E never -qefc "$1" /dev/null
}
# went_offline: the device's line in `devices` says offline from now on.
went_offline() {
  awk -F "$tab" -v s="$serial" -v OFS="$tab" '$1 == s { $2 = "offline" } { print }' \
    "$conf/devices" >"$conf/devices.new" && mv "$conf/devices.new" "$conf/devices"
}

case $cmd in
  version) echo "Android Debug Bridge version 1.0.41 (fake, for the tests of adb-install.sh)" ;;
  start-server | kill-server) ;;
  devices)
    echo "List of devices attached"
    listing
    echo
    ;;
  get-state) pick; echo device ;;
  features)
    pick
    if [ "$v2" != no ]; then printf 'shell_v2\ncmd\nstat_v2\nls_v2\nfixed_push_mkdir\n'; else echo cmd; fi
    ;;
  root)
    pick
    value adb-root refuse
    if [ "$uid" = 0 ]; then
      echo "adbd is already running as root"
    elif [ "$v" = restart ]; then
      put uid 0
      put away 1
      echo "restarting adbd as root"
    else
      echo "adbd cannot run as root in production builds"
      exit 1
    fi
    ;;
  push)
    pick
    [ $# -eq 2 ] || { echo "adb: push needs SOURCE and DESTINATION (fake)" >&2; exit 1; }
    to=$dev$2
    case $2 in
      /data/local/*) [ -z "$own" ] || [ ! -d "$own/data-local" ] || to=$own/data-local/${2#/data/local/} ;;
    esac
    [ -d "$to" ] && to=$to/${1##*/}
    cp "$1" "$to" || exit 1
    if [ -f "$conf/damage-push" ]; then
      last=$(tail -c 1 "$to")
      truncate -s -1 "$to"
      if [ "$last" = X ]; then printf Y >>"$to"; else printf X >>"$to"; fi
    fi
    chown "$uid:$uid" "$to"
    chmod 0644 "$to"
    echo "$1: 1 file pushed, 0 skipped."
    ;;
  shell)
    pick
    terminal=no
    while [ $# -gt 0 ]; do
      case $1 in
        -t) terminal=yes; shift ;;
        -T | -n | -x) shift ;;
        *) break ;;
      esac
    done
    [ $# -gt 0 ] || { echo "adb: (fake) no interactive shell" >&2; exit 1; }
    value drop-after ""
    run_of_installer=no
    case $* in
      *"then /data/local/.velmora-installer-bin/velmora-installer"*) run_of_installer=yes ;;
    esac
    if [ -n "$v" ] && [ "$run_of_installer" = yes ]; then
      # The connection drops once the output holds the text; the run goes on there.
      out=${own:-$conf}/dropped-output
      on_device "$*" </dev/null >"$out" 2>&1 &
      while ! grep -qF -- "$v" "$out" && kill -0 $! 2>/dev/null; do sleep 0.05; done
      cat "$out"
      went_offline
      echo "adb: connection to device lost (fake)" >&2
      exit 255
    fi
    if [ "$v2" = no ]; then
      on_terminal "$*" 2>&1
      exit 0
    elif [ "$terminal" = yes ]; then
      on_terminal "$*"
    else
      # Like adb, send the command whatever standard input has, whether it reads it or not; and
      # end when the command has, whatever is left of standard input.
      fifo=${own:-$conf}/stdin.$$
      rm -f "$fifo"
      mkfifo "$fifo"
      exec 3<&0
      cat <&3 >"$fifo" &
      on_device "$*" <"$fifo"
      rc=$?
      kill $! 2>/dev/null
      rm -f "$fifo"
      exit "$rc"
    fi
    ;;
  exec-out)
    pick
    on_device "$*" </dev/null 2>&1
    exit 0
    ;;
  *) echo "adb: unknown command $cmd (fake)" >&2; exit 1 ;;
esac
