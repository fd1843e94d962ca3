#!/usr/bin/env bash
# The main job on one machine: a data server with a sample disk, a host with
# the plug-in in a fresh PC directory, and the disk read through NBD twice,
# cold from the server and then warm from the cache, each pass checked
# against the image's SHA-256.
#
#   scripts/demo.sh [--size MiB] [--keep] [--screenshot FILE]
#
# --size: MiB of files on the disk (default 320). --keep: after both passes
# the server and the host keep running until Ctrl-C (SIGINT or SIGTERM), so
# that the printed commands can be tried against them, and the host's status
# page and metrics at the addresses printed. --screenshot: after both passes,
# a PNG of the status page taken by headless chromium (which `scripts/setup.sh`
# installs for the tests; the demo's own set-up does not).
#
# Installs what running needs and builds first, in a tree of its own without
# the tests. Everything it starts it stops again; everything it makes lives in
# one temporary directory, removed at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

usage() { echo "usage: scripts/demo.sh [--size MiB] [--keep] [--screenshot FILE]" >&2; exit 2; }
files_mib=320
keep=0
screenshot=""
while [ $# -gt 0 ]; do
  case "$1" in
    --size)
      [[ ${2:-} =~ ^[0-9]+$ ]] || usage
      files_mib=$2; shift 2 ;;
    --keep) keep=1; shift ;;
    --screenshot)
      [ -n "${2:-}" ] || usage
      screenshot=$(realpath -m "$2"); shift 2 ;;
    *) usage ;;
  esac
done

bash scripts/setup.sh run
echo "== building"
# Not the developers' build/linux-release: this tree has no tests (whose
# packages the run set leaves out), and a new compiler's warning must not
# stop the demo.
build=$root/build/demo
cmake --preset linux-release -B "$build" -DBUILD_TESTING=OFF -DTARNWICK_WERROR=OFF >/dev/null
cmake --build "$build" --target tarnwick tarnwick-host tarnwick-server >/dev/null

work=$(mktemp -d "${TMPDIR:-/tmp}/tarnwick-demo.XXXXXX")
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

# Waits (at most 30 s) for a line starting with $2 in file $1; prints its rest.
wait_line() {
  local i
  for i in $(seq 300); do
    if grep -q "^$2" "$1" 2>/dev/null; then grep -m1 "^$2" "$1" | cut -d' ' -f2-; return 0; fi
    sleep 0.1
  done
  echo "no '$2' line in $1:" >&2; cat "$1" >&2; return 1
}

echo "== making a sample disk: an ext4 file system with ${files_mib} MiB of files"
mkdir -p "$work/files/games" "$work/files/tools"
left=$files_mib
n=0
while [ "$left" -gt 0 ]; do
  size=$(( (n % 7) * 4 + 3 )); [ "$size" -gt "$left" ] && size=$left
  dir=$([ $((n % 3)) -eq 0 ] && echo tools || echo games)
  head -c "$((size * 1048576 + n * 4099))" /dev/urandom >"$work/files/$dir/file$n.bin"
  left=$((left - size)); n=$((n + 1))
done
# Room for the file system's own blocks; 4 KiB blocks, so the size is no
# multiple of the cache's 128 KiB blocks.
blocks=$(( (files_mib + files_mib / 8 + 32) * 256 + 3 ))
mke2fs -q -F -t ext4 -b 4096 -d "$work/files" "$work/demo.img" "$blocks"
rm -rf "$work/files"
image_sum=$(sha256sum "$work/demo.img" | cut -d' ' -f1)
image_size=$(stat -c %s "$work/demo.img")
echo "   $work/demo.img: $image_size bytes, sha256 $image_sum"

echo "== starting tarnwick-server"
"$build/server/tarnwick-server" --listen 127.0.0.1:0 --disk "demo=$work/demo.img" \
  >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
server=$(wait_line "$work/server.out" listening)
echo "   listening on $server"

