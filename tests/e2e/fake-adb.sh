#!/bin/sh
# Stands in for adb and the Android device behind it, for the tests of tools/adb-install.sh (see
# adb.sh). The device is the end-to-end sandbox's root $FAKE_ADB_ROOT: its commands run there
# with chroot, as adbd's user (2000, or 0 once root), under /bin/sh; what the device is like
# comes from files in $FAKE_ADB_ROOT/velmora-adb/:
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
# On the device, /velmora-adb/bin comes first on PATH (uname, su and sha256sum as that device
# has them; adb.sh writes them). Pushed files get adbd's user and mode 0644: their mode is not
# relied on.
set -u
dev=${FAKE_ADB_ROOT:?FAKE_ADB_ROOT: the sandboxed device root}
conf=$dev/velmora-adb
tab='	'
printf '%s\n' "$*" >>"$conf/commands"
# Files are read with the shell's own read: adb-install.sh calls adb a few dozen times a case.
value() { v=$2; [ -f "$conf/$1" ] && IFS= read -r v <"$conf/$1"; }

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
  value target ""
  [ "$serial" = "$v" ] || { echo "adb: (fake) $serial is not the sandboxed device" >&2; exit 1; }
  value away 0
  if [ "$v" -gt 0 ]; then
    echo $((v - 1)) >"$conf/away"
    echo "adb: device '$serial' not found" >&2
    exit 1
  fi
  value uid 2000
  uid=$v
  value shell-v2 yes
  v2=$v
}

# on_device COMMAND: runs the command line with the device's sh, as adbd's user.
on_device() {
  chroot --userspec="$uid:$uid" --groups="$uid" "$dev" /usr/bin/env -i \
    PATH=/velmora-adb/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/ SHELL=/bin/sh /bin/sh -c "$1"
}
# on_terminal COMMAND: the same on a pseudo-terminal (without echo, so that answers sent ahead do
# not land at random places in the output), standard input copied to it; its exit status.
on_terminal() {
  chroot --userspec="$uid:$uid" --groups="$uid" "$dev" /usr/bin/env -i \
    PATH=/velmora-adb/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LANG=C.UTF-8 HOME=/ SHELL=/bin/sh TERM=dumb script -E never -qefc "$1" /dev/null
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
      echo 0 >"$conf/uid"
      echo 1 >"$conf/away"
      echo "restarting adbd as root"
    else
      echo "adbd cannot run as root in production builds"
      exit 1
    fi
    ;;
  push)
    pick
    [ $# -eq 2 ] || { echo "adb: push needs SOURCE and DESTINATION (fake)" >&2; exit 1; }
    to=$2
    [ -d "$dev$to" ] && to=$to/${1##*/}
    cp "$1" "$dev$to" || exit 1
    if [ -f "$conf/damage-push" ]; then
      last=$(tail -c 1 "$dev$to")
      truncate -s -1 "$dev$to"
      if [ "$last" = X ]; then printf Y >>"$dev$to"; else printf X >>"$dev$to"; fi
    fi
    chown "$uid:$uid" "$dev$to"
    chmod 0644 "$dev$to"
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
    if [ "$v2" = no ]; then
      on_terminal "$*" 2>&1
      exit 0
    elif [ "$terminal" = yes ]; then
      on_terminal "$*"
    else
      # Like adb, send the command whatever standard input has, whether it reads it or not.
      cat | on_device "$*"
    fi
    ;;
  exec-out)
    pick
    on_device "$*" </dev/null 2>&1
    exit 0
    ;;
  *) echo "adb: unknown command $cmd (fake)" >&2; exit 1 ;;
esac
