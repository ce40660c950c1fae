// The cluster under zol relay fails while 8 senders send: one NATS server
// killed and started again, another paused (SIGSTOP) and resumed, then the
// whole cluster stopped for 10 s. Every message whose sender was told it
// was stored (relayed, or queued here while the cluster was away) comes out
// once at its owl.
//
// From ctest, in the environment: ZOL_TEST_EXE and ZOL_TEST_WORK_DIR.
// Exit 0 passed, 1 failed, 77 skipped.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { Cluster, Home, NATS_SERVER, ZOL, fail, failed, skip, until } from './cluster.mjs';

if (!ZOL) {
  console.error('ZOL_TEST_EXE must be set');
  process.exit(1);
}
if (spawnSync(NATS_SERVER, ['--version']).status !== 0) skip(`${NATS_SERVER} is not installed (Debian: nats-server)`);
if (spawnSync(ZOL, ['relay', '--help']).status !== 0) skip('this zol was built without the relay (no nats.c)');

const SENDERS = 8;
const base = process.env.ZOL_TEST_WORK_DIR || os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const work = fs.mkdtempSync(path.join(base, 'zol-relay-outages-'));
const cluster = new Cluster(work);
await cluster.start();
const boxa = new Home(work, 'boxa', cluster);
const boxb = new Home(work, 'boxb', cluster);
boxa.startRelay();
boxb.startRelay();
const stopFile = path.join(work, 'stop');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

function sender(n) {
  return new Promise((resolve) => {
    const script = `i=0; while [ ! -e "$STOP" ]; do i=$((i+1)); b="out-${n}-$i"; if "$ZOL" send sink "$b" --from s${n} >/dev/null 2>&1; then echo "$b"; fi; done`;
    const child = spawn('sh', ['-c', script], { env: { ...boxa.env, ZOL, STOP: stopFile }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('close', () => resolve(out.split('\n').filter(Boolean)));
  });
}

const ended = (node) => new Promise((resolve) => (node.process.exitCode !== null ? resolve() : node.process.on('exit', resolve)));

let sink;
try {
  sink = boxb.listen('sink');
  await until(() => boxa.knows('sink'), 60, 'boxa did not learn where sink listens');
  const told = Promise.all(Array.from({ length: SENDERS }, (_, n) => sender(n)));
  const [n1, n2] = cluster.nodes;
  await pause(1000);
  // One server killed, and back after a while.
  n1.process.kill('SIGKILL');
  await ended(n1);
  await pause(2000);
  cluster.startNode(n1);
  await pause(2000);
  // Another paused, and resumed.
  n2.process.kill('SIGSTOP');
  await pause(3000);
  n2.process.kill('SIGCONT');
  await pause(2000);
  // The whole cluster away for 10 s.
  for (const node of cluster.nodes) node.process.kill('SIGTERM');
  await Promise.all(cluster.nodes.map(ended));
  await pause(10_000);
  for (const node of cluster.nodes) cluster.startNode(node);
  await pause(3000);
  fs.writeFileSync(stopFile, '');
  const stored = (await told).flat();
  const arrived = () => new Set(sink.messages.map((m) => m.body));
  await until(() => stored.every((b) => arrived().has(b)), 180, 'not every message told stored arrived');
  const counts = new Map();
  for (const m of sink.messages) counts.set(m.body, (counts.get(m.body) ?? 0) + 1);
  const twice = [...counts].filter(([, c]) => c > 1);
  const lost = stored.filter((b) => !counts.has(b));
  if (twice.length) fail(`${twice.length} messages came twice: ${twice.slice(0, 5).map(([b]) => b).join(', ')}`);
  if (lost.length) fail(`${lost.length} messages told stored never came: ${lost.slice(0, 5).join(', ')}`);
  console.log(`outages: ${stored.length} told stored, ${counts.size} arrived, ${twice.length} twice, ${lost.length} lost`);
} finally {
  await boxa.stop();
  await boxb.stop();
  cluster.stop();
}

if (failed()) {
  console.error(`work directory kept: ${work}`);
  process.exit(1);
}
fs.rmSync(work, { recursive: true, force: true });
console.log('relay outages: passed');
