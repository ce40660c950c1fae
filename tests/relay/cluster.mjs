// A NATS JetStream cluster of three servers on loopback ports, and homes
// with their relays, for the tests of zol relay.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';

export const ZOL = process.env.ZOL_TEST_EXE;
export const NATS_SERVER = process.env.ZOL_TEST_NATS_SERVER || 'nats-server';

export { fail, failed, skip } from '../hosts/common.mjs';
import { fail, failed, skip } from '../hosts/common.mjs';

// What every relay test needs first: a zol with the relay, nats-server, and
// a work directory of its own.
export function workFor(name) {
  if (!ZOL) {
    console.error('ZOL_TEST_EXE must be set');
    process.exit(1);
  }
  if (spawnSync(NATS_SERVER, ['--version']).status !== 0) skip(`${NATS_SERVER} is not installed (Debian: nats-server)`);
  if (spawnSync(ZOL, ['relay', '--help']).status !== 0) skip('this zol was built without the relay (no nats.c)');
  const base = process.env.ZOL_TEST_WORK_DIR || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, `zol-${name}-`));
}

// The end of a relay test: its work directory is kept when it failed.
export function finish(work, name) {
  if (failed()) {
    console.error(`work directory kept: ${work}`);
    process.exit(1);
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`${name}: passed`);
}

