#!/usr/bin/env python3
"""Image server for the background download tests.

Listens on 127.0.0.1 on a free port, writes that port as one line to standard output and
answers fixed cases by path (the query is ignored). Runs until it is killed.
"""
import gzip
import http.server
import sys
import time

PNG = bytes.fromhex("89504e470d0a1a0a") + b"pelmora test image"
SIZE_LIMIT = 104857600
ONE_MIB = b"\0" * (1024 * 1024)

# path -> (status, Content-Type or None, body, extra headers)
FIXED = {
    "/image.png": (200, "image/png", PNG, []),
    "/img/b.PNG": (200, "image/png", PNG, []),
    "/files.old/pic": (200, "image/png", PNG, []),
    "/pic": (200, "image/webp; q=1", PNG, []),
    "/jpg-type": (200, "image/jpg", PNG, []),
    "/odd-type": (200, "IMAGE/PNG; name=pic", PNG, []),
    "/no-type": (200, None, PNG, []),
    "/page.html": (200, "text/html", b"<html></html>", []),
    "/text.png": (200, "image/png", b"just some text, named like a picture\n", []),
    "/missing.png": (404, "image/png", b"not here", []),
    "/gzip": (200, "image/png", gzip.compress(PNG), [("Content-Encoding", "gzip")]),
    "/redirect/to.jpeg": (302, None, b"", [("Location", "/image.png")]),
    "/loop": (302, None, b"", [("Location", "/loop")]),
    "/to-ftp": (302, None, b"", [("Location", "ftp://127.0.0.1/pic.png")]),
}


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path.split("?", 1)[0]
        if path == "/silent":
            # Accepts the request and never answers.
            time.sleep(3600)
            return
        if path == "/big":
            self.stream_big()
            return
        status, content_type, body, headers = FIXED.get(path, (404, None, b"", []))
        self.send_response(status)
        if content_type is not None:
            self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def stream_big(self):
        # One byte above the image limit, sent in 1 MiB pieces.
        self.send_response(200)
        self.send_header("Content-Type", "image/png")
        self.send_header("Content-Length", str(SIZE_LIMIT + 1))
        self.end_headers()
        try:
            for _ in range(SIZE_LIMIT // len(ONE_MIB)):
                self.wfile.write(ONE_MIB)
            self.wfile.write(b"\0")
        except (BrokenPipeError, ConnectionResetError):
            pass


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True


def main():
    server = Server(("127.0.0.1", 0), Handler)
    print(server.server_address[1], flush=True)
    server.serve_forever()


if __name__ == "__main__":
    sys.exit(main())
