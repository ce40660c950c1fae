// zol relay killed with SIGKILL at random moments, on the sending and the
// receiving machine, while 8 senders send: every message whose sender was
// told it was stored (relayed, or queued here) comes out once at its owl.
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
const KILLS = 10;
const base = process.env.ZOL_TEST_WORK_DIR || os.tmpdir();
fs.mkdirSync(base, { recursive: true });
const work = fs.mkdtempSync(path.join(base, 'zol-relay-kills-'));
const cluster = new Cluster(work);
await cluster.start();
const boxa = new Home(work, 'boxa', cluster);
const boxb = new Home(work, 'boxb', cluster);
boxa.startRelay();
boxb.startRelay();

// One sender: its messages one after another until the kills are done; the
// bodies it was told were stored.
const stopFile = path.join(work, 'stop');
function sender(n) {
  return new Promise((resolve) => {
    const script = `i=0; while [ ! -e "$STOP" ]; do i=$((i+1)); b="kill-${n}-$i"; if "$ZOL" send sink "$b" --from s${n} >/dev/null 2>>"$ERRS"; then echo "$b"; fi; done`;
    const child = spawn('sh', ['-c', script], { env: { ...boxa.env, ZOL, STOP: stopFile, ERRS: path.join(work, `sender-${n}.err`) }, stdio: ['ignore', 'pipe', 'inherit'] });
    let out = '';
    child.stdout.on('data', (chunk) => (out += chunk));
    child.on('close', () => resolve(out.split('\n').filter(Boolean)));
  });
}

let sink;
try {
  sink = boxb.listen('sink');
  await until(() => boxa.knows('sink'), 60, 'boxa did not learn where sink listens');
  const told = Promise.all(Array.from({ length: SENDERS }, (_, n) => sender(n)));
  // Kill one relay or the other at random moments while they send.
  let kills = 0;
  while (kills < KILLS) {
    await new Promise((resolve) => setTimeout(resolve, 200 + Math.random() * 800));
    const home = Math.random() < 0.5 ? boxa : boxb;
    await home.stopRelay('SIGKILL');
    kills += 1;
    home.startRelay();
  }
  fs.writeFileSync(stopFile, '');
  const stored = (await told).flat();
  const arrived = () => new Set(sink.messages.map((m) => m.body));
  await until(() => stored.every((b) => arrived().has(b)), 120, 'not every message told stored arrived');
  const counts = new Map();
  for (const m of sink.messages) counts.set(m.body, (counts.get(m.body) ?? 0) + 1);
  const twice = [...counts].filter(([, c]) => c > 1);
  const lost = stored.filter((b) => !counts.has(b));
  if (twice.length) fail(`${twice.length} messages came twice: ${twice.slice(0, 5).map(([b]) => b).join(', ')}`);
  if (lost.length) fail(`${lost.length} messages told stored never came: ${lost.slice(0, 5).join(', ')}`);
  const errors = new Map();
  for (let n = 0; n < SENDERS; n++) {
    const file = path.join(work, `sender-${n}.err`);
    if (!fs.existsSync(file)) continue;
    for (const line of fs.readFileSync(file, 'utf8').split('\n').filter(Boolean)) {
      const key = line.replace(/kill-\d+-\d+/g, 'BODY').replace(/\d+/g, 'N');
      errors.set(key, (errors.get(key) ?? 0) + 1);
    }
  }
  for (const [line, count] of errors) console.log(`  ${count} x ${line}`);
  console.log(`kills: ${kills} relay kills; ${stored.length} told stored, ` +
    `${counts.size} arrived, ${twice.length} twice, ${lost.length} lost`);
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
console.log('relay kills: passed');
