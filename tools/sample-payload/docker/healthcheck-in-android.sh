#!/system/bin/sh
# Health check of the Velmora sample payload. The installer runs it as
#   sh /data/local/docker/healthcheck-in-android.sh <storage root>
# once the deployment script has succeeded; exit status 0 means the engine is up. The sample's
# only service is its stand-in supervisor, which the deployment script started in the background:
# it passes when that supervisor runs, waiting a few seconds for it to write its pid file.
here=$(cd "$(dirname "$0")" && pwd)
pidfile="$here/run/supervisord.pid"

tries=0
while [ "$tries" -lt 50 ]; do
  if [ -f "$pidfile" ] && kill -0 "$(cat "$pidfile")" 2>/dev/null; then
    echo "示例健康检查: supervisord 正在运行"
    exit 0
  fi
  tries=$((tries + 1))
  sleep 0.1
done
echo "示例健康检查: supervisord 未运行" >&2
exit 1
