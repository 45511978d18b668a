#!/usr/bin/python3
"""A small DNS server that misbehaves on purpose, for the kdns resolver tests.

Each name under "crafted." triggers one kind of bad or awkward reply, so the
tests can check that the resolver rejects forged answers and copes with odd
ones. Every query is logged as a JSON line so the tests can see exactly what
the resolver sent.
"""

import argparse
import json
import selectors
import signal
import socket
import struct
import sys
import threading
import time

from dnslib import A, QTYPE, RCODE, RR, SRV, DNSHeader, DNSQuestion, DNSRecord

TTL = 300
DELAY = 0.05      # gap between the forged reply and the genuine one
FORGED_IP = "6.6.6.6"


class PlainSRV(SRV):
    """SRV whose target is written uncompressed, as RFC 2782 asks of servers."""

    def pack(self, buffer):
        buffer.pack("!HHH", self.priority, self.weight, self.port)
        buffer.encode_name_nocompress(self.target)


class Stop(Exception):
    pass


def a_rr(name, ip):
    return RR(name, QTYPE.A, rdata=A(ip), ttl=TTL)


def reply(query, rcode=RCODE.NOERROR, answers=(), additional=(), qid=None,
          question=None, tc=False):
    """Builds a reply with flags QR|RD|RA (plus TC and rcode) and no EDNS."""
    header = DNSHeader(id=query.header.id if qid is None else qid,
                       qr=1, rd=1, ra=1, tc=int(tc), rcode=rcode)
    rec = DNSRecord(header, q=question or query.q)
    for rr in answers:
        rec.add_answer(rr)
    for rr in additional:
        rec.add_ar(rr)
    return rec.pack()


def plan_replies(query, tcp):
    """Returns the replies for a query as (delay, via, bytes) tuples.

    via is "main", "spoofaddr" or "spoofport": the socket the datagram leaves
    from. Over TCP only the connection itself can carry replies, so forged
    datagrams from the other sockets are left out there.
    """
    q = query.q
    labels = [l.lower() for l in str(q.qname).rstrip(".").split(".")]
    name = ".".join(labels)
    qid = query.header.id

    if "silent" in labels:
        return []
    if name == "mismatch.crafted":
        other = DNSQuestion("other.crafted", q.qtype, q.qclass)
        return [(0, "main", reply(query, RCODE.NXDOMAIN, question=other))]
    if name == "empty.crafted":
        return [(0, "main", struct.pack("!6H", qid, 0x8180, 0, 0, 0, 0))]

    def good(*ips):
        return reply(query, answers=[a_rr(q.qname, ip) for ip in ips])

    def forged_then(via, ip):
        genuine = [(DELAY, "main", good(ip))]
        return genuine if tcp else [(0, via, good(FORGED_IP))] + genuine

    def badid():
        forged = reply(query, qid=qid ^ 0x5A5A, answers=[a_rr(q.qname, FORGED_IP)])
        return [(0, "main", forged), (DELAY, "main", good("10.4.0.1"))]

    def otherq():
        evil = DNSQuestion("evil.crafted", QTYPE.A, 1)
        forged = reply(query, question=evil, answers=[a_rr("evil.crafted", FORGED_IP)])
        return [(0, "main", forged), (DELAY, "main", good("10.4.0.4"))]

    def tc():
        if tcp:
            return [(0, "main", good("10.3.0.1", "10.3.0.2", "10.3.0.3"))]
        return [(0, "main", reply(query, tc=True, answers=[a_rr(q.qname, "10.3.0.1")]))]

    def tcdrop():
        # Truncated over UDP, and over TCP the connection closes unanswered.
        if tcp:
            return [(0, "close", b"")]
        return [(0, "main", reply(query, tc=True, answers=[a_rr(q.qname, "10.3.0.9")]))]

    def tchang():
        # Truncated over UDP, and over TCP never answered while the connection stays.
        if tcp:
            return []
        return [(0, "main", reply(query, tc=True, answers=[a_rr(q.qname, "10.3.0.8")]))]

    def glue():
        # Priority 20 before 10: the resolver must keep the answer's order.
        srv = [RR(q.qname, QTYPE.SRV, rdata=PlainSRV(20, 5, 5062, "sip2.glue.crafted"), ttl=TTL),
               RR(q.qname, QTYPE.SRV, rdata=PlainSRV(10, 5, 5060, "sip1.glue.crafted"), ttl=TTL)]
        extra = [a_rr("sip1.glue.crafted", "10.5.0.1"), a_rr("victim.crafted", FORGED_IP)]
        return [(0, "main", reply(query, answers=srv, additional=extra))]

    # name -> (qtype it answers, builder of its replies)
    table = {
        "many.crafted": (QTYPE.A, lambda: [(0, "main", good(*("10.2.0.%d" % i for i in range(1, 121))))]),
        "tc.crafted": (QTYPE.A, tc),
        "tcdrop.crafted": (QTYPE.A, tcdrop),
        "tchang.crafted": (QTYPE.A, tchang),
        "badid.crafted": (QTYPE.A, badid),
        "spoofaddr.crafted": (QTYPE.A, lambda: forged_then("spoofaddr", "10.4.0.2")),
        "spoofport.crafted": (QTYPE.A, lambda: forged_then("spoofport", "10.4.0.3")),
        "otherq.crafted": (QTYPE.A, otherq),
        "_sip._udp.glue.crafted": (QTYPE.SRV, glue),
        "ok.crafted": (QTYPE.A, lambda: [(0, "main", good("10.6.0.1"))]),
    }
    if name in table:
        qtype, build = table[name]
        if q.qtype == qtype:
            return build()
        # A known name asked with another type: exists, but has no such data.
        return [(0, "main", reply(query))]
    return [(0, "main", reply(query, RCODE.NXDOMAIN))]


