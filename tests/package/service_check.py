#!/usr/bin/env python3
"""Checks a running Pelmora server from outside, the way a browser meets it.

    service_check.py BASE_URL [--cafile PEM] page
        the page, a front-end asset and its gzip copy
    service_check.py BASE_URL [--cafile PEM] terminal PASSWORD MARKER
        logs in (choosing the password on first use), opens a local terminal, types
        `echo MARKER` and waits for its output; prints the tmux session name
    service_check.py BASE_URL [--cafile PEM] resume PASSWORD SESSION MARKER
        resumes that terminal: its history must hold MARKER, and it must still echo
    service_check.py BASE_URL [--cafile PEM] refused PASSWORD TEXT
        opening a local terminal must fail with an error that contains TEXT
    service_check.py BASE_URL redirect
        a plain-HTTP request is redirected to https://

Standard library only (the WebSocket client is the few lines a test needs). Exits 1 with
a reason on the first failed check.
"""
import argparse
import base64
import http.client
import json
import os
import socket
import ssl
import struct
import sys
import time
import urllib.parse
import urllib.request

TIMEOUT = 20


def fail(reason):
    print(f"service_check: FAILED: {reason}", file=sys.stderr)
    sys.exit(1)


class Server:
    def __init__(self, base_url, cafile):
        self.url = urllib.parse.urlsplit(base_url)
        self.tls = None
        if self.url.scheme == "https":
            self.tls = ssl.create_default_context(cafile=cafile)

    def connection(self):
        host, port = self.url.hostname, self.url.port
        if self.tls:
            return http.client.HTTPSConnection(host, port, timeout=TIMEOUT, context=self.tls)
        return http.client.HTTPConnection(host, port, timeout=TIMEOUT)

    def request(self, method, path, body=None, headers=None):
        connection = self.connection()
        headers = dict(headers or {})
        if body is not None:
            body = json.dumps(body).encode()
            headers["Content-Type"] = "application/json"
        connection.request(method, path, body=body, headers=headers)
        answer = connection.getresponse()
        data = answer.read()
        connection.close()
        return answer, data

    def token(self, password):
        answer, data = self.request("POST", "/api/auth/setup", {"password": password})
        result = json.loads(data)
        if not result.get("success"):
            answer, data = self.request("POST", "/api/auth/login", {"password": password})
            result = json.loads(data)
        if not result.get("success"):
            fail(f"no token: {data!r}")
        return result["token"]

    def websocket(self, path):
        raw = socket.create_connection((self.url.hostname, self.url.port), timeout=TIMEOUT)
        if self.tls:
            raw = self.tls.wrap_socket(raw, server_hostname=self.url.hostname)
        key = base64.b64encode(os.urandom(16)).decode()
        raw.sendall((f"GET {path} HTTP/1.1\r\nHost: {self.url.netloc}\r\nUpgrade: websocket\r\n"
                     f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\nSec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = raw.recv(1)
            if not chunk:
                fail(f"WebSocket {path}: connection closed during the handshake")
            head += chunk
        status = head.split(b"\r\n", 1)[0]
        if b" 101 " not in status:
            fail(f"WebSocket {path}: {status!r}")
        return WebSocket(raw)


class WebSocket:
    def __init__(self, sock):
        self.sock = sock

    def send_text(self, text):
        payload = text.encode()
        header = bytes([0x81])
        if len(payload) < 126:
            header += bytes([0x80 | len(payload)])
        else:
            header += bytes([0x80 | 126]) + struct.pack("!H", len(payload))
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def exactly(self, size):
        data = b""
        while len(data) < size:
            chunk = self.sock.recv(size - len(data))
            if not chunk:
                raise EOFError
            data += chunk
        return data

    def receive(self):
        """The next text or binary message as (is_text, bytes); None once closed."""
        try:
            first, second = self.exactly(2)
            size = second & 0x7F
            if size == 126:
                size = struct.unpack("!H", self.exactly(2))[0]
            elif size == 127:
                size = struct.unpack("!Q", self.exactly(8))[0]
            payload = self.exactly(size)
        except (EOFError, OSError):
            return None
        opcode = first & 0x0F
        if opcode == 8:
            return None
        if opcode == 9:
            return self.receive()
        return opcode == 1, payload

    def wait_for(self, wanted, deadline_seconds=TIMEOUT):
        """Reads until the text of all messages holds `wanted`; returns that text."""
        seen = ""
        deadline = time.monotonic() + deadline_seconds
        while time.monotonic() < deadline:
            message = self.receive()
            if message is None:
                break
            seen += message[1].decode(errors="replace")
            if wanted in seen:
                return seen
        fail(f"no {wanted!r} within {deadline_seconds} s; received: {seen[-400:]!r}")

    def close(self):
        self.sock.close()


def check_page(server):
    answer, data = server.request("GET", "/")
    if answer.status != 200 or b"<html" not in data.lower():
        fail(f"GET / answered {answer.status}")
    answer, data = server.request("GET", "/assets/vendor/xterm.js")
    if answer.status != 200 or len(data) < 1000:
        fail(f"GET /assets/vendor/xterm.js answered {answer.status} with {len(data)} bytes")
    answer, _ = server.request("GET", "/assets/vendor/xterm.js", headers={"Accept-Encoding": "gzip"})
    if answer.getheader("Content-Encoding") != "gzip":
        fail("the packaged gzip copy of xterm.js is not served")
    print("service_check: page and assets (gzip copy too) served")


def open_terminal(server, token):
    socket_ = server.websocket(f"/ws/terminal/package-check?token={token}")
    # The shell's first output may come before the first notice.
    while True:
        message = socket_.receive()
        if message is None:
            fail("the terminal socket closed without a notice")
        if message[0]:
            return socket_, message[1].decode()


def check_terminal(server, password, marker):
    socket_, first = open_terminal(server, server.token(password))
    if not first.startswith("session_id:"):
        fail(f"terminal did not start: {first!r}")
    socket_.send_text(f"echo {marker}-$((6*7))\r")
    socket_.wait_for(f"{marker}-42")
    socket_.close()
    print(first.removeprefix("session_id:"))


def check_resume(server, password, session, marker):
    token = server.token(password)
    socket_ = server.websocket(f"/ws/terminal/resume/{session}?token={token}")
    socket_.wait_for(f"{marker}-42")
    socket_.send_text(f"echo {marker}-$((7*7))\r")
    socket_.wait_for(f"{marker}-49")
    socket_.close()
    print("service_check: the shell kept running and was resumed")


def check_refused(server, password, text):
    socket_, first = open_terminal(server, server.token(password))
    if not first.startswith("错误: 无法启动终端 - ") or text not in first:
        fail(f"expected a refusal with {text!r}, got {first!r}")
    socket_.close()
    print(f"service_check: the page is told: {first}")


def check_redirect(server):
    http_server = Server(urllib.parse.urlunsplit(server.url._replace(scheme="http")), None)
    answer, _ = http_server.request("GET", "/terminal/local")
    location = answer.getheader("Location") or ""
    if not (300 <= answer.status < 400 and location.startswith("https://")):
        fail(f"plain HTTP answered {answer.status} {location!r}, not a redirect to https://")
    print(f"service_check: plain HTTP is redirected ({answer.status} {location})")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("base_url")
    parser.add_argument("--cafile")
    parser.add_argument("check", choices=["page", "terminal", "resume", "refused", "redirect"])
    parser.add_argument("arguments", nargs="*")
    options = parser.parse_args()
    server = Server(options.base_url, options.cafile)
    checks = {"page": check_page, "terminal": check_terminal, "resume": check_resume,
              "refused": check_refused, "redirect": check_redirect}
    try:
        checks[options.check](server, *options.arguments)
    except (OSError, ssl.SSLError, http.client.HTTPException) as error:
        fail(f"{options.check}: {error}")


if __name__ == "__main__":
    main()
