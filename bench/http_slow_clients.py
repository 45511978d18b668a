#!/usr/bin/env python3
"""Answer time of GET /Ping under slow clients, on loopback.

  http_slow_clients.py PORT [--slow 1000] [--seconds 30] [--nginx] [--no-reconnect]

Opens --slow connections that each send the start of a request and then one byte a
second (a connection the server closes is opened again, unless --no-reconnect), and
meanwhile sends a fresh
GET /Ping every 0.1 s on a new connection, timing the whole answer (5 s at most). With
--nginx it starts its own nginx on PORT serving /Ping with the control API's body and
measures that instead. Prints the probes' count, failures and answer-time percentiles.
"""
import argparse
import os
import resource
import selectors
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

HEAD = b"GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "


def slow_load(port, count, stop, stats, reconnect):
    sel = selectors.DefaultSelector()
    conns = {}

    def open_one():
        s = socket.socket()
        s.setblocking(False)
        try:
            s.connect_ex(("127.0.0.1", port))
        except OSError:
            s.close()
            return
        sel.register(s, selectors.EVENT_READ)
        conns[s] = [False, time.monotonic()]
        stats["opened"] += 1

    for _ in range(count):
        open_one()
    while not stop.is_set():
        for key, _ in sel.select(timeout=0.05):
            s = key.fileobj
            try:
                data = s.recv(4096)
            except (BlockingIOError, InterruptedError):
                continue
            except OSError:
                data = b""
            if not data:
                sel.unregister(s)
                s.close()
                del conns[s]
                stats["closed"] += 1
                if reconnect:
                    open_one()
        now = time.monotonic()
        for s, state in list(conns.items()):
            if now - state[1] < 1.0:
                continue
            state[1] = now
            try:
                s.send(b"x" if state[0] else HEAD)
                state[0] = True
            except (BlockingIOError, InterruptedError):
                pass
            except OSError:
                pass
    for s in conns:
        s.close()


def probe(port):
    start = time.monotonic()
    try:
        s = socket.create_connection(("127.0.0.1", port), timeout=5)
        s.sendall(b"GET /Ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        got = b""
        while True:
            data = s.recv(4096)
            if not data:
                break
            got += data
            head = got.find(b"\r\n\r\n")
            if head >= 0:
                low = got[:head].lower()
                at = low.find(b"content-length:")
                if at >= 0:
                    n = int(low[at + 15:].split(b"\r\n")[0])
                    if len(got) >= head + 4 + n:
                        break
        s.close()
        if not got.startswith(b"HTTP/1.1 200"):
            return None, "no answer" if not got else "not 200"
    except OSError as e:
        return None, type(e).__name__
    return (time.monotonic() - start) * 1000.0, None


def start_nginx(port):
    folder = tempfile.mkdtemp(prefix="slow_nginx_")
    conf = os.path.join(folder, "nginx.conf")
    with open(conf, "w") as f:
        f.write(
            "daemon off;\nmaster_process off;\nworker_processes 1;\nworker_rlimit_nofile 8192;\n"
            "pid %s/nginx.pid;\nerror_log %s/error.log;\nevents { worker_connections 4096; }\n"
            "http {\n access_log off;\n client_body_temp_path %s/body;\n proxy_temp_path %s/proxy;\n"
            " fastcgi_temp_path %s/fastcgi;\n uwsgi_temp_path %s/uwsgi;\n scgi_temp_path %s/scgi;\n"
            " default_type application/json;\n server {\n  listen 127.0.0.1:%d;\n"
            "  location = /Ping { return 200 '{\"PingResult\":[]}'; }\n }\n}\n"
            % ((folder,) * 7 + (port,)))
    p = subprocess.Popen(["nginx", "-p", folder, "-c", conf], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    for _ in range(100):
        try:
            socket.create_connection(("127.0.0.1", port), timeout=0.2).close()
            break
        except OSError:
            time.sleep(0.05)
    return p, folder


def main():
    a = argparse.ArgumentParser()
    a.add_argument("port", type=int)
    a.add_argument("--slow", type=int, default=1000)
    a.add_argument("--seconds", type=float, default=30)
    a.add_argument("--nginx", action="store_true")
    a.add_argument("--no-reconnect", action="store_true")
    o = a.parse_args()
    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    resource.setrlimit(resource.RLIMIT_NOFILE, (max(soft, min(hard, o.slow + 256)), hard))
    nginx = None
    if o.nginx:
        nginx, folder = start_nginx(o.port)
    stop = threading.Event()
    stats = {"opened": 0, "closed": 0}
    load = threading.Thread(target=slow_load, args=(o.port, o.slow, stop, stats, not o.no_reconnect))
    load.start()
    time.sleep(3)  # the slow clients are all in
    times, failed, reasons = [], 0, {}
    end = time.monotonic() + o.seconds
    while time.monotonic() < end:
        t, why = probe(o.port)
        if t is None:
            failed += 1
            reasons[why] = reasons.get(why, 0) + 1
        else:
            times.append(t)
        time.sleep(0.1)
    stop.set()
    load.join()
    if nginx:
        nginx.terminate()
        nginx.wait()
        shutil.rmtree(folder, ignore_errors=True)
    times.sort()

    def pct(p):
        return times[min(len(times) - 1, int(p / 100.0 * len(times)))] if times else float("nan")

    print("server=%s reconnect=%d slow=%d probes=%d failed=%d p50_ms=%.2f p90_ms=%.2f p99_ms=%.2f max_ms=%.2f "
          "slow_opened=%d slow_closed_by_server=%d failures=%s"
          % ("nginx" if o.nginx else "ours", 0 if o.no_reconnect else 1, o.slow, len(times) + failed, failed, pct(50), pct(90), pct(99),
             times[-1] if times else float("nan"), stats["opened"], stats["closed"],
             ",".join("%s:%d" % kv for kv in sorted(reasons.items())) or "none"))
    sys.stdout.flush()


if __name__ == "__main__":
    main()
