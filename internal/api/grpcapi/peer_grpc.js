// The Node gRPC client (@grpc/grpc-js with @grpc/proto-loader) against the RPC test server:
// writes and reads with exact 64-bit numbers, refusals with their statuses and trailers (the
// same as the Python client gets), the change feed, lease calls and a lease watch, publish and
// subscribe, deadlines, cancellation and the health service.
//
// Usage: node peer_grpc.js NODE_MODULES PROTO_DIR GRPC_PORT WIRE_PORT TOKEN_FILE. Prints "ok";
// exits 77 when the gRPC packages are missing. The admin token is read from the file and never
// printed.
'use strict';
const fs = require('fs');
const path = require('path');

let grpc, loader;
try {
  grpc = require(path.join(process.argv[2], '@grpc/grpc-js'));
  loader = require(path.join(process.argv[2], '@grpc/proto-loader'));
} catch (e) {
  console.log('the @grpc/grpc-js or @grpc/proto-loader package is missing');
  process.exit(77);
}

const protoDir = process.argv[3];
const addr = '127.0.0.1:' + process.argv[4];
const wirePort = Number(process.argv[5]);
const ADMIN = fs.readFileSync(process.argv[6], 'utf8').split('\n')[0].trim();

const def = loader.loadSync(
    ['korvane/v1/data.proto', 'korvane/v1/admin.proto', 'korvane/v1/lease.proto',
     'korvane/v1/messages.proto', 'korvane/v1/server.proto', 'grpc/health/v1/health.proto'],
    {keepCase: true, longs: String, enums: String, defaults: true, oneofs: true,
     includeDirs: [protoDir]});
const pkg = grpc.loadPackageDefinition(def);
const v1 = pkg.korvane.v1;
const creds = grpc.credentials.createInsecure();
const data = new v1.DataService(addr, creds);
const admin = new v1.AdminService(addr, creds);
const lease = new v1.LeaseService(addr, creds);
const messages = new v1.MessageService(addr, creds);
const info = new v1.ServerService(addr, creds);
const health = new pkg.grpc.health.v1.Health(addr, creds);

const failures = [];
function check(what, got, want) {
  const g = JSON.stringify(got), w = JSON.stringify(want);
  if (g !== w) failures.push(`${what}: got ${g}, want ${w}`);
}

function bearer(token) {
  const md = new grpc.Metadata();
  md.add('authorization', 'Bearer ' + token);
  return md;
}

function opts(ms = 10000) {
  return {deadline: new Date(Date.now() + ms)};
}

// A unary call as a promise of [error, response].
function call(client, method, req, md) {
  return new Promise((resolve) => {
    client[method](req, md || new grpc.Metadata(), opts(), (err, resp) => resolve([err, resp]));
  });
}

async function ok(client, method, req, md) {
  const [err, resp] = await call(client, method, req, md);
  if (err) throw new Error(`${method}: ${err.code} ${err.details}`);
  return resp;
}

// A refusal as [code, message, trailers]: the same triple the Python client compares. A
// refusal comes without a response, so grpc-js hands its headers (content-type) over with the
// trailers: only the server's own keys are compared.
async function refusal(client, method, req, md) {
  const [err] = await call(client, method, req, md);
  if (!err) return null;
  const trailers = {};
  for (const [k, v] of Object.entries(err.metadata.getMap())) {
    if (k.startsWith('korvane-')) trailers[k] = String(v);
  }
  return [err.code, err.details, trailers];
}

// The first n messages of a server stream, then the stream itself.
function take(stream, n) {
  return new Promise((resolve, reject) => {
    const got = [];
    const onData = (m) => {
      got.push(m);
      if (got.length === n) {
        stream.removeListener('data', onData);
        stream.removeListener('error', reject);
        resolve(got);
      }
    };
    stream.on('data', onData);
    stream.on('error', reject);
  });
}

