"""A WebSocket client (the Python websockets package) over TLS: it trusts only the given
certificate, authenticates by its first message, subscribes to a record and sees the update a
write over HTTPS makes.

Usage: peer_wss.py PORT CERT_FILE API_TOKEN ADMIN_TOKEN. Prints "ok" when every check holds;
exit 77 when the websockets package is missing.
"""
import asyncio
import json
import ssl
import sys
import urllib.request

try:
    import websockets
except ImportError:
    print("python3-websockets is missing")
    sys.exit(77)


def check(cond, what):
    if not cond:
        raise AssertionError(what)


async def recv(ws):
    return json.loads(await asyncio.wait_for(ws.recv(), 10))


async def main():
    port, cert, api_token, admin_token = sys.argv[1:5]
    ctx = ssl.create_default_context(cafile=cert)
    player = "00000000000000000000000000000abc"
    async with websockets.connect("wss://127.0.0.1:%s/v1/ws" % port, ssl=ctx) as ws:
        await ws.send(json.dumps({"type": "auth", "token": api_token}))
        check(await recv(ws) == {"type": "ready"}, "ready after the auth message")
        await ws.send(json.dumps({"id": 1, "type": "subscribe", "namespace": "game",
                                  "collection": "players", "key": player}))
        check(await recv(ws) == {"id": 1, "type": "subscribed", "subscription": 1}, "subscribed")
        m = await recv(ws)
        check(m == {"type": "update", "subscription": 1, "data": {"exists": False}}, m)
        req = urllib.request.Request(
            "https://127.0.0.1:%s/v1/collections/game/players/records/%s" % (port, player),
            method="PATCH", data=json.dumps({"set": {"coins": 7}}).encode(),
            headers={"Authorization": "Bearer " + admin_token})
        await asyncio.to_thread(lambda: urllib.request.urlopen(req, context=ctx, timeout=30))
        m = await recv(ws)
        check(m["type"] == "update" and m["data"]["exists"] and
              m["data"]["record"]["fields"] == {"coins": 7}, m)
    print("ok")


asyncio.run(main())
