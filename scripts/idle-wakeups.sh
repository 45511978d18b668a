#!/usr/bin/env bash
# Idle cost of the endpoint harness with N SIP accounts registered with kamailio on
# loopback: CPU share and wake-ups per second (voluntary context switches of all its
# threads) over S seconds, and the system calls by kind (strace -c -f) over the same
# time, or where its CPU goes (perf record). Usage:
# scripts/idle-wakeups.sh <harness> [accounts=1] [seconds=10] [strace|perf]
# Extra environment (KCTI_CONN_PROVIDER=select ...) passes to the harness.
set -euo pipefail
harness=$1
accounts=${2:-1}
seconds=${3:-10}
mode=${4:-}
root=$(cd "$(dirname "$0")/.." && pwd)
dir=$(mktemp -d /tmp/idle.XXXXXX)
port=$((20000 + RANDOM % 15000))
base=$((41000 + RANDOM % 4000))
password=secret-idle
sed -e "s/@ADDR@/127.0.0.1/" -e "s/@PORT@/$port/" -e "s#@CTL@#$dir/ctl.sock#" -e "s/@PASSWORD@/$password/" \
  "$root/endpoint/signalling/tests/kamailio/account_registrar.cfg" >"$dir/kamailio.cfg"
timeout $((seconds * 3 + 120)) kamailio -f "$dir/kamailio.cfg" -DD -E -Y "$dir" -P "$dir/kamailio.pid" \
  >"$dir/kamailio.log" 2>&1 &
kamailio_pid=$!
sets=""
for ((i = 0; i < accounts; i++)); do
  sets+="<Connectivity user=\"$((1001 + i))\" server=\"127.0.0.1:$port\" protocol=\"UDP\"/>"
done
cat >"$dir/endpoint.config" <<XML
<?xml version="1.0" encoding="utf-8"?>
<SipEndpoint xmlns="urn:softphone:sip-endpoint:configuration">
<Container name="Basic">$sets</Container>
<Container name="Korvane"><settings>
<domain name="policy"><section name="endpoint">
<setting name="public_address" value="127.0.0.1"/>
<setting name="sip_port_min" value="$base"/><setting name="sip_port_max" value="$((base + accounts + 20))"/>
</section></domain>
<domain name="proxies"><section name="proxy0"><setting name="password" value="$password"/>
<setting name="reg_timeout" value="600"/></section></domain>
<domain name="system"><section name="diagnostics"><setting name="log_level" value="2"/>
<setting name="log_file" value="$dir/harness.log"/></section></domain>
</settings></Container>
</SipEndpoint>
XML
for _ in $(seq 100); do [ -S "$dir/ctl.sock" ] && break; sleep 0.1; done
mkfifo "$dir/in"
sleep $((seconds * 3 + 100)) >"$dir/in" &
hold_pid=$!
timeout $((seconds * 3 + 90)) "$harness" -sip "$dir/endpoint.config" <"$dir/in" >"$dir/out" 2>&1 &
harness_pid=$!
for _ in $(seq 600); do
  [ "$(grep -c 'event 0 200 5 Ok' "$dir/out" || true)" -ge "$accounts" ] && break
  sleep 0.1
done
registered=$(grep -c 'event 0 200 5 Ok' "$dir/out" || true)
# The process under timeout is the harness itself (timeout forks it).
pid=$(pgrep -P "$harness_pid" | head -1)
pid=${pid:-$harness_pid}
sleep 2
switches() { cat /proc/"$pid"/task/*/status 2>/dev/null | awk '/^voluntary_ctxt_switches/ {s += $2} END {print s}'; }
ticks() { awk '{print $14 + $15}' /proc/"$pid"/stat; }
hz=$(getconf CLK_TCK)
s0=$(switches); t0=$(ticks); threads=$(ls /proc/"$pid"/task | wc -l)
if [ "$mode" = strace ]; then
  timeout -s INT "$seconds" strace -c -f -q -p "$pid" -o "$dir/strace.txt" || true
elif [ "$mode" = perf ]; then
  timeout -s INT "$seconds" perf record -F 999 -g -p "$pid" -o "$dir/perf.data" >/dev/null 2>&1 || true
  perf report -i "$dir/perf.data" --no-children --sort symbol --stdio 2>/dev/null | grep -E '^ +[0-9]' | head -25 >"$dir/perf.txt"
else
  sleep "$seconds"
fi
s1=$(switches); t1=$(ticks)
echo "accounts=$accounts registered=$registered threads=$threads seconds=$seconds"
awk -v a="$s0" -v b="$s1" -v t="$seconds" 'BEGIN {printf "wake-ups/s=%.1f\n", (b - a) / t}'
awk -v a="$t0" -v b="$t1" -v t="$seconds" -v hz="$hz" 'BEGIN {printf "cpu=%.2f%% of a core\n", 100 * (b - a) / hz / t}'
[ -f "$dir/strace.txt" ] && head -25 "$dir/strace.txt"
[ -f "$dir/perf.txt" ] && cat "$dir/perf.txt"
kill "$hold_pid" 2>/dev/null || true
for _ in $(seq 50); do kill -0 "$harness_pid" 2>/dev/null || break; sleep 0.1; done
kill "$harness_pid" 2>/dev/null || true
kill "$kamailio_pid" 2>/dev/null || true
wait 2>/dev/null || true
rm -rf "$dir"
