// The Node ws client against the test server: authentication by its first message and by the
// upgrade header, record and channel subscriptions, and the close that follows a revocation.
// Usage: node peer_ws.js NODE_MODULES SERVER_BINARY SCRATCH_DIR. Prints "ok"; exit 77 without ws.
'use strict';
const path = require('path');
const {spawn} = require('child_process');
const http = require('http');
const readline = require('readline');
let WebSocket;
try {
  WebSocket = require(path.join(process.argv[2], 'ws'));
} catch (e) {
  console.log('the ws package is missing');
  process.exit(77);
}

function check(cond, what) {
  if (!cond) throw new Error('check failed: ' + JSON.stringify(what));
}

async function main() {
  const srv = spawn(process.argv[3], ['--dir', process.argv[4]], {stdio: ['pipe', 'pipe', 'inherit']});
  const lines = readline.createInterface({input: srv.stdout});
  const it = lines[Symbol.asyncIterator]();
  const next = async () => (await it.next()).value;
  const port = Number((await next()).split(' ')[1]);
  const tokens = {};
  for (let i = 0; i < 6; i++) {
    const [, role, text] = (await next()).split(' ');
    tokens[role] = text;
  }
  const url = `ws://127.0.0.1:${port}/v1/ws`;
  const request = (method, p, body) => new Promise((resolve, reject) => {
    const req = http.request({host: '127.0.0.1', port, path: p, method,
                              headers: {Authorization: 'Bearer ' + tokens.admin}}, (res) => {
      let data = '';
      res.on('data', (c) => data += c);
      res.on('end', () => resolve(JSON.parse(data)));
    });
    req.on('error', reject);
    if (body) req.write(JSON.stringify(body));
    req.end();
  });
  // Messages in arrival order, taken one at a time.
  const open = (opts) => new Promise((resolve, reject) => {
    const ws = new WebSocket(url, opts);
    const queue = [], waiting = [];
    ws.on('message', (m) => {
      const v = JSON.parse(m.toString());
      if (waiting.length) waiting.shift()(v); else queue.push(v);
    });
    ws.closed = new Promise((r) => ws.on('close', (code, reason) => r([code, reason.toString()])));
    ws.take = () => queue.length ? Promise.resolve(queue.shift())
                                 : new Promise((r) => waiting.push(r));
    ws.on('open', () => resolve(ws));
    ws.on('error', reject);
  });

  const a = await open({headers: {Authorization: 'Bearer ' + tokens.server}});
  check((await a.take()).type === 'ready', 'ready by header');
  a.close();

  const ws = await open({});
  ws.send(JSON.stringify({type: 'auth', token: tokens.api}));
  check((await ws.take()).type === 'ready', 'ready by message');
  const player = '0123456789abcdef0123456789abcdef';
  ws.send(JSON.stringify({id: 1, type: 'subscribe', namespace: 'game', collection: 'players',
                          key: player}));
  check((await ws.take()).type === 'subscribed', 'subscribed');
  check(JSON.stringify((await ws.take()).data) === '{"exists":false}', 'absent record');
  ws.send(JSON.stringify({id: 2, type: 'subscribe', channel: 'game.chat'}));
  check((await ws.take()).subscription === 2, 'channel subscribed');
  await request('PATCH', `/v1/collections/game/players/records/${player}`, {set: {coins: 9}});
  const u = await ws.take();
  check(u.type === 'update' && u.data.record.fields.coins === 9, u);
  await request('POST', '/v1/channels/game.chat/messages', {text: 'hi'});
  const m = await ws.take();
  check(m.type === 'message' && m.data.text === 'hi' && m.data.sender === 'admin', m);
  const start = Date.now();
  srv.stdin.write('revoke api\n');
  check((await next()) === 'ok', 'revoked');
  const [code, reason] = await ws.closed;
  check(code === 1008 && reason === 'UNAUTHENTICATED', [code, reason]);
  check(Date.now() - start < 6000, 'closed within 5 s');
  srv.stdin.end();
  const rc = await new Promise((r) => srv.on('exit', r));
  check(rc === 0, 'server exit ' + rc);
  console.log('ok');
}

main().catch((e) => {
  console.log(e.stack);
  process.exit(1);
});
