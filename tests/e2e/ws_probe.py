#!/usr/bin/python3
"""An independent WebSocket client for the framing tests of the helper's listener.

Usage: ws_probe.py PORT SCENARIO [HOST]

Each scenario prints exactly one JSON object on standard output that tells what the client saw.
The well-behaved scenarios use the websockets package; those that must break the protocol
(invalid UTF-8, unmasked frames, a peer that never answers a close) speak raw frames.
"""

import asyncio
import base64
import json
import os
import socket
import struct
import sys

import websockets

PATIENCE = 20  # seconds; a guard against a hanging test, not a measure of speed


def uri(host, port):
    return f"ws://{host}:{port}/"


def connect(host, port):
    return websockets.connect(uri(host, port), max_size=None, compression=None,
                              ping_interval=None, open_timeout=PATIENCE,
                              close_timeout=PATIENCE)


async def closed_code(ws):
    """Reads until the server ends the connection; the close code it gave."""
    try:
        while True:
            await asyncio.wait_for(ws.recv(), PATIENCE)
    except websockets.ConnectionClosed as closed:
        return closed.rcvd.code if closed.rcvd else None


async def limits(host, port):
    async with connect(host, port) as ws:
        largest = "a" * 65536
        await ws.send(largest)
        echo = await asyncio.wait_for(ws.recv(), PATIENCE)
        await ws.send("b" * 65537)
        code = await closed_code(ws)
        return {"echoed": len(echo), "same": echo == largest, "oversize_close_code": code}


async def ignored(host, port):
    async with connect(host, port) as ws:
        await ws.send(b"\x00\x01binary")
        pong = await ws.ping(b"are you there")
        await asyncio.wait_for(pong, PATIENCE)
        await ws.send("still here")
        echo = await asyncio.wait_for(ws.recv(), PATIENCE)
        return {"pong": True, "echo": echo}


async def finish(host, port):
    async with connect(host, port) as ws:
        await ws.send("finish")
        messages = []
        try:
            while True:
                messages.append(await asyncio.wait_for(ws.recv(), PATIENCE))
        except websockets.ConnectionClosed as closed:
            code = closed.rcvd.code if closed.rcvd else None
        return {"messages": messages, "close_code": code}


async def burst(host, port):
    async with connect(host, port) as ws:
        sent = [f"m{i}" for i in range(100)]
        for text in sent:
            await ws.send(text)
        print(json.dumps({"sent": len(sent)}), flush=True)
        echoes = [await asyncio.wait_for(ws.recv(), PATIENCE) for _ in sent]
        return {"in_order": echoes == sent, "count": len(echoes)}


async def paced(host, port):
    """Lone texts, each answered before the next is sent, between runs sent back to back."""
    async with connect(host, port) as ws:
        sent, echoes = [], []
        for round_ in range(20):
            alone = f"alone-{round_}"
            sent.append(alone)
            await ws.send(alone)
            echoes.append(await asyncio.wait_for(ws.recv(), PATIENCE))
            run = [f"run-{round_}-{i}" for i in range(10)]
            sent.extend(run)
            for text in run:
                await ws.send(text)
            for _ in run:
                echoes.append(await asyncio.wait_for(ws.recv(), PATIENCE))
        return {"in_order": echoes == sent, "count": len(echoes)}


# Raw frames, for the scenarios that the websockets package will not produce.

def raw_connect(host, port):
    sock = socket.create_connection((host, port), timeout=PATIENCE)
    key = base64.b64encode(os.urandom(16)).decode()
    request = ("GET /phone HTTP/1.1\r\n"
               f"Host: {host}:{port}\r\n"
               "Upgrade: websocket\r\n"
               "Connection: Upgrade\r\n"
               f"Sec-WebSocket-Key: {key}\r\n"
               "Sec-WebSocket-Version: 13\r\n\r\n")
    sock.sendall(request.encode())
    head = b""
    while b"\r\n\r\n" not in head:
        chunk = sock.recv(4096)
        if not chunk:
            raise ConnectionError("closed during the handshake")
        head += chunk
    status = head.split(b"\r\n", 1)[0].decode()
    if " 101 " not in status + " ":
        raise ConnectionError(status)
    return sock, head.split(b"\r\n\r\n", 1)[1]


def frame(opcode, payload, masked=True):
    head = bytes([0x80 | opcode])
    mask_bit = 0x80 if masked else 0
    if len(payload) < 126:
        head += bytes([mask_bit | len(payload)])
    elif len(payload) < 65536:
        head += bytes([mask_bit | 126]) + struct.pack("!H", len(payload))
    else:
        head += bytes([mask_bit | 127]) + struct.pack("!Q", len(payload))
    if not masked:
        return head + payload
    key = os.urandom(4)
    return head + key + bytes(b ^ key[i % 4] for i, b in enumerate(payload))