class Server:
    def __init__(self, args):
        self.args = args
        self.sel = selectors.DefaultSelector()
        self.log = open(args.log, "a", encoding="utf-8")
        self.udp = self._udp(args.address, args.port)
        self.spoof = {
            "spoofaddr": self._udp(args.spoof_address, args.port),
            "spoofport": self._udp(args.address, args.spoof_port),
        }
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.tcp.bind((args.address, args.port))
        self.tcp.listen(16)
        self.sel.register(self.udp, selectors.EVENT_READ, self.on_udp)
        self.sel.register(self.tcp, selectors.EVENT_READ, self.on_accept)

    @staticmethod
    def _udp(addr, port):
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind((addr, port))
        return s

    def write_log(self, kind, src, data):
        """Logs a query and returns it parsed, or None when it must not be answered."""
        entry = {"t": kind, "src": "%s:%d" % src[:2]}
        fields = ("id", "flags", "qd", "an", "ns", "ar")
        # Header is read by hand so even queries dnslib rejects are recorded.
        values = struct.unpack("!6H", data[:12]) if len(data) >= 12 else (-1,) * 6
        entry.update(zip(fields, values))
        entry.update(qname="", qtype=-1, qclass=-1, edns=False, len=len(data))
        query = None
        try:
            query = DNSRecord.parse(data)
        except Exception:
            pass
        if query is not None:
            entry["edns"] = any(rr.rtype == QTYPE.OPT for rr in query.ar)
            if query.questions:
                q = query.q
                name = str(q.qname)
                entry.update(qname=name[:-1] if name.endswith(".") else name,
                             qtype=int(q.qtype), qclass=int(q.qclass))
            else:
                query = None
        self.log.write(json.dumps(entry) + "\n")
        self.log.flush()
        return query

    def dispatch(self, query, tcp, send):
        """Sends the planned replies now or later; delays run on timers so
        the main loop keeps serving."""
        for delay, via, data in plan_replies(query, tcp):
            if delay:
                t = threading.Timer(delay, send, (via, data))
                t.daemon = True
                t.start()
            else:
                send(via, data)

    def on_udp(self, sock):
        try:
            data, src = sock.recvfrom(65535)
        except OSError:
            return
        query = self.write_log("udp", src, data)
        if query is None:
            return

        def send(via, payload):
            out = self.spoof.get(via, self.udp)
            try:
                out.sendto(payload, src)
            except OSError:
                pass
        self.dispatch(query, False, send)

    def on_accept(self, sock):
        try:
            conn, src = sock.accept()
        except OSError:
            return
        # A timeout rather than non-blocking mode, so sendall of a long reply
        # completes; reads only happen once select says data is there.
        conn.settimeout(5)
        state = {"buf": b"", "src": src, "lock": threading.Lock()}
        self.sel.register(conn, selectors.EVENT_READ, lambda c: self.on_tcp(c, state))

    def on_tcp(self, conn, state):
        try:
            chunk = conn.recv(65535)
        except OSError:
            chunk = b""
        if not chunk:
            self.sel.unregister(conn)
            conn.close()
            return
        state["buf"] += chunk
        # Peers may split the length prefix and the message anywhere.
        while len(state["buf"]) >= 2:
            (size,) = struct.unpack("!H", state["buf"][:2])
            if len(state["buf"]) < 2 + size:
                break
            data, state["buf"] = state["buf"][2:2 + size], state["buf"][2 + size:]
            query = self.write_log("tcp", state["src"], data)
            if query is None:
                continue

            def send(via, payload):
                with state["lock"]:
                    if via == "close":
                        self.sel.unregister(conn)
                        conn.close()
                        return
                    try:
                        conn.sendall(struct.pack("!H", len(payload)) + payload)
                    except OSError:
                        pass   # peer gone, or closed before a delayed reply
            self.dispatch(query, True, send)

    def serve(self):
        deadline = time.monotonic() + self.args.lifetime
        while True:
            left = deadline - time.monotonic()
            if left <= 0:
                return
            for key, _ in self.sel.select(min(left, 1.0)):
                key.data(key.fileobj)


def main():
    p = argparse.ArgumentParser(description="Misbehaving DNS server for resolver tests")
    p.add_argument("--address", required=True)
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--spoof-address", required=True)
    p.add_argument("--spoof-port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--lifetime", type=float, default=600,
                   help="seconds before quitting on its own, so it never outlives a test run")
    args = p.parse_args()

    def stop(*_):
        raise Stop()
    signal.signal(signal.SIGTERM, stop)
    signal.signal(signal.SIGINT, stop)

    try:
        server = Server(args)
    except OSError as e:
        print("kdns_crafted_server: %s" % e, file=sys.stderr)
        return 1
    print("ready", flush=True)
    try:
        server.serve()
    except Stop:
        pass
    return 0


if __name__ == "__main__":
    sys.exit(main())
