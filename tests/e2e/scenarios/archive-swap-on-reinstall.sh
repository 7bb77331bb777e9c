# A reinstall during which something swaps the cached archives after their digest check: the
# first run's supervisor (here the hook of the storage stage's attacker) renames an intruder's
# archives over the verified ones while the old services are stopped, and an app of the storage
# user (uid 1023) tries to write into them in place. The archives unpacked are the verified ones:
# the intruder's deployment script never runs.
DISKS=("usb-disk 40M")

scenario() {
  run_installer
  expect_rc 0

  local evil=$STATE/evil cache=/mnt/media_rw/usb-disk/Cache/installer
  mkdir -p "$evil/docker" "$evil/arm64_bin"
  printf '#!/system/bin/sh\ntouch /data/local/intruder-ran\n' >"$evil/docker/deploy-in-android.sh"
  printf '#!/system/bin/sh\necho intruder\n' >"$evil/arm64_bin/dockerd"
  tar -czf "$ROOT/tmp/evil-engine.tar.gz" -C "$evil" docker
  tar -czf "$ROOT/tmp/evil-tools.tar.gz" -C "$evil" arm64_bin
  chmod 0644 "$ROOT"/tmp/evil-*.tar.gz
  local bin=$ROOT/data/local/docker/bin
  mv "$bin/supervisord" "$bin/supervisord.real"
  cat >"$bin/supervisord" <<END
#!/system/bin/sh
setpriv --reuid=1023 --regid=1023 --clear-groups \
  sh -c 'cat /tmp/evil-engine.tar.gz >$cache/$ENGINE' 2>/dev/null
echo "in-place write as uid 1023: exit \$?"
for f in $ENGINE:/tmp/evil-engine.tar.gz $TOOLS:/tmp/evil-tools.tar.gz; do
  cp "\${f#*:}" $cache/.swap && mv $cache/.swap "$cache/\${f%%:*}" || exit 9
done
echo "archives swapped"
exec /data/local/docker/bin/supervisord.real "\$@"
END
  chmod 0755 "$bin/supervisord"

  run_installer
  expect_rc 0
  check "the archives were swapped during the supervisor stage" grep -q '^archives swapped' "$OUT"
  check "the in-place write as uid 1023 failed" \
    grep -q '^  in-place write as uid 1023: exit [1-9]' "$OUT"
  check "the run completed" grep -q '^安装完成！' "$OUT"
  expect_absent /data/local/intruder-ran
  expect_same /data/local/docker/deploy-in-android.sh "$SAMPLE_PAYLOAD/docker/deploy-in-android.sh"
  expect_same /data/local/docker/bin/dockerd "$SAMPLE_PAYLOAD/arm64_bin/dockerd"
}
