#!/system/bin/sh
# Deployment script of the Velmora sample payload. The installer runs it as
#   sh /data/local/docker/deploy-in-android.sh <storage root>
# after placing the payload's programs in /data/local/docker/bin. It does harmless, visible work:
# lays out a data directory under the storage root, records what it did there and starts the
# stand-in supervisor. Exit status 0 means the installation is complete.
root="$1"
if [ -z "$root" ]; then
  echo "用法: deploy-in-android.sh <存储目录>" >&2
  exit 2
fi
here=$(cd "$(dirname "$0")" && pwd)
bin="$here/bin"
data="$root/docker-data"

echo "示例部署: 存储目录 $root"
mkdir -p "$data/containers" "$data/volumes" "$here/run" || exit 1
"$bin/dockerd" --version >"$data/engine-version" || exit 1
printf 'storage=%s\nengine=%s\n' "$root" "$(cat "$data/engine-version")" >"$data/deployed" || exit 1
echo "示例部署: 数据目录 $data 已就绪"
echo "示例部署: 这是测试载荷，不含真实的 Docker 引擎" >&2

# The supervisor runs on after this script; its output goes to a log, not to the installer.
"$bin/supervisord" </dev/null >>"$data/supervisord.log" 2>&1 &
echo "示例部署: supervisord 已在后台启动"
echo "示例部署: 完成"
