"""A second WebSocket client (the Python websockets package) and a raw socket client against
the test server: authentication by header and by first message, requests, record and channel
subscriptions, revocation, and a client that never answers pings.

Usage: peer_ws.py SERVER_BINARY SCRATCH_DIR CASE. Prints "ok" when every check holds; exit 77
when the websockets package is missing.
"""
import asyncio
import base64
import json
import os
import socket
import struct
import subprocess
import sys
import time
import urllib.request

try:
    import websockets
except ImportError:
    print("python3-websockets is missing")
    sys.exit(77)


class Server:
    def __init__(self, binary, directory, *args):
        self.proc = subprocess.Popen([binary, "--dir", directory, *args], stdin=subprocess.PIPE,
                                     stdout=subprocess.PIPE, text=True)
        self.port = int(self.proc.stdout.readline().split()[1])
        self.tokens = {}
        while len(self.tokens) < 6:
            _, role, text = self.proc.stdout.readline().split()
            self.tokens[role] = text
        self.url = "ws://127.0.0.1:%d/v1/ws" % self.port

    def revoke(self, role):
        self.proc.stdin.write("revoke %s\n" % role)
        self.proc.stdin.flush()
        assert self.proc.stdout.readline().strip() == "ok"

    def http(self, method, path, role="admin", body=None):
        req = urllib.request.Request("http://127.0.0.1:%d%s" % (self.port, path), method=method,
                                     data=None if body is None else json.dumps(body).encode(),
                                     headers={"Authorization": "Bearer " + self.tokens[role]})
        with urllib.request.urlopen(req) as r:
            return json.loads(r.read())

    def stop(self):
        self.proc.stdin.close()
        assert self.proc.wait(timeout=30) == 0


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def requests(srv):
    async with websockets.connect(srv.url) as ws:
        await ws.send(json.dumps({"type": "auth", "token": srv.tokens["admin"]}))
        check(await recv(ws) == {"type": "ready"}, "ready after the auth message")
        await ws.send('{"id":3,"type":"ping"}')
        check(await recv(ws) == {"id": 3, "type": "pong"}, "pong")
        await ws.send('{"ID":4,"Type":"ping","extra":1}')
        check(await recv(ws) == {"id": 4, "type": "pong"}, "members match without case")
        await ws.send('{"id":5,"type":"auth","token":"x"}')
        m = await recv(ws)
        check(m["id"] == 5 and m["error"]["message"] == "already authenticated", m)
        await ws.send('{"id":6,"type":"dance"}')
        m = await recv(ws)
        check(m["error"]["message"] == 'unknown message type "dance"' and m["id"] == 6, m)
        await ws.send("{nope")
        m = await recv(ws)
        check("id" not in m and m["error"]["reason"] == "INVALID_JSON", m)
        await ws.send(json.dumps({"id": 7, "type": "get", "namespace": "game",
                                  "collection": "world", "key": "missing"}))
        check(await recv(ws) == {"id": 7, "type": "result", "data": {"exists": False}}, "get")
        await ws.send(json.dumps({"type": "subscribe", "channel": "game.chat"}))
        m = await recv(ws)
        check(m["error"]["message"] == "subscribe needs an id; it becomes the subscription id", m)
        await ws.send(json.dumps({"id": 8, "type": "top", "namespace": "game",
                                  "collection": "players", "field": "coins", "limit": 1001}))
        m = await recv(ws)
        check(m["error"]["message"] == "limit must be at most 1000", m)
        await ws.send('{"id":9,"type":"unsubscribe","subscription":42}')
        m = await recv(ws)
        check(m["error"] == {"status": 404, "reason": "SUBSCRIPTION_NOT_FOUND",
                             "message": "no subscription 42"}, m)
        await ws.send(b"\x00binary")
        try:
            await asyncio.wait_for(ws.recv(), 10)
            check(False, "a binary message must close the connection")
        except websockets.ConnectionClosed as e:
            check(e.code == 1001 and e.reason == "INVALID_JSON", (e.code, e.reason))


async def header_auth(srv):
    for header in ("Bearer " + srv.tokens["server"], srv.tokens["server"]):
        async with websockets.connect(srv.url, extra_headers={"Authorization": header}) as ws:
            check(await recv(ws) == {"type": "ready"}, "ready at once with a header token")
    try:
        async with websockets.connect(srv.url, extra_headers={"Authorization": "Bearer bad"}):
            check(False, "a bad header token must be refused")
    except websockets.InvalidStatusCode as e:
        check(e.status_code == 401, e.status_code)


