// The set-up both namespace tests run first: /sys mounted again so that /sys/class/net
// shows the namespace's interfaces, loopback up, a veth pair with two IPv4 networks
// (10.77.0.5/24 and 192.0.2.9/24) brought up, waiting for its carrier.
#pragma once

#define KS_NETNS_VETH_SETUP                                                                                           \
  "set -e\n"                                                                                                          \
  "mount -t sysfs sysfs /sys\n"                                                                                       \
  "ip link set lo up\n"                                                                                               \
  "ip link add veth0 type veth peer name veth1\n"                                                                     \
  "ip addr add 10.77.0.5/24 dev veth0\n"                                                                              \
  "ip addr add 192.0.2.9/24 dev veth1\n"                                                                              \
  "ip link set veth0 up\n"                                                                                            \
  "ip link set veth1 up\n"                                                                                            \
  "for i in $(seq 100); do\n"                                                                                         \
  "  [ \"$(cat /sys/class/net/veth0/operstate)\" = up ] && [ \"$(cat /sys/class/net/veth1/operstate)\" = up ] && break\n" \
  "  sleep 0.05\n"                                                                                                    \
  "done\n"