// How the stream ends: its status code.
function end(stream) {
  return new Promise((resolve) => {
    stream.on('error', (err) => resolve(err.code));
    stream.on('status', (st) => resolve(st.code));
    stream.on('data', () => {});
  });
}

function player(i) {
  const b = Buffer.alloc(16);
  b.writeUInt32BE(i, 12);
  return b;
}

async function main() {
  const got = await ok(info, 'GetInfo', {});
  check('wire port', got.wire_port, wirePort);
  check('protocol', [got.min_protocol_version, got.max_protocol_version], [1, 1]);
  check('health', (await ok(health, 'Check', {})).status, 'SERVING');
  check('health of data', (await ok(health, 'Check', {service: 'korvane.v1.DataService'})).status,
        'SERVING');
  check('health unknown', (await refusal(health, 'Check', {service: 'nope'}))[0],
        grpc.status.NOT_FOUND);

  const viewer = (await ok(admin, 'CreateToken', {name: 'viewer', role: 'ROLE_READ_ONLY'},
                           bearer(ADMIN))).secret;
  const server = (await ok(admin, 'CreateToken', {name: 'lobby', role: 'ROLE_SERVER'},
                           bearer(ADMIN))).secret;

  // Writes and reads; 64-bit numbers stay exact as strings.
  const ref = {namespace: 'game', collection: 'world', id: 'spawn'};
  const apply = {ref, operations: [{field: 'coins', increment: {long_value: '3'}}]};
  let resp = await ok(data, 'Apply', apply, bearer(ADMIN));
  check('apply', [resp.version, resp.fields.coins.long_value], ['1', '3']);
  resp = await ok(data, 'Apply', apply, bearer(ADMIN));
  check('apply again', [resp.version, resp.fields.coins.long_value], ['2', '6']);
  const big = '9007199254740993';  // 2^53 + 1: not a double
  const bigRef = {namespace: 'game', collection: 'world', id: 'big'};
  await ok(data, 'Apply', {ref: bigRef, operations: [{field: 'n', set: {long_value: big}}]},
           bearer(ADMIN));
  const read = await ok(data, 'Get', {ref: bigRef}, bearer(viewer));
  check('int64 exact', [read.found, read.record.fields.n.long_value], [true, big]);
  const spawn = await ok(data, 'Get', {ref}, bearer(viewer));
  check('get', [spawn.record.version, spawn.record.fields.coins.long_value], ['2', '6']);

  // Refusals: the statuses, messages and trailers of the Python client.
  check('refusal', await refusal(data, 'Apply', apply, bearer(viewer)),
        [7, 'token "viewer" (ROLE_READ_ONLY) may not call /korvane.v1.DataService/Apply',
         {'korvane-error-reason': 'PERMISSION_DENIED'}]);
  const many = {writes: Array(1001).fill(apply)};
  check('limit', await refusal(data, 'ApplyMany', many, bearer(ADMIN)),
        [3, 'at most 1000 writes per call', {'korvane-error-reason': 'LIMIT_EXCEEDED'}]);
  check('no token', (await refusal(data, 'Get', {ref}))?.slice(0, 2),
        [16, 'missing or invalid token']);
  check('lower-case bearer', (await refusal(data, 'Get', {ref}, (() => {
          const md = new grpc.Metadata();
          md.add('authorization', 'bearer ' + viewer);
          return md;
        })()))?.slice(0, 2), [16, 'missing or invalid token']);
  check('unknown method', await new Promise((resolve) => {
    const ser = (x) => x, de = (x) => x;
    const client = new grpc.Client(addr, creds);
    client.makeUnaryRequest('/korvane.v1.DataService/Nope', ser, de, Buffer.alloc(0),
                            bearer(ADMIN), opts(), (err) => resolve(err && [err.code, err.details]));
  }), [7, 'unknown method']);

  // The change feed from the start: the two writes of spawn, then cancellation.
  const feed = data.WatchChanges({namespace: 'game', collection: 'world'}, bearer(ADMIN), opts());
  const events = await take(feed, 2);
  check('feed', events.map((e) => [e.ref.id, e.version, e.fields.coins.long_value]),
        [['spawn', '1', '3'], ['spawn', '2', '6']]);
  const ended = end(feed);
  feed.cancel();
  check('cancelled feed', await ended, grpc.status.CANCELLED);

  // Leases: a watch of the holder sees another holder ask for its player.
  const p = player(7);
  const acq = await ok(lease, 'Acquire', {player: p, holder_id: 'h1', holder_name: 'lobby'},
                       bearer(server));
  check('acquire', acq.epoch !== '0', true);
  const owner = await ok(lease, 'GetOwner', {player: p}, bearer(server));
  check('owner', [owner.owned, owner.holder_id, owner.holder_name], [true, 'h1', 'lobby']);
  // The watch sends nothing until an event: ask until the watch has one (a request made
  // before it was in place reaches no one).
  const watch = lease.Watch({holder_id: 'h1', holder_name: 'lobby'}, bearer(server), opts());
  const asked = take(watch, 1);
  let seen = false;
  asked.then(() => { seen = true; }, () => { seen = true; });
  let takeErr;
  for (let i = 0; i < 1000 && !seen; i++) {
    [takeErr] = await call(lease, 'Acquire',
                           {player: p, holder_id: 'h2', holder_name: 'arena', wait_ms: 20},
                           bearer(server));
  }
  const [ev] = await asked;
  check('handover asked', [ev.kind, ev.player.equals(p), ev.requested_by],
        ['KIND_HANDOVER_REQUESTED', true, 'arena']);
  check('second holder waits in vain', takeErr && [takeErr.code, takeErr.details],
        [grpc.status.FAILED_PRECONDITION,
         'player is still owned by lobby, which did not hand it over in time']);
  // A deadline shorter than the wait ends the call: the server ends its wait at the deadline it
  // was sent (OWNED_ELSEWHERE), racing the client's own timer (DEADLINE_EXCEEDED).
  const deadlineCode = await new Promise((resolve) => {
    lease.Acquire({player: p, holder_id: 'h2', holder_name: 'arena', wait_ms: 2000},
                  bearer(server), opts(200), (err) => resolve(err && err.code));
  });
  check('deadline',
        [grpc.status.DEADLINE_EXCEEDED, grpc.status.FAILED_PRECONDITION].includes(deadlineCode),
        true);
  const watchEnd = end(watch);
  watch.cancel();
  check('watch cancelled', await watchEnd, grpc.status.CANCELLED);
  const rel = await ok(lease, 'Release', {player: p, holder_id: 'h1', epoch: acq.epoch},
                       bearer(server));
  check('release', rel.released, true);
  check('free', (await ok(lease, 'GetOwner', {player: p}, bearer(server))).owned, false);

  // Publish reaches a subscriber.
  const sub = messages.Subscribe({channels: ['game.chat']}, bearer(viewer), opts());
  await new Promise((resolve) => sub.on('metadata', resolve));
  const heard = take(sub, 1);
  const pub = await ok(messages, 'Publish', {channel: 'game.chat', text: 'hi', sender: 'node'},
                       bearer(ADMIN));
  check('delivered', pub.delivered, 1);
  const [msg] = await heard;
  check('message', [msg.channel, msg.text, msg.sender], ['game.chat', 'hi', 'node']);
  const subEnd = end(sub);
  sub.cancel();
  check('subscription cancelled', await subEnd, grpc.status.CANCELLED);

  for (const c of [data, admin, lease, messages, info, health]) c.close();
  if (failures.length) {
    console.log(failures.join('\n'));
    process.exit(1);
  }
  console.log('ok');
}

main().catch((e) => {
  console.log('error: ' + (e && e.stack || e));
  process.exit(1);
});