echo "== starting tarnwick-host in a PC directory"
pc=$work/pc
mkdir -p "$pc"
cp "$build/host/program/tarnwick-host" "$build/src/libtarnwick.so" "$pc/"
printf '[local]\r\nnetbar=1\r\n[PluginChannel]\r\nSrvAddr=%s\r\nThreadNum=8\r\nCacheSize=1\r\npfa2=3,1,3\r\n' \
  "$server" >"$pc/Tarnwick.ini"
"$pc/tarnwick-host" --nbd 127.0.0.1:0 --http 127.0.0.1:0 >"$work/host.out" 2>"$work/host.err" &
pids+=($!)
wait_line "$work/host.out" ready >/dev/null
export_uri=$(grep -m1 '^disk demo ' "$work/host.out" | sed 's/.* export=//')
http=$(wait_line "$work/host.out" http)
echo "   export $export_uri, HTTP on $http"

# A progress bar where someone watches; nothing in a log.
progress=()
[ -t 2 ] && progress=(--progress)
failed=0
for pass in cold warm; do
  echo "== reading the whole disk through NBD ($pass)"
  # Timed on its own, then checked: the checksum is slower than the read.
  # The boot-time clock (to 10 ms), which a change of the system time leaves alone.
  read -r started _ </proc/uptime
  nbdcopy "${progress[@]}" "$export_uri" "$work/$pass.img"
  read -r ended _ </proc/uptime
  sum=$(sha256sum "$work/$pass.img" | cut -d' ' -f1)
  rm -f "$work/$pass.img"
  rate=$(awk -v b="$image_size" -v s="$started" -v e="$ended" 'BEGIN { d = e - s; if (d < 0.01) d = 0.01; printf "%.0f", b / 1048576 / d }')
  if [ "$sum" = "$image_sum" ]; then verdict="matches the image"; else verdict="DIFFERS from the image"; failed=1; fi
  echo "   $pass: $rate MiB/s, sha256 $sum $verdict"
done

if [ -n "$screenshot" ]; then
  echo "== a screenshot of the status page"
  # A few quiet seconds in the history, so that the charts show the reads
  # end; the page's own time runs ahead, so that its first polls are drawn.
  sleep 3
  if "$root/scripts/headless_chromium" --hide-scrollbars --window-size=1280,960 \
       --virtual-time-budget=5000 --screenshot="$screenshot" "http://$http/" >/dev/null; then
    echo "   $screenshot"
  else
    echo "   no screenshot (is chromium installed? scripts/setup.sh installs it)" >&2
    failed=1
  fi
fi

if [ "$keep" -eq 1 ]; then
  cat <<HINT
== running until Ctrl-C, which stops both and removes $work:
   tarnwick-server on $server, tarnwick-host: export $export_uri, HTTP on $http
   status page: http://$http/
   metrics:     http://$http/metrics
== by hand:
   nbdinfo --list ${export_uri%/*}
   nbdinfo $export_uri
   nbdcopy --progress $export_uri $work/copy.img
   qemu-img compare $export_uri $work/demo.img
   curl http://$http/host/status
   curl http://$http/metrics
   curl http://$http/host/history
   curl http://$http/VorEzoRoduvad/get_netbar_addr
   curl http://$http/barserver/api/disks
   curl --data-binary hello http://$http/host/netmsg/echo
HINT
  stop_asked=0
  trap 'stop_asked=1' INT TERM
  # Returns on the signal, or when either program ends by itself.
  wait -n "${pids[@]}" || true
  if [ "$stop_asked" -eq 0 ]; then
    echo "== a program ended by itself; stopping the other" >&2
    failed=1
  fi
  echo "== stopping"
  exit "$failed"
fi

cat <<HINT
== by hand, while a host runs (this one stops now):
   nbdinfo --list ${export_uri%/*}
   nbdinfo $export_uri
   nbdcopy --progress $export_uri copy.img
   qemu-img compare $export_uri image.img
   curl http://$http/host/status
   curl http://$http/VorEzoRoduvad/get_netbar_addr
   curl http://$http/barserver/api/disks
   curl --data-binary hello http://$http/host/netmsg/echo
HINT
exit "$failed"
