#!/usr/bin/env python3
"""A stand-in WebRTC gateway for the gateway client's tests.

Writes every request it gets to the log (one JSON object per line) and takes its
answers from the queue file, whose lines the test appends (tab-separated):
    name<TAB>action<TAB>status<TAB>body<TAB>headers
name is the request's last path part ("sign_in", "wait", "sign_out",
"get_turn_creds"); action "answer", "hold:<seconds>", "close" (no answer) or "http10"
(an HTTP/1.0 status line); body and headers take \\r\\n escapes, headers are split on
"|". A request without a queued line gets the default answer of its name.

With --relay the stand-in joins clients of its own: a sign-in gets the DN as its id
(and names coturn on loopback as TURN server), and a POST "/message?from=A&to=B" is
answered 200 and handed to B's next poll with "Pragma: A" (a poll waits up to a second
for one). A queued answer of the request's name still wins over the relay.
"""
import argparse
import base64
import fcntl
import hashlib
import hmac
import http.server
import json
import os
import ssl
import sys
import threading
import time
import urllib.parse

DEFAULTS = {
    # The TURN server named is coturn's test port on loopback.
    "sign_in": ("answer", 200, "id=17\r\nturn-external-uri=127.0.0.1:3478?transport=udp\r\n", ""),
    "wait": ("hold:1", 200, "", ""),
    "sign_out": ("answer", 200, "", ""),
    "get_turn_creds": ("answer", 200, "TURNusername: u1\r\nTURNpassword: pw\r\n", ""),
    "message": ("answer", 200, "", ""),
}

ARGS = None
LOCK = threading.Lock()
# Relayed messages by the id they go to: (from, body).
MAILBOXES = {}
MAIL = threading.Condition()


def unescape(text):
    return text.replace("\\r", "\r").replace("\\n", "\n").replace("\\t", "\t")


def pop_answer(name):
    """The first queued answer for the name, else the name's default."""
    return pop_queued(name) or DEFAULTS.get(name, ("answer", 404, "", ""))


def pop_queued(name):
    """The first queued answer for the name, taken out of the queue file; None when none."""
    with open(ARGS.queue, "a+") as f:
        fcntl.flock(f, fcntl.LOCK_EX)
        f.seek(0)
        lines = f.read().split("\n")
        for i, line in enumerate(lines):
            parts = line.split("\t")
            if parts and parts[0] == name:
                del lines[i]
                f.seek(0)
                f.truncate()
                f.write("\n".join(lines))
                parts += [""] * (5 - len(parts))
                return parts[1], int(parts[2] or 200), unescape(parts[3]), unescape(parts[4])
    return None


def with_turn_creds(body):
    """A relayed call message with the TURN user added, as a gateway hands the callee its
    credentials; other bodies as they are."""
    if not ARGS.turn or not body.startswith("SDP") or "{" not in body:
        return body
    try:
        message = json.loads(body[body.index("{"):])
    except ValueError:
        return body
    message["TURNusername"] = ARGS.turn_user
    message["TURNpassword"] = ARGS.turn_password
    return "SDP\n" + json.dumps(message, separators=(",", ":")) + "\n"


