# shellcheck shell=bash
# The monotonic clock for the benchmarks' shell scripts (sourced): every
# duration and deadline comes from it, so that the system time set during a
# run (by NTP, by hand) changes no figure and ends no wait early.
#
#   stamp VAR         sets VAR to the monotonic clock in seconds, to the
#                     microsecond. One python process answers every reading,
#                     so a reading starts no process; call it from the
#                     script's own shell, not from a subshell.
#   monotonic_seconds prints whole seconds since boot (for deadlines;
#                     works anywhere).
#
# Needs python3 (the standard library only).

coproc MONOTONIC_CLOCK {
  exec python3 -u -c 'import sys, time
for _ in sys.stdin:
    print("%.6f" % time.monotonic())'
}

stamp() {
  echo >&"${MONOTONIC_CLOCK[1]}" && read -r "$1" <&"${MONOTONIC_CLOCK[0]}"
}

monotonic_seconds() {
  local up rest
  read -r up rest </proc/uptime
  echo "${up%.*}"
}