class FrameReader:
    def __init__(self, sock, buffered):
        self.sock = sock
        self.buffer = buffered

    def _need(self, n):
        while len(self.buffer) < n:
            chunk = self.sock.recv(65536)
            if not chunk:
                raise EOFError
            self.buffer += chunk
        taken, self.buffer = self.buffer[:n], self.buffer[n:]
        return taken

    def next(self):
        """(opcode, payload) of the next frame from the server; EOFError at the end."""
        b0, b1 = self._need(2)
        length = b1 & 0x7F
        if length == 126:
            length = struct.unpack("!H", self._need(2))[0]
        elif length == 127:
            length = struct.unpack("!Q", self._need(8))[0]
        if b1 & 0x80:
            raise ValueError("the server masked a frame")
        return b0 & 0x0F, self._need(length)


def frames_until_end(reader):
    """Every frame until the server ends the stream: [(opcode, payload)], and whether it ended."""
    seen = []
    try:
        while True:
            seen.append(reader.next())
    except (EOFError, ConnectionResetError):
        return seen, True
    except socket.timeout:
        return seen, False


def close_code_of(frames):
    for opcode, payload in frames:
        if opcode == 0x8:
            return struct.unpack("!H", payload[:2])[0] if len(payload) >= 2 else None
    return "no close frame"


def broken_text(host, port, payload, masked):
    sock, rest = raw_connect(host, port)
    sock.sendall(frame(0x1, payload, masked))
    seen, ended = frames_until_end(FrameReader(sock, rest))
    sock.close()
    return {"texts": [p.decode("utf-8", "replace") for op, p in seen if op == 0x1],
            "close_code": close_code_of(seen), "ended": ended}


def invalid_utf8(host, port):
    return broken_text(host, port, b"ok \xc3\x28", masked=True)


def unmasked(host, port):
    return broken_text(host, port, b"hello", masked=False)


def deaf_to_close(host, port):
    """Asks the session to finish and then never answers the server's close frame."""
    sock, rest = raw_connect(host, port)
    sock.sendall(frame(0x1, b"finish"))
    seen, ended = frames_until_end(FrameReader(sock, rest))
    sock.close()
    return {"texts": [p.decode() for op, p in seen if op == 0x1],
            "close_code": close_code_of(seen), "ended": ended}


def not_upgrade(host, port):
    sock = socket.create_connection((host, port), timeout=PATIENCE)
    sock.sendall(f"GET / HTTP/1.1\r\nHost: {host}\r\n\r\n".encode())
    received = b""
    try:
        while True:
            chunk = sock.recv(4096)
            if not chunk:
                break
            received += chunk
        ended = True
    except socket.timeout:
        ended = False
    except ConnectionResetError:
        ended = True
    sock.close()
    return {"upgraded": b" 101 " in received.split(b"\r\n", 1)[0] + b" ", "ended": ended}


def silent(host, port):
    """Connects and says nothing: the server must give up on the handshake."""
    sock = socket.create_connection((host, port), timeout=PATIENCE)
    try:
        ended = sock.recv(1) == b""
    except socket.timeout:
        ended = False
    except ConnectionResetError:
        ended = True
    sock.close()
    return {"ended": ended}


def handshake(host, port):
    """Whether the WebSocket handshake completes (the listener may close the connection first)."""
    try:
        sock, _ = raw_connect(host, port)
        sock.close()
        return {"handshake": True}
    except (ConnectionError, OSError) as error:
        return {"handshake": False, "error": type(error).__name__}


SCENARIOS = {
    "limits": lambda h, p: asyncio.run(limits(h, p)),
    "ignored": lambda h, p: asyncio.run(ignored(h, p)),
    "finish": lambda h, p: asyncio.run(finish(h, p)),
    "burst": lambda h, p: asyncio.run(burst(h, p)),
    "paced": lambda h, p: asyncio.run(paced(h, p)),
    "invalid_utf8": invalid_utf8,
    "unmasked": unmasked,
    "deaf_to_close": deaf_to_close,
    "not_upgrade": not_upgrade,
    "silent": silent,
    "handshake": handshake,
}


def main():
    port = int(sys.argv[1])
    scenario = sys.argv[2]
    host = sys.argv[3] if len(sys.argv) > 3 else "127.0.0.1"
    print(json.dumps(SCENARIOS[scenario](host, port)), flush=True)


if __name__ == "__main__":
    main()
