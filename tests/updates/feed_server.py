#!/usr/bin/python3
"""An HTTPS server on 127.0.0.1 for update tests.

Usage: feed_server.py FOLDER CERT KEY

Answers GET requests from FOLDER/routes.json, read again for every request:
{"/path": {"status": 200, "file": "name in FOLDER", "location": "...", "delay": seconds}}.
A path not in the table gets 404. Each request is appended to FOLDER/requests.log as one JSON
line with its path and headers. Prints the port it listens on, then serves until killed.
"""
import http.server
import json
import os
import ssl
import sys
import time

folder, cert, key = sys.argv[1:4]


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        with open(os.path.join(folder, "requests.log"), "a") as log:
            log.write(json.dumps({"path": self.path, "headers": dict(self.headers)}) + "\n")
        try:
            with open(os.path.join(folder, "routes.json")) as f:
                routes = json.load(f)
        except FileNotFoundError:
            routes = {}
        route = routes.get(self.path.split("?")[0])
        if route is None:
            route = {"status": 404}
        time.sleep(route.get("delay", 0))
        body = b""
        if "file" in route:
            with open(os.path.join(folder, route["file"]), "rb") as f:
                body = f.read()
        self.send_response(route["status"])
        if "location" in route:
            self.send_header("Location", route["location"])
        if route["status"] != 204:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        if route["status"] != 204:
            self.wfile.write(body)


context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(cert, key)
server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
server.daemon_threads = True
server.socket = context.wrap_socket(server.socket, server_side=True)
print(server.server_address[1], flush=True)
server.serve_forever()
