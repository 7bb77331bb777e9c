# The console goes away in the middle of a run, three ways: the reader of a pipe exits after three
# lines (EPIPE), the process group gets SIGHUP during a download, and the pty hangs up while the
# deployment script runs (SIGHUP, then EIO on every write). Each run completes, and the device's
# log holds the whole transcript.
DISKS=("usb-disk 40M")

# on_pty OUT MARKER: runs the installer on a pty as an adb shell would, copying what it shows to
# OUT until MARKER appears, then hangs the pty up (closes its master) and waits for the installer.
# Prints the exit status.
on_pty() {
  # shellcheck disable=SC2086  # RUN_PREFIX: the emulator, or nothing
  "$E2E_PYTHON" - "$1" "$2" "$ROOT" $RUN_PREFIX "$INSTALLER_AT" <<'PY'
import os, pty, select, shutil, sys, time
out_path, marker, root, command = sys.argv[1], sys.argv[2].encode(), sys.argv[3], sys.argv[4:]
path = os.environ["PTY_PATH"]
pid, master = pty.fork()
if pid == 0:
    os.execve(shutil.which("chroot"), ["chroot", root] + command,
              {"PATH": path, "LANG": "C.UTF-8"})
seen = b""
deadline = time.time() + 60
with open(out_path, "wb") as out:
    while marker not in seen and time.time() < deadline:
        if select.select([master], [], [], 1)[0]:
            try:
                data = os.read(master, 65536)
            except OSError:
                break
            if not data:
                break
            seen += data
            out.write(data)
os.close(master)
print(os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1]))
PY
}

scenario() {
  # 1. A pipe whose reader has gone.
  local err=$STATE/pipe.err rc
  device_installer </dev/null 2>"$err" | head -n 3 >"$STATE/pipe.head"
  rc=${PIPESTATUS[0]}
  [ "$rc" -eq 0 ] || fail "with a closed pipe: exit status $rc"
  [ -s "$err" ] && fail "with a closed pipe: standard error was written"
  expect_output "$STATE/pipe.head" < <(out_banner | head -n 3)
  runs=1
  expect_output "$ROOT$DEVICE_LOG" < <(out_installed /mnt/media_rw/usb-disk)

  # 2. SIGHUP to the installer's process group while the engine archive stalls at the CDN.
  serve_release stall "$RELEASE" --stall "$ENGINE" --stall-seconds 3 || return
  local out=$STATE/hup.out pid
  device_installer </dev/null >"$out" 2>"$out.err" &
  pid=$!  # timeout: the leader of the installer's process group
  wait_for_line "$STATE/mirror-cdn-stall.log" "stalling $ENGINE"
  kill -HUP -- "-$pid"
  wait "$pid"
  rc=$?
  [ "$rc" -eq 0 ] || fail "after SIGHUP: exit status $rc"
  check "the run after SIGHUP completed" grep -q '^安装完成！' "$out"
  cmp -s "$out" "$ROOT$DEVICE_LOG" || fail "the log is not the transcript of the run after SIGHUP"

  # 3. The pty hangs up while the deployment script runs.
  cp -a "$SAMPLE_PAYLOAD" "$STATE/payload-slow"
  printf 'echo "部署等待中"\nsleep 1\necho "部署继续"\n' >>"$STATE/payload-slow/docker/deploy-in-android.sh"
  new_release slow || return
  serve_release slow "$STATE/release-slow" || return
  rc=$(PTY_PATH=$DEVICE_PATH on_pty "$STATE/pty.out" "部署等待中")
  [ "$rc" = 0 ] || fail "after the pty hung up: exit status $rc"
  runs=3
  expect_output "$ROOT$DEVICE_LOG" < <(
    out_banner
    out_root /mnt/media_rw/usb-disk
    out_manifest
    out_fetched '${ENGINE}'
    out_fetched '${TOOLS}'
    out_supervisor_stopped
    out_unpacked
    out_deployed /mnt/media_rw/usb-disk | sed 's|^示例部署: 完成$|&\n部署等待中\n部署继续|'
  )
  expect_same /data/local/docker/deploy-in-android.sh "$STATE/payload-slow/docker/deploy-in-android.sh"
}
