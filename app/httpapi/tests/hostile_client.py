#!/usr/bin/env python3
"""Hostile HTTP clients for the control API's tests, on loopback.

  send PORT HEX [QUIET_S]       sends the bytes, reads until the server closes or is quiet
  drip PORT HEX INTERVAL_S MAX_S  sends the bytes, then one more byte per interval
  hold PORT COUNT fresh|idle|partial|mixed|served MAX_S [STOP_FILE]
                                 opens COUNT connections one after the other (fresh ones
                                 send nothing, idle ones one request whose answer they
                                 read, partial ones half a request, mixed: the first
                                 half partial, the rest idle; served ones send 40000
                                 requests and read none of the answers, so that the
                                 server still has answers to send), prints "ready", and
                                 keeps them for MAX_S or until STOP_FILE exists

Each prints key=value lines: closed=0|1, after=<seconds until the close>, received=<hex>
(send, drip), or open=<connections the server left open> and states=<o or c per
connection, in the order they were opened> (hold).
"""
import os
import select
import socket
import sys
import time


def connect(port):
    s = socket.create_connection(("127.0.0.1", port), timeout=5)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def read_until_close(s, quiet, start, received, deadline=None):
    """Reads until the peer closes (True) or nothing came for quiet seconds."""
    last = time.monotonic()
    while True:
        now = time.monotonic()
        if deadline is not None and now >= deadline:
            return False
        wait = quiet - (now - last)
        if wait <= 0:
            return False
        if deadline is not None:
            wait = min(wait, deadline - now)
        r, _, _ = select.select([s], [], [], wait)
        if not r:
            continue
        try:
            data = s.recv(65536)
        except ConnectionResetError:
            return True
        if not data:
            return True
        received.extend(data)
        last = time.monotonic()


def report(closed, start, received):
    print("closed=%d" % (1 if closed else 0))
    print("after=%.3f" % (time.monotonic() - start))
    print("received=%s" % bytes(received).hex())


def send(port, data, quiet):
    s = connect(port)
    start = time.monotonic()
    received = bytearray()
    try:
        s.sendall(data)
    except OSError:
        pass
    closed = read_until_close(s, quiet, start, received)
    report(closed, start, received)
    s.close()


def drip(port, data, interval, most):
    s = connect(port)
    start = time.monotonic()
    received = bytearray()
    s.sendall(data)
    closed = False
    end = start + most
    while time.monotonic() < end and not closed:
        closed = read_until_close(s, interval, start, received, end)
        if not closed:
            try:
                s.sendall(b"x")
            except OSError:
                closed = True
    report(closed, start, received)
    s.close()


def hold(port, count, mode, most, stop_file):
    conns = []
    for _ in range(count):
        try:
            if mode == "served":
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.connect(("127.0.0.1", port))
            else:
                s = connect(port)
        except OSError:
            break
        if mode == "served":
            s.sendall(b"GET /Ping HTTP/1.1\r\n\r\n" * 40000)
        if mode == "partial" or (mode == "mixed" and len(conns) < count // 2):
            s.sendall(b"GET /Ping HTTP/1.1\r\nHost: x\r\n")
        elif mode in ("idle", "mixed"):
            s.sendall(b"GET /Ping HTTP/1.1\r\n\r\n")
            got = b""
            while not got.endswith(b"}"):
                data = s.recv(65536)
                if not data:
                    break
                got += data
        conns.append(s)
        # Let the server take each in turn, so that "oldest" is well defined.
        time.sleep(0.002)
    print("ready")
    sys.stdout.flush()
    end = time.monotonic() + most
    while time.monotonic() < end and not (stop_file and os.path.exists(stop_file)):
        time.sleep(0.05)
    still = 0
    states = ""
    for s in conns:
        r, _, _ = select.select([s], [], [], 0)
        alive = True
        if r:
            try:
                alive = s.recv(65536) != b""
            except OSError:
                alive = False
        still += 1 if alive else 0
        states += "o" if alive else "c"
        s.close()
    print("open=%d" % still)
    print("states=%s" % states)


def main():
    mode, port = sys.argv[1], int(sys.argv[2])
    if mode == "send":
        send(port, bytes.fromhex(sys.argv[3]), float(sys.argv[4]) if len(sys.argv) > 4 else 1.0)
    elif mode == "drip":
        drip(port, bytes.fromhex(sys.argv[3]), float(sys.argv[4]), float(sys.argv[5]))
    elif mode == "hold":
        hold(port, int(sys.argv[3]), sys.argv[4], float(sys.argv[5]), sys.argv[6] if len(sys.argv) > 6 else None)


if __name__ == "__main__":
    main()
