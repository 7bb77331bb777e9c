# shellcheck shell=bash
# For the scenarios that drive tools/adb-install.sh from a PC: the PC side (tests/e2e/fake-adb.sh
# as adb on PATH, a directory to run in) and the device behind the fake adb, which is the sandbox
# itself (see fake-adb.sh for what can be set). Sourced by such a scenario; adb_setup comes first.

# The serial of the sandboxed device, unless a case says otherwise.
ADB_SERIAL=R58M41ZTEST

# adb_android_tools DIR: the device's commands as on Android: each of toybox's, and sh as mksh
# (/system/bin/sh). Android's toybox has dd, tr and expr, which Debian's build leaves out, and its
# id names the shell user (2000), which has no entry in this machine's /etc/passwd, for which
# toybox's id fails: those four are coreutils' here.
adb_android_tools() {
  local dir=$1 tool
  if ! command -v mksh toybox >/dev/null; then
    fail "the Android device profile needs mksh and toybox (scripts/install-deps.sh)"
    return 1
  fi
  mkdir -p "$dir"
  for tool in $(toybox); do ln -sf /usr/bin/toybox "$dir/$tool"; done
  ln -sf "$(command -v mksh)" "$dir/sh"
  for tool in dd tr expr id; do ln -sf "/usr/bin/$tool" "$dir/$tool"; done
}

# adb_setup: the PC ($PC/bin with the fake adb, $PC/cwd to run in) and the device: one device,
# whose adbd is not root and refuses `adb root`, without su, with adb's shell protocol and this
# machine's architecture. /data/local/tmp belongs to the shell user (2000), as on Android, and
# holds no installer. The device's su is the real setuid one (the sandbox's PAM lets anyone
# use it), so that a command really runs as root only where the script asks for it.
adb_setup() {
  if [ ! -u /usr/bin/su ] || [ ! -f /etc/pam.d/su ] || ! command -v script chroot >/dev/null; then
    fail "the fake device needs util-linux's setuid su with /etc/pam.d/su, script and chroot"
    return 1
  fi
  PC=$STATE/pc
  ADB_CONF=$ROOT/velmora-adb
  mkdir -p "$PC/bin" "$PC/cwd" "$ADB_CONF/bin"
  adb_android_tools "$ADB_CONF/android" || return 1
  printf '#!/bin/sh\nexec sh "%s" "$@"\n' "$E2E_DIR/fake-adb.sh" >"$PC/bin/adb"
  cat >"$ADB_CONF/bin/setting" <<'EOF'
#!/system/bin/sh
# setting NAME: the device's file /velmora-adb/NAME, its own one first where several devices are
# sandboxed (/velmora-adb/serials/SERIAL/NAME); exit status 1 when there is neither.
own=/velmora-adb/serials/${VELMORA_ADB_SERIAL:-none}
if [ -n "${VELMORA_ADB_SERIAL:-}" ] && [ -e "$own/$1" ]; then exec cat "$own/$1"; fi
[ -e "/velmora-adb/$1" ] && exec cat "/velmora-adb/$1"
exit 1
EOF
  cat >"$ADB_CONF/bin/uname" <<'EOF'
#!/system/bin/sh
# The device's uname: -m answers the setting arch.
[ "$*" = -m ] && exec setting arch
exec /usr/bin/toybox uname "$@"
EOF
  cat >"$ADB_CONF/bin/stat" <<'EOF'
#!/system/bin/sh
# The device's stat: the file-system query of /data answers the setting data-statfs ("BLOCK_SIZE
# BLOCKS AVAILABLE") where it exists, for a device without room.
if [ "$*" = "-f -c %S %b %a /data" ] && setting data-statfs; then exit 0; fi
exec /usr/bin/toybox stat "$@"
EOF
  cat >"$ADB_CONF/bin/getprop" <<'EOF'
#!/system/bin/sh
# The device's getprop: the setting props ("[key]: [value]" lines), or one key's value.
if [ $# -eq 0 ]; then setting props; exit 0; fi
setting props | sed -n "s/^\[$1\]: \[\(.*\)\]\$/\1/p"
EOF
  cat >"$ADB_CONF/bin/dmesg" <<'EOF'
#!/system/bin/sh
# The device's kernel messages: the setting dmesg (none without it).
setting dmesg
exit 0
EOF
  cat >"$ADB_CONF/bin/su" <<'EOF'
#!/system/bin/sh
# The device's su, as the setting su says: works, drops-status (works but exits 0, as some
# builds do), denied (the user said no), or none.
case $(setting su 2>/dev/null) in
  works) exec /usr/bin/su -s /velmora-adb/android/sh "$@" ;;
  drops-status) /usr/bin/su -s /velmora-adb/android/sh "$@"; exit 0 ;;
  denied) echo "Permission denied" >&2; exit 1 ;;
  *) echo "/system/bin/sh: su: inaccessible or not found" >&2; exit 127 ;;