async def subscriptions(srv):
    player = "0123456789abcdef0123456789abcdef"
    async with websockets.connect(srv.url) as ws:
        await ws.send(json.dumps({"type": "auth", "token": srv.tokens["api"]}))
        check(await recv(ws) == {"type": "ready"}, "ready")
        await ws.send(json.dumps({"id": 1, "type": "subscribe", "namespace": "game",
                                  "collection": "players", "key": player}))
        check(await recv(ws) == {"id": 1, "type": "subscribed", "subscription": 1}, "subscribed")
        m = await recv(ws)
        check(m == {"type": "update", "subscription": 1, "data": {"exists": False}}, m)
        srv.http("PATCH", "/v1/collections/game/players/records/" + player, "admin",
                 {"set": {"coins": 5}})
        m = await recv(ws)
        check(m["type"] == "update" and m["data"]["exists"] and
              m["data"]["record"]["fields"] == {"coins": 5}, m)
        await ws.send(json.dumps({"id": 1, "type": "subscribe", "channel": "game.chat"}))
        m = await recv(ws)
        check(m["error"]["message"] == "subscription 1 already exists", m)
        await ws.send(json.dumps({"id": 2, "type": "subscribe", "channel": "game.chat"}))
        check(await recv(ws) == {"id": 2, "type": "subscribed", "subscription": 2}, "channel")
        srv.http("POST", "/v1/channels/game.chat/messages", "server",
                 {"text": "hello", "sender": "lobby"})
        m = await recv(ws)
        check(m["type"] == "message" and m["subscription"] == 2 and
              m["data"]["text"] == "hello" and m["data"]["sender"] == "lobby", m)
        srv.http("DELETE", "/v1/collections/game/players/records/" + player)
        m = await recv(ws)
        check(m == {"type": "update", "subscription": 1, "data": {"exists": False}}, m)
        await ws.send('{"id":3,"type":"unsubscribe","subscription":2}')
        check(await recv(ws) == {"id": 3, "type": "unsubscribed", "subscription": 2}, "unsub")
        start = time.monotonic()
        srv.revoke("api")
        try:
            while True:
                await asyncio.wait_for(ws.recv(), 10)
        except websockets.ConnectionClosed as e:
            check(e.code == 1008 and e.reason == "UNAUTHENTICATED", (e.code, e.reason))
        check(time.monotonic() - start < 6, "closed within 5 s of the revocation")


async def silent_auth(srv):
    async with websockets.connect(srv.url) as ws:
        start = time.monotonic()
        try:
            await asyncio.wait_for(ws.recv(), 20)
        except websockets.ConnectionClosed as e:
            check(e.code == 1008 and e.reason == "UNAUTHENTICATED", (e.code, e.reason))
        check(9 <= time.monotonic() - start < 15, "closed after 10 s")


def raw_no_pong(srv):
    """Completes the handshake by hand, authenticates, then reads without ever answering."""
    s = socket.create_connection(("127.0.0.1", srv.port), timeout=60)
    key = base64.b64encode(os.urandom(16)).decode()
    s.sendall(("GET /v1/ws HTTP/1.1\r\nHost: 127.0.0.1\r\nUpgrade: websocket\r\n"
               "Connection: Upgrade\r\nSec-WebSocket-Key: %s\r\nSec-WebSocket-Version: 13\r\n"
               "Authorization: Bearer %s\r\n\r\n" % (key, srv.tokens["admin"])).encode())
    head = b""
    while b"\r\n\r\n" not in head:
        head += s.recv(1)
    check(head.startswith(b"HTTP/1.1 101"), head)

    def frame():
        b0, b1 = s.recv(1)[0], s.recv(1)[0]
        n = b1 & 0x7F
        if n == 126:
            n = struct.unpack(">H", s.recv(2))[0]
        elif n == 127:
            n = struct.unpack(">Q", s.recv(8))[0]
        data = b""
        while len(data) < n:
            data += s.recv(n - len(data))
        return b0 & 0x0F, data

    start = time.monotonic()
    pings = 0
    while True:
        op, data = frame()
        if op == 9:
            pings += 1
        if op == 8:
            code = struct.unpack(">H", data[:2])[0]
            check(code == 1011 and data[2:] == b"INTERNAL", (code, data))
            break
    check(pings == 1 and 39 <= time.monotonic() - start < 50, (pings, time.monotonic() - start))


def main():
    binary, directory, case = sys.argv[1:4]
    srv = Server(binary, directory)
    try:
        if case == "raw_no_pong":
            raw_no_pong(srv)
        else:
            asyncio.run(globals()[case](srv))
    finally:
        srv.stop()
    print("ok")


if __name__ == "__main__":
    main()