def check_token(body):
    """True when the auth-token line is the HMAC-SHA1 of timestamp:dn:address."""
    fields = {}
    for line in body.split("\n"):
        if ":" in line:
            k, v = line.split(":", 1)
            fields.setdefault(k, v)
    if "auth-token" not in fields or ARGS.key is None:
        return None
    text = "%s:%s:%s" % (fields.get("timestamp"), fields.get("dn"), fields.get("sip-proxy-address"))
    mac = hmac.new(ARGS.key.encode(), text.encode(), hashlib.sha1).digest()
    return base64.b64encode(mac).decode() == fields["auth-token"]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def handle_any(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length).decode("latin-1") if length else ""
        path = urllib.parse.urlsplit(self.path).path
        name = path.rstrip("/").split("/")[-1]
        record = {"time": time.time(), "method": self.command, "path": self.path, "name": name,
                  "peer": self.client_address[1], "headers": [[k, v] for k, v in self.headers.items()],
                  "body": body, "token_ok": check_token(body)}
        with LOCK:
            with open(ARGS.log, "a") as f:
                f.write(json.dumps(record) + "\n")
        query = urllib.parse.parse_qs(urllib.parse.urlsplit(self.path).query)
        # A queued answer wins over the relay, so that tests can refuse or cut a relayed post.
        queued = pop_queued(name)
        if queued is None and ARGS.relay and self.relay(name, query, body):
            return
        action, status, text, headers = queued or DEFAULTS.get(name, ("answer", 404, "", ""))
        if action.startswith("hold:"):
            time.sleep(float(action[5:]))
        if action == "close":
            self.close_connection = True
            self.connection.shutdown(2)
            return
        data = text.encode("latin-1")
        head = "HTTP/%s %d %s\r\n" % ("1.0" if action == "http10" else "1.1", status,
                                      self.responses.get(status, ("Other",))[0])
        for h in [h for h in headers.split("|") if h]:
            head += h + "\r\n"
        head += "Content-Length: %d\r\n\r\n" % len(data)
        self.wfile.write(head.encode("latin-1") + data)
        self.wfile.flush()

    def answer(self, status, text, headers=()):
        data = text.encode("latin-1")
        head = "HTTP/1.1 %d %s\r\n" % (status, self.responses.get(status, ("Other",))[0])
        for h in headers:
            head += h + "\r\n"
        head += "Content-Length: %d\r\n\r\n" % len(data)
        self.wfile.write(head.encode("latin-1") + data)
        self.wfile.flush()

    def relay(self, name, query, body):
        """The relay's own answers; False for a request it leaves to the queue."""
        if name == "sign_in" and "?" in self.path and "&" not in self.path:
            self.answer(200, "id=%s\r\nturn-external-uri=%s?transport=udp\r\n"
                        % (urllib.parse.urlsplit(self.path).query, ARGS.turn or "127.0.0.1:3478"))
            return True
        if name == "message" and "to" in query:
            text = with_turn_creds(body.rstrip("\r\n"))
            with MAIL:
                MAILBOXES.setdefault(query["to"][0], []).append((query.get("from", [""])[0], text))
                MAIL.notify_all()
            self.answer(200, "")
            return True
        if name == "wait" and "id" in query:
            me = query["id"][0]
            with MAIL:
                MAIL.wait_for(lambda: MAILBOXES.get(me), timeout=1.0)
                box = MAILBOXES.get(me) or []
                mail = box.pop(0) if box else None
            if mail:
                self.answer(200, mail[1], ["Pragma: %s" % mail[0]])
            else:
                self.answer(200, "")
            return True
        return False

    do_GET = handle_any
    do_POST = handle_any


def main():
    global ARGS
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--queue", required=True)
    p.add_argument("--ready", required=True)
    p.add_argument("--key")
    p.add_argument("--cert")
    p.add_argument("--certkey")
    p.add_argument("--relay", action="store_true")
    # The TURN server the sign-in names (host:port) and the user it hands out.
    p.add_argument("--turn")
    p.add_argument("--turn-user", default="u1")
    p.add_argument("--turn-password", default="pw")
    ARGS = p.parse_args()
    if ARGS.turn:
        DEFAULTS["sign_in"] = ("answer", 200, "id=17\r\nturn-external-uri=%s?transport=udp\r\n" % ARGS.turn, "")
    DEFAULTS["get_turn_creds"] = ("answer", 200, "TURNusername: %s\r\nTURNpassword: %s\r\n"
                                  % (ARGS.turn_user, ARGS.turn_password), "")
    http.server.ThreadingHTTPServer.allow_reuse_address = True
    server = http.server.ThreadingHTTPServer(("127.0.0.1", ARGS.port), Handler)
    server.daemon_threads = True
    if ARGS.cert:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(ARGS.cert, ARGS.certkey)
        server.socket = ctx.wrap_socket(server.socket, server_side=True)
    with open(ARGS.ready, "w") as f:
        f.write(str(os.getpid()))
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
