#!/bin/sh
# Captures the SDP offers of baresip (srtp and ice modules, SDES mandatory) and linphonec
# calling a sipp UAS on 127.0.0.1, inside a private network namespace (loopback and one veth
# pair of its own), with tshark on lo; writes the bodies as <out>/baresip_srtp_ice.sdp and
# <out>/linphonec.sdp. Needs root (unshare -n), baresip-core, linphone-cli, sip-tester and
# tshark. The bodies are kept in the tests, which never run this script: it documents (and
# repeats) how they were taken. Every peer runs under timeout.
# Usage: capture_peer_sdp.sh <out dir>   (KEEP=1 keeps the pcaps and peer logs)
set -eu
out=$(cd "${1:?out dir}" && pwd)
if [ -z "${SDP_CAPTURE_IN_NS:-}" ]; then
  exec env SDP_CAPTURE_IN_NS=1 KEEP="${KEEP:-}" timeout 120 unshare -n "$0" "$out"
fi
ip link set lo up
# baresip's ICE gathers only on a non-loopback interface: a veth pair with a documentation
# address gives it one; both ends stay in this namespace, so its packets go over lo.
ip link add sdpcap0 type veth peer name sdpcap1
ip addr add 192.0.2.10/24 dev sdpcap0
ip link set sdpcap0 up
ip link set sdpcap1 up
ip route add default via 192.0.2.1 dev sdpcap0
work=$(mktemp -d)
[ -n "${KEEP:-}" ] && echo "work: $work" || trap 'rm -rf "$work"' EXIT

# One call: start tshark and a sipp UAS on port 35060, run the caller, extract the INVITE's body.
# $1 name, then the caller's command line.
capture() {
  name=$1
  shift
  timeout 60 tshark -n -i lo -f "udp port 35060" -w "$work/$name.pcap" >"$work/$name.tshark" 2>&1 &
  tpid=$!
  i=0
  until grep -q "Capture started" "$work/$name.tshark" 2>/dev/null; do
    i=$((i + 1)); [ $i -lt 100 ] || break; sleep 0.1
  done
  sleep 1
  timeout 40 sipp -sn uas -p 35060 -i 127.0.0.1 -nostdin -m 1 >"$work/$name.sipp" 2>&1 &
  spid=$!
  sleep 0.5
  "$@" >"$work/$name.log" 2>&1 || true
  sleep 1
  kill "$spid" 2>/dev/null || true
  kill -INT "$tpid" 2>/dev/null || true
  wait "$tpid" 2>/dev/null || true
  tshark -n -r "$work/$name.pcap" -Y 'sip.Method == "INVITE" && sdp' -T fields -e udp.payload 2>/dev/null | head -1 |
    python3 -c 'import sys,binascii; m=binascii.unhexlify(sys.stdin.read().strip().replace(":","")); sys.stdout.buffer.write(m.split(b"\r\n\r\n",1)[1])' \
      >"$out/$name.sdp"
  echo "$name: $(wc -c <"$out/$name.sdp") bytes"
}

# baresip: srtp-mand with ICE, its default audio codecs, a sine as source, no sound card.
mkdir -p "$work/baresip"
cat >"$work/baresip/config" <<CONF
poll_method		epoll
sip_listen		127.0.0.1:35062
audio_player		aubridge,nil
audio_source		ausine,1000
audio_alert		aubridge,nil
audio_srate		48000
audio_channels		2
ausrc_srate		48000
ausrc_channels		2
net_interface		127.0.0.1
rtp_ports		36000-36100
module_path		/usr/lib/baresip/modules
module			stdio.so
module			g711.so
module			g722.so
module			opus.so
module			ausine.so
module			aubridge.so
module			srtp.so
module			ice.so
module_app		account.so
module_app		menu.so
CONF
echo "<sip:alice@127.0.0.1:35062>;regint=0;mediaenc=srtp-mand;medianat=ice" >"$work/baresip/accounts"
capture baresip_srtp_ice timeout 15 baresip -f "$work/baresip" -e "/dial sip:bob@127.0.0.1:35060" -t 4

# linphonec's core (linphone-daemon of linphone-cli, commands on stdin): its default codecs,
# SIP on 35064. It opens its SIP ports only once its database folder exists.
mkdir -p "$work/linphone/.local/share/linphone"
cat >"$work/linphone/linphonerc" <<CONF
[sip]
sip_port=35064
sip_tcp_port=0
sip_tls_port=0
[rtp]
audio_rtp_port=36200
CONF
capture linphonec sh -c "(sleep 3; echo 'call sip:bob@127.0.0.1:35060'; sleep 3; echo quit) |
  HOME=$work/linphone timeout 15 linphone-daemon --config $work/linphone/linphonerc"
