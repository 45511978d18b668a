#!/usr/bin/python3
"""A DNS server with fixed SRV answers for the address cache tests.

Its answers keep the order written below (dnsmasq rotates the records of a name
between answers) and write SRV targets uncompressed, as RFC 2782 asks of servers
(the stack's resolver drops compressed ones). Names with a "silent" label are never
answered; every other name is NXDOMAIN. Each query is logged as one JSON line.
"""

import argparse
import json
import signal
import socket
import sys
import time

from dnslib import QTYPE, RCODE, RR, SRV, DNSHeader, DNSRecord

TTL = 300


class PlainSRV(SRV):
    """SRV whose target is written uncompressed."""

    def pack(self, buffer):
        buffer.pack("!HHH", self.priority, self.weight, self.port)
        buffer.encode_name_nocompress(self.target)


# name -> [(priority, weight, port, target)], in answer order. The answers stay
# below 512 bytes: the resolver sends no EDNS.
TABLE = {
    # priority 20 first: the lower priority must win anyway
    "_sip._udp.prio.x": [(20, 5, 5062, "b.x"), (10, 5, 5061, "a.x")],
    # equal priorities: the first wins whatever the weight
    "_sip._udp.equal.x": [(10, 1, 5071, "c.x"), (10, 100, 5072, "d.x")],
    # 21 records, one-letter targets "a" to "u"
    "_sip._udp.m.x": [(i, 0, 5100 + i, chr(ord("a") + i - 1)) for i in range(1, 22)],
}


class Stop(Exception):
    pass


def answer(data):
    query = DNSRecord.parse(data)
    q = query.q
    name = str(q.qname).rstrip(".").lower()
    header = DNSHeader(id=query.header.id, qr=1, rd=1, ra=1)
    if "silent" in name.split("."):
        return query, None
    records = TABLE.get(name)
    if records is None:
        header.rcode = RCODE.NXDOMAIN
        return query, DNSRecord(header, q=q).pack()
    reply = DNSRecord(header, q=q)
    if q.qtype == QTYPE.SRV:
        for prio, weight, port, target in records:
            reply.add_answer(RR(q.qname, QTYPE.SRV, rdata=PlainSRV(prio, weight, port, target), ttl=TTL))
    return query, reply.pack()


def main():
    p = argparse.ArgumentParser(description="Fixed-order SRV server for the address cache tests")
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, default=53)
    p.add_argument("--log", required=True)
    p.add_argument("--lifetime", type=float, default=600,
                   help="seconds before quitting on its own, so it never outlives a test run")
    args = p.parse_args()

    def stop(*_):
        raise Stop()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)
    try:
        sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        sock.bind((args.address, args.port))
    except OSError as e:
        print("sm_dns_crafted_server: %s" % e, file=sys.stderr)
        return 1
    sock.settimeout(1.0)
    log = open(args.log, "a", encoding="utf-8")
    print("ready", flush=True)
    deadline = time.monotonic() + args.lifetime
    try:
        while time.monotonic() < deadline:
            try:
                data, src = sock.recvfrom(65535)
            except socket.timeout:
                continue
            try:
                query, reply = answer(data)
            except Exception:
                continue
            log.write(json.dumps({"qname": str(query.q.qname).rstrip("."), "qtype": int(query.q.qtype)}) + "\n")
            log.flush()
            if reply is not None:
                sock.sendto(reply, src)
    except Stop:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