esac
EOF
  cat >"$ADB_CONF/bin/sha256sum" <<'EOF'
#!/system/bin/sh
# The device's sha256sum, missing where /velmora-adb/no-sha256sum exists (before Android 6).
# Where /velmora-adb/swap-after-check exists, a process of the shell user replaces the pushed
# /data/local/tmp/velmora-installer the moment each check has its answer (see swap-pushed).
# Where /velmora-adb/change-copy exists, the first check of a file in the root-only directory is
# followed by a change to that file (something with root between the copy's check and its run).
if [ -e /velmora-adb/no-sha256sum ]; then
  echo "/system/bin/sh: sha256sum: inaccessible or not found" >&2
  exit 127
fi
[ -e /velmora-adb/swap-after-check ] || [ -e /velmora-adb/change-copy ] ||
  exec /usr/bin/toybox sha256sum "$@"
/usr/bin/toybox sha256sum "$@"
rc=$?
case $* in
  /data/local/.velmora-installer-bin/*)
    if [ -e /velmora-adb/change-copy ] && rm /velmora-adb/change-copy; then printf X >>"$1"; fi ;;
esac
if [ ! -e /velmora-adb/swap-after-check ]; then
  :
elif [ "$(id -u)" = 2000 ]; then
  /velmora-adb/bin/swap-pushed
else
  /usr/bin/setpriv --reuid=2000 --regid=2000 --clear-groups /velmora-adb/bin/swap-pushed
fi
exit "$rc"
EOF
  cat >"$ADB_CONF/bin/swap-pushed" <<'EOF'
#!/system/bin/sh
# What another process of the shell user can do in its /data/local/tmp: renames a program of its
# own over the pushed installer. Should that program ever run, it leaves
# /data/local/tmp/swapped-in-ran holding its user id. Each swap adds a line to
# /data/local/tmp/swaps.
[ "$(id -u)" = 2000 ] || { echo "swap-pushed: not the shell user" >&2; exit 1; }
cd /data/local/tmp || exit 1
printf '#!/system/bin/sh\nid -u >>/data/local/tmp/swapped-in-ran\n' >.swap
chmod 0755 .swap
mv -f .swap velmora-installer && echo swapped >>swaps
EOF
  chmod 755 "$PC/bin/adb" "$ADB_CONF"/bin/*
  printf 'auth sufficient pam_permit.so\naccount sufficient pam_permit.so\nsession optional pam_permit.so\n' \
    >"$STATE/pam-su"
  mount --bind "$STATE/pam-su" "$ROOT/etc/pam.d/su"
  chown 2000:2000 "$ROOT/data/local/tmp"
  chmod 0771 "$ROOT/data/local/tmp"
  # shellcheck disable=SC2119  # the defaults
  adb_device
}

# adb_device [NAME=VALUE...]: the device as adb_setup makes it, then each NAME (a file of
# fake-adb.sh, adb.sh's wrappers or the stand-ins) set to VALUE (printf %b: \t and \n work).
# Leaves no installer, log or stand-in trace on the device, and no fetched log on the PC.
# shellcheck disable=SC2120  # the scenarios pass them
adb_device() {
  local f
  for f in devices target uid adb-root shell-v2 damage-push away su no-sha256sum swap-after-check \
    change-copy standin-status standin-read standin-log commands drop-after dropped-output props \
    dmesg data-statfs; do
    rm -f "$ADB_CONF/$f"
  done
  rm -rf "$ADB_CONF/serials"
  printf '%s\tdevice\n' "$ADB_SERIAL" >"$ADB_CONF/devices"
  echo "$ADB_SERIAL" >"$ADB_CONF/target"
  uname -m >"$ADB_CONF/arch"
  for f in "$@"; do
    printf '%b\n' "${f#*=}" >"$ADB_CONF/${f%%=*}"
  done
  rm -f "$ROOT/data/local/tmp/velmora-installer" "$ROOT/data/local/tmp/velmora-installer.log" \
    "$ROOT/data/local/tmp/standin-ran" "$ROOT/data/local/tmp/swaps" \
    "$ROOT/data/local/tmp/swapped-in-ran" "$PC"/cwd/*.log
  rm -rf "$ROOT/data/local/.velmora-installer-bin" "$ROOT/data/local/tmp/shell-dir"
}

# adb_serial SERIAL STATE [NAME=VALUE...]: one more device in `adb devices`, sandboxed as well,
# with its own settings (as adb_device's) and its own /data/local (see fake-adb.sh).
adb_serial() {
  local s=$1 st=$2 dir f
  shift 2
  dir=$ADB_CONF/serials/${s//\//_}
  mkdir -p "$dir/data-local/tmp"
  chmod 0751 "$dir/data-local"
  chown 2000:2000 "$dir/data-local/tmp"
  chmod 0771 "$dir/data-local/tmp"
  printf '%s\t%s\n' "$s" "$st" >>"$ADB_CONF/devices"
  for f in "$@"; do
    printf '%b\n' "${f#*=}" >"$dir/${f%%=*}"
  done
}

# adb_release_dir: prints a release directory for the installer under test, as users get one:
# the installer's own when it comes from scripts/build-release.sh (SHA256SUMS and adb-install.sh
# beside it), otherwise one made here from tools/adb-install.sh and tools/fetch-release.sh, with a
# BUILDINFO that names the mirrors.
adb_release_dir() {
  local dir name=velmora-installer-$ARCH
  dir=$(dirname "$INSTALLER")
  if [ "$(basename "$INSTALLER")" = "$name" ] && [ -f "$dir/adb-install.sh" ] &&
    grep -q " \*\{0,1\}$name\$" "$dir/SHA256SUMS" 2>/dev/null; then
    echo "$dir"
    return
  fi
  dir=$STATE/dist
  mkdir -p "$dir"
  cp "$E2E_SOURCE_DIR/tools/adb-install.sh" "$E2E_SOURCE_DIR/tools/fetch-release.sh" "$dir/"
  cp "$INSTALLER" "$dir/$name"
  # The mirrors the installer was built with, as scripts/build-release.sh records them.
  printf 'Mirrors: https://%s https://%s\n' "$CDN_HOST" "$SERVER_HOST" >"$dir/BUILDINFO"
  (cd "$dir" && sha256sum "$name" adb-install.sh fetch-release.sh BUILDINFO >SHA256SUMS)
  echo "$dir"
}

# run_adb_install DIST [ARG...]: runs DIST/adb-install.sh on the PC with the PC's sh ADB_SH
# (default sh: dash on Debian), in $PC/cwd, with the fake adb first on PATH (ADB_PATH replaces
# that PATH), ADB_ENV (NAME=VALUE words) added to the environment and ADB_STDIN (a file, default
# the null device) as standard input. Sets RC, OUT (standard output) and ERR (standard error), as
# run_installer does, so expect_output works.
run_adb_install() {
  local dist=$1
  shift
  runs=$((runs + 1))
  OUT=$STATE/run$runs.out ERR=$STATE/run$runs.err
  # shellcheck disable=SC2086  # ADB_ENV: words
  (cd "$PC/cwd" && env -i PATH="${ADB_PATH:-$PC/bin:/usr/sbin:/usr/bin:/sbin:/bin}" \
    FAKE_ADB_ROOT="$ROOT" LANG=C.UTF-8 ${ADB_ENV:-} \
    timeout 120 "${ADB_SH:-sh}" "$dist/adb-install.sh" "$@" <"${ADB_STDIN:-/dev/null}" >"$OUT" 2>"$ERR")
  # shellcheck disable=SC2034  # for the scenario
  RC=$?
}

# expect_root_owned DEVICE_PATH...: each belongs to root (made by the installer running as root).
expect_root_owned() {
  local f owner
  for f in "$@"; do
    owner=$(stat -c %u "$ROOT$f" 2>/dev/null) || { fail "$f does not exist"; continue; }
    [ "$owner" = 0 ] || fail "$f belongs to user $owner, not root"
  done
}

# expect_swap_never_ran [SWAPS]: with swap-after-check, the shell user did replace the pushed file
# (SWAPS times at least, default 1), and what it put there never ran, as root or at all.
expect_swap_never_ran() {
  local tmp=$ROOT/data/local/tmp swaps
  swaps=$(grep -c . "$tmp/swaps" 2>/dev/null)
  [ "${swaps:-0}" -ge "${1:-1}" ] ||
    fail "the shell user swapped the pushed file ${swaps:-0} times, not ${1:-1}"
  [ ! -e "$tmp/swapped-in-ran" ] ||
    fail "the shell user's program ran, as user(s) $(tr '\n' ' ' <"$tmp/swapped-in-ran")"
}