// `count` senders in `home`, each sending to `owl` one message after another
// until `stopFile` exists; the bodies each was told were stored.
export function senders(home, count, owl, prefix, stopFile) {
  return Promise.all(Array.from({ length: count }, (_, n) => new Promise((resolve) => {
    const script = `i=0; while [ ! -e "$STOP" ]; do i=$((i+1)); b="${prefix}-${n}-$i"; ` +
      `if "$ZOL" send "$OWL" "$b" --from s${n} >/dev/null 2>>"$ERRS"; then echo "$b"; fi; done`;
    const env = { ...home.env, ZOL, OWL: owl, STOP: stopFile, ERRS: `${stopFile}.${n}.err` };
    const child = spawn('sh', ['-c', script], { env, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('close', () => resolve(out.split('\n').filter(Boolean)));
  }))).then((lists) => lists.flat());
}

// Every body told stored comes out at the listener, once; the counts printed.
export async function comeOutOnce(listener, stored, what) {
  const arrived = () => new Set(listener.messages.map((m) => m.body));
  await until(() => stored.every((b) => arrived().has(b)), 180, 'not every message told stored arrived');
  const counts = new Map();
  for (const m of listener.messages) counts.set(m.body, (counts.get(m.body) ?? 0) + 1);
  const twice = [...counts].filter(([, c]) => c > 1);
  const lost = stored.filter((b) => !counts.has(b));
  // With the ids each copy came under: one id twice, or a second id.
  const ids = (body) => listener.messages.filter((m) => m.body === body).map((m) => m.message_id || '(none)').join(' ');
  if (twice.length) fail(`${twice.length} messages came twice: ${twice.slice(0, 5).map(([b]) => `${b} [${ids(b)}]`).join(', ')}`);
  if (lost.length) fail(`${lost.length} messages told stored never came: ${lost.slice(0, 5).join(', ')}`);
  console.log(`${what}: ${stored.length} told stored, ${counts.size} arrived, ${twice.length} twice, ${lost.length} lost`);
}

export async function freePort() {
  const server = net.createServer();
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  const { port } = server.address();
  await new Promise((resolve) => server.close(resolve));
  return port;
}

// Polls `test` every 100 ms until it holds or `seconds` pass.
export async function until(test, seconds, what) {
  const end = Date.now() + seconds * 1000;
  for (;;) {
    if (await test()) return true;
    if (Date.now() > end) {
      fail(`${what} within ${seconds} s`);
      return false;
    }
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export class Cluster {
  constructor(dir) {
    this.dir = dir;
    this.nodes = [];
  }

  async start() {
    const ports = [];
    for (let i = 0; i < 6; i++) ports.push(await freePort());
    for (let i = 0; i < 3; i++) {
      const store = path.join(this.dir, `n${i + 1}`);
      fs.mkdirSync(store, { recursive: true });
      const routes = [0, 1, 2].filter((j) => j !== i).map((j) => `nats-route://127.0.0.1:${ports[3 + j]}`);
      const conf = path.join(this.dir, `n${i + 1}.conf`);
      fs.writeFileSync(conf, [
        `listen: 127.0.0.1:${ports[i]}`,
        `server_name: n${i + 1}`,
        `jetstream { store_dir: ${JSON.stringify(store)} }`,
        `cluster { name: zol, listen: 127.0.0.1:${ports[3 + i]}, routes: [${routes.join(', ')}] }`,
        '',
      ].join('\n'));
      this.nodes.push({ conf, port: ports[i], log: path.join(this.dir, `n${i + 1}.log`) });
    }
    for (const node of this.nodes) this.startNode(node);
  }

  startNode(node) {
    const log = fs.openSync(node.log, 'a');
    node.process = spawn(NATS_SERVER, ['-c', node.conf], { stdio: ['ignore', log, log] });
    fs.closeSync(log);
  }

  get url() {
    return this.nodes.map((n) => `nats://127.0.0.1:${n.port}`).join(',');
  }

  stop() {
    for (const node of this.nodes) node.process?.kill('SIGKILL');
  }
}

// A home (one machine) with its relay.
export class Home {
  constructor(dir, machine, cluster) {
    this.dir = path.join(dir, `home-${machine}`);
    this.machine = machine;
    this.cluster = cluster;
    fs.mkdirSync(this.dir, { recursive: true, mode: 0o700 });
    this.env = { ...process.env, ZOL_HOME: this.dir, ZOL_NATS_URL: cluster.url };
    this.listeners = [];
  }

  get relayLog() {
    return path.join(this.dir, '..', `relay-${this.machine}.log`);
  }

  // `extra`: more arguments of zol relay.
  startRelay(...extra) {
    const log = fs.openSync(this.relayLog, 'a');
    this.relay = spawn(ZOL, ['relay', '--nats', this.cluster.url, '--machine', this.machine, '--ack-wait', '5', ...extra],
      { env: this.env, stdio: ['ignore', log, log] });
    fs.closeSync(log);
    this.relayEnded = new Promise((resolve) => this.relay.on('exit', (code, signal) => resolve(signal ?? code)));
  }

  async stopRelay(signal = 'SIGTERM') {
    if (!this.relay) return null;
    this.relay.kill(signal);
    const ended = await this.relayEnded;
    this.relay = null;
    return ended;
  }

  zol(...args) {
    const run = spawnSync(ZOL, args, { env: this.env, encoding: 'utf8', timeout: 60_000 });
    if (run.status !== 0) fail(`${this.machine}: zol ${args.join(' ')}: exit ${run.status}: ${run.stderr}`);
    return run.stdout ?? '';
  }

  // `zol listen OWL --json` until stopped; its messages as they come.
  listen(owl) {
    const child = spawn(ZOL, ['listen', owl, '--json'], { env: this.env, stdio: ['ignore', 'pipe', 'pipe'] });
    const listener = { owl, child, messages: [], text: '' };
    child.stdout.on('data', (chunk) => {
      listener.text += chunk;
      const lines = listener.text.split('\n');
      listener.text = lines.pop();
      for (const line of lines) if (line) listener.messages.push(JSON.parse(line));
    });
    listener.ended = new Promise((resolve) => child.on('close', resolve));
    this.listeners.push(listener);
    return listener;
  }

  // Whether this home's registry lists the owl as alive.
  knows(owl) {
    return this.zol('agents', '--json').split('\n').filter(Boolean).map((l) => JSON.parse(l))
      .some((a) => a.id === owl && a.alive);
  }

  async stop() {
    for (const l of this.listeners) l.child.kill('SIGTERM');
    await Promise.all(this.listeners.map((l) => l.ended));
    await this.stopRelay();
  }
}

// A cluster and two homes, boxa and boxb, each with its relay running.
export async function twoHomes(work) {
  const cluster = new Cluster(work);
  await cluster.start();
  const boxa = new Home(work, 'boxa', cluster);
  const boxb = new Home(work, 'boxb', cluster);
  boxa.startRelay();
  boxb.startRelay();
  return { cluster, boxa, boxb };
}
