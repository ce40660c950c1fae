// zol relay between three homes (three machines as far as zol can tell),
// each with its relay, over a real three-node NATS JetStream cluster on
// loopback: owls exchange messages live and queued, a sender's relay that
// is not running leaves the message queued until it runs again, and an owl
// that moves is reached where it listens now, and one that cannot be
// delivered becomes a dead letter there. Every message comes out once.
//
// From ctest, in the environment: ZOL_TEST_EXE (a zol built with the
// relay) and ZOL_TEST_WORK_DIR. Exit 0 passed, 1 failed, 77 skipped.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Cluster, Home, ZOL, fail, failed, finish, until, workFor } from './cluster.mjs';

const work = workFor('relay');

// A relay whose cluster is not there still stops at SIGTERM, at once and
// with the status of an interrupt.
{
  const closedHome = new Home(work, 'nowhere', { url: 'nats://127.0.0.1:9' });
  closedHome.startRelay();
  await until(() => fs.readFileSync(path.join(work, 'relay-nowhere.log'), 'utf8').includes('machine nowhere'), 60,
    'the relay with no cluster did not start');
  const relay = closedHome.relay;
  const late = setTimeout(() => {
    fail('a relay with no cluster was still running 20 s after SIGTERM');
    relay.kill('SIGKILL');
  }, 20_000);
  const status = await closedHome.stopRelay('SIGTERM');
  clearTimeout(late);
  if (status !== 130 && !failed()) fail(`a relay with no cluster ended with ${status} at SIGTERM, not 130`);
}
const cluster = new Cluster(work);
await cluster.start();
const homes = Object.fromEntries(['boxa', 'boxb', 'boxc'].map((m) => [m, new Home(work, m, cluster)]));
const { boxa, boxb, boxc } = homes;
for (const home of Object.values(homes)) home.startRelay();

// `zol mcp` as the owl in the home: each tool call in turn, its structured
// answers.
async function mcpCall(home, owl, calls) {
  const child = spawn(ZOL, ['mcp', '--owl', owl], { env: home.env, stdio: ['pipe', 'pipe', 'ignore'] });
  const lines = [];
  let text = '';
  let wake = () => {};
  child.stdout.on('data', (chunk) => {
    text += chunk;
    const parts = text.split('\n');
    text = parts.pop();
    lines.push(...parts.filter(Boolean).map((l) => JSON.parse(l)));
    wake();
  });
  const answer = async (id) => {
    for (;;) {
      const found = lines.find((l) => l.id === id);
      if (found) return found;
      await new Promise((resolve) => (wake = resolve));
    }
  };
  const send = (message) => child.stdin.write(`${JSON.stringify({ jsonrpc: '2.0', ...message })}\n`);
  send({ id: 0, method: 'initialize', params: { protocolVersion: '2025-11-25', capabilities: {}, clientInfo: { name: 'relay-test', version: '1' } } });
  await answer(0);
  send({ method: 'notifications/initialized' });
  const out = [];
  for (const [n, call] of calls.entries()) {
    send({ id: n + 1, method: 'tools/call', params: call });
    out.push((await answer(n + 1)).result?.structuredContent);
  }
  child.stdin.end();
  await new Promise((resolve) => child.on('close', resolve));
  return out;
}

const got = (listener, body) => listener.messages.filter((m) => m.body === body);
const arrivedOnce = (listener, body, what) =>
  until(() => got(listener, body).length > 0, 60, `${what}: it did not arrive`).then(async (ok) => {
    if (ok && got(listener, body).length !== 1) fail(`${what}: it arrived ${got(listener, body).length} times`);
    return ok;
  });

try {
  // Live, both ways: each relay learns where the other owl listens.
  const alice = boxa.listen('alice');
  const bob = boxb.listen('bob');
  await until(() => boxa.knows('bob') && boxb.knows('alice') && boxc.knows('bob'), 60,
    'the relays did not learn where alice and bob listen');
  const sent = boxa.zol('send', 'bob', 'relay-1: hello bob', '--from', 'alice', '-v');
  if (!sent.startsWith('relayed to boxb, stored by the cluster')) fail(`zol send -v does not say where it went: ${sent}`);
  const listed = boxa.zol('agents', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  if (listed.find((a) => a.id === 'bob')?.machine !== 'boxb') fail(`zol agents does not name bob's machine: ${JSON.stringify(listed)}`);
  if (listed.find((a) => a.id === 'alice')?.machine !== undefined) fail(`zol agents names a machine for a local owl: ${JSON.stringify(listed)}`);
  if (await arrivedOnce(bob, 'relay-1: hello bob', 'alice to bob')) {
    if (got(bob, 'relay-1: hello bob')[0].from !== 'alice') fail('bob does not see that the message is from alice');
  }
  // Its receipt, from bob's machine; without a cluster to ask, not known.
  const id = /\(message ([^)]+)\)/.exec(sent)?.[1];
  await until(() => {
    const line = boxa.zol('status', 'bob', id, '--json');
    return line && JSON.parse(line).state === 'read';
  }, 60, 'zol status on boxa did not say that bob read the message');
  const far = JSON.parse(boxa.zol('status', 'bob', id, '--json'));
  if (far.machine !== 'boxb' || far.reader !== 'listen') fail(`the receipt does not come from bob's machine: ${JSON.stringify(far)}`);
  const listedSent = boxa.zol('sent', '--from', 'alice', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  const sentRow = listedSent.find((l) => l.id === id);
  if (sentRow?.state !== 'read' || sentRow?.machine !== 'boxb') fail(`zol sent does not tell the receipt from bob's machine: ${JSON.stringify(sentRow)}`);
  const noCluster = spawnSync(ZOL, ['status', 'bob', id, '--json'],
    { env: { ...boxa.env, ZOL_NATS_URL: '' }, encoding: 'utf8' });
  const unknown = JSON.parse(noCluster.stdout || '{}');
  if (unknown.state !== 'unknown' || !unknown.note?.startsWith('cannot know now')) {
    fail(`with no cluster to ask, status does not say it cannot know: ${noCluster.stdout}`);
  }
  // The MCP tools name bob's machine too.
  const mcp = await mcpCall(boxc, 'carol-mcp', [
    { name: 'send_message', arguments: { to: 'bob', body: 'relay-1b: from a session' } },
    { name: 'list_agents', arguments: {} },
  ]);
  if (mcp[0]?.machine !== 'boxb') fail(`send_message does not name bob's machine: ${JSON.stringify(mcp[0])}`);
  if (mcp[1]?.agents?.find((a) => a.id === 'bob')?.machine !== 'boxb') {
    fail(`list_agents does not name bob's machine: ${JSON.stringify(mcp[1])}`);
  }
  await arrivedOnce(bob, 'relay-1b: from a session', 'a session on boxc to bob');
  // A sender that sends no message id (it speaks the one-way frame only)
  // is not acknowledged by the stand-in: published under an id of the
  // relay's, the copy it then queues under its own would come out twice.
  const standIn = JSON.parse(boxa.zol('agents', '--json').split('\n').find((l) => l.includes('"bob"')));
  const [host, port] = standIn.address.split(':');
  const answer = await new Promise((resolve) => {
    const text = Buffer.from('__REPLY_TO__:old\nrelay-1c: without an id');
    const length = Buffer.alloc(4);
    length.writeUInt32BE(text.length);
    const socket = net.connect(Number(port), host, () => socket.end(Buffer.concat([length, text])));
    const bytes = [];
    socket.on('data', (chunk) => bytes.push(...chunk));
    socket.on('error', () => {});
    socket.on('close', () => resolve(bytes));
  });
  if (answer.includes(6)) fail('the stand-in acknowledged a frame without a message id');
  boxb.zol('send', 'alice', 'relay-2: hello alice', '--from', 'bob');
  await arrivedOnce(alice, 'relay-2: hello alice', 'bob to alice');

  // Queued at the owl's machine: carol listened on boxc once and is gone.
  const carol = boxc.listen('carol');
  await until(() => boxa.knows('carol'), 60, 'boxa did not learn where carol listens');
  carol.child.kill('SIGTERM');
  await carol.ended;
  boxa.zol('send', 'carol', 'relay-3: for carol, later', '--from', 'alice');
  await until(() => boxc.zol('inbox', 'carol', '--peek', '--json').includes('relay-3: for carol, later'), 60,
    'the message for carol did not wait in her spool on boxc');
  const kept = boxc.zol('inbox', 'carol', '--json').split('\n').filter((l) => l.includes('relay-3'));
  if (kept.length !== 1) fail(`carol's spool holds the message ${kept.length} times`);

  // The sender's relay is not running: the message waits in the spool
  // there, and goes when the relay runs again.
  await boxa.stopRelay();
  const queued = boxa.zol('send', 'bob', 'relay-4: while boxa had no relay', '--from', 'alice', '-v');
  if (!queued.startsWith('queued')) fail(`a send with no relay running was not queued here: ${queued}`);
  boxa.startRelay();
  await arrivedOnce(bob, 'relay-4: while boxa had no relay', 'the message queued while the relay was away');

  if (got(bob, 'relay-1c: without an id').length) fail('the frame without a message id was relayed all the same');

  // bob moves to boxc: mail for him goes there.
  bob.child.kill('SIGTERM');
  await bob.ended;
  const bob2 = boxc.listen('bob');
  const boxbRelay = () => boxb.relay?.pid;
  await until(() => boxb.zol('agents', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l))
    .some((a) => a.id === 'bob' && a.pid === boxbRelay()), 60, 'boxb did not learn that bob moved');
  boxa.zol('send', 'bob', 'relay-5: bob on boxc', '--from', 'alice');
  await arrivedOnce(bob2, 'relay-5: bob on boxc', 'the message for bob after he moved');
  if (got(bob2, 'relay-4: while boxa had no relay').length) fail('an old message came again at bob\'s new machine');

  // A message that cannot be delivered at dave's machine (his spool is not
  // a file there) is tried again and again, then kept as his dead letter
  // once it can be kept: listed, its receipt dead from the sender's machine,
  // revived once.
  const dave = boxc.listen('dave');
  await until(() => boxa.knows('dave'), 60, 'boxa did not learn where dave listens');
  dave.child.kill('SIGTERM');
  await dave.ended;
  const daveSpool = path.join(boxc.dir, 'owlery', 'dave', 'spool.db');
  fs.rmSync(daveSpool, { force: true });
  fs.mkdirSync(daveSpool);
  const relayLog = path.join(work, 'relay-boxc.log');
  const failures = () => fs.readFileSync(relayLog, 'utf8').split('\n').filter((l) => l.includes('deliver a message to dave')).length;
  const deadSent = boxa.zol('send', 'dave', 'relay-6: cannot be delivered', '--from', 'alice', '-v');
  const deadId = /\(message ([^)]+)\)/.exec(deadSent)?.[1];
  await until(() => failures() >= 5, 90, 'the relay on boxc did not try the message for dave 5 times');
  fs.rmdirSync(daveSpool);
  const letters = () => boxc.zol('inbox', 'dave', '--dead', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l));
  if (await until(() => letters().length > 0, 90, 'the message for dave was not kept as a dead letter')) {
    const [letter, ...more] = letters();
    if (more.length || letter.body !== 'relay-6: cannot be delivered' || letter.via !== 'dead') {
      fail(`dave's dead letters: ${JSON.stringify(letters())}`);
    }
    const receipt = JSON.parse(boxa.zol('status', 'dave', deadId, '--json'));
    if (receipt.state !== 'dead' || receipt.machine !== 'boxc') fail(`the dead letter's receipt: ${JSON.stringify(receipt)}`);
    boxc.zol('revive', 'dave', String(letter.id));
    const taken = boxc.zol('inbox', 'dave', '--json').split('\n').filter((l) => l.includes('relay-6'));
    if (taken.length !== 1) fail(`the revived message came out ${taken.length} times`);
  }
} finally {
  for (const home of Object.values(homes)) await home.stop();
  cluster.stop();
}

finish(work, 'relay');
