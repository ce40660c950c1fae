// What the host tests share: skipping, failures, a run of a host to its end
// with a time limit, and zol itself.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { mcpTool, occurrences } from './standin.mjs';

export const ZOL = process.env.ZOL_TEST_EXE;
export const HOST_DIR = process.env.ZOL_TEST_HOST_DIR;

export function skip(why) {
  console.log(`skip: ${why}`);
  process.exit(77);
}

let failures = 0;
export function fail(what) {
  console.error(`FAIL: ${what}`);
  failures += 1;
}
export const failed = () => failures;

export function requireEnv() {
  if (!ZOL || !HOST_DIR) {
    console.error('ZOL_TEST_EXE and ZOL_TEST_HOST_DIR must be set');
    process.exit(1);
  }
}

// A work directory outside /tmp when the build tree has room, since one host
// refuses to make its helpers under the system's temporary directory.
export function workDir(prefix) {
  const base = process.env.ZOL_TEST_WORK_DIR || os.tmpdir();
  fs.mkdirSync(base, { recursive: true });
  return fs.mkdtempSync(path.join(base, prefix));
}

export function quote(text) {
  return `'${text.replaceAll("'", "'\\''")}'`;
}

// Runs the host to its end; a host still running after `seconds` is killed
// and fails the test.
export function run(program, args, options, seconds, what) {
  return new Promise((resolve) => {
    const child = spawn(program, args, { ...options, stdio: ['ignore', 'pipe', 'pipe'] });
    let stdout = '';
    let stderr = '';
    child.stdout.on('data', (chunk) => (stdout += chunk));
    child.stderr.on('data', (chunk) => (stderr += chunk));
    let killed = false;
    const timer = setTimeout(() => {
      killed = true;
      child.kill('SIGKILL');
    }, seconds * 1000);
    child.on('error', (error) => (stderr += `\n${error.message}`));
    child.on('close', (code, signal) => {
      clearTimeout(timer);
      if (killed) fail(`${what}: still running after ${seconds} s`);
      resolve({ status: signal ?? code, stdout, stderr });
    });
  });
}

export function zol(env, ...args) {
  const result = spawnSync(ZOL, args, { env, encoding: 'utf8', timeout: 60_000 });
  if (result.status !== 0) fail(`zol ${args.join(' ')}: exit ${result.status}: ${result.stderr}`);
  return result.stdout ?? '';
}

// The bodies waiting for an owl, taken (so also: not held under a lease).
export function waiting(env, owl) {
  return zol(env, 'inbox', owl, '--json').split('\n').filter(Boolean).map((line) => JSON.parse(line).body);
}

// Two owls exchange a message and a reply through zol mcp's tools, each in
// its own run of the host: alice sends, bob reads it and answers, alice
// reads the answer. runOwl(owl, script) runs the host as that owl against a
// stand-in answering from the script and gives back the stand-in.
export async function exchange(runOwl, env) {
  const question = 'zol-exchange-question: which way does the wind blow?';
  const answer = 'zol-exchange-answer: west, says bob';
  const sendTool = mcpTool('send_message');
  const inboxTool = mcpTool('check_inbox');

  const lastTurn = (model) => model.turns.at(-1)?.texts.join('\n') ?? '';
  const used = (model, owl, steps) => {
    for (const error of model.errors) fail(`${owl}: ${error}`);
    if (model.turns.length < steps) fail(`${owl}: the host asked the model ${model.turns.length} times, not ${steps}`);
  };

  const alice = await runOwl('alice', [{ call: { name: sendTool, args: { to: 'bob', body: question } } },
    { text: 'Sent.' }]);
  used(alice, 'alice', 2);

  const bob = await runOwl('bob', [{ call: { name: inboxTool, args: {} } },
    { call: { name: sendTool, args: { to: 'alice', body: answer } } }, { text: 'Replied.' }]);
  used(bob, 'bob', 3);
  const bobSaw = lastTurn(bob);
  if (occurrences(bobSaw, question) !== 1) {
    fail(`bob's model saw alice's message ${occurrences(bobSaw, question)} times: ${bobSaw.slice(-600)}`);
  }
  if (!bobSaw.includes('alice')) fail(`bob's check_inbox does not say the message is from alice: ${bobSaw.slice(-600)}`);

  const alice2 = await runOwl('alice', [{ call: { name: inboxTool, args: {} } }, { text: 'Read.' }]);
  used(alice2, 'alice (again)', 2);
  const aliceSaw = lastTurn(alice2);
  if (occurrences(aliceSaw, answer) !== 1) {
    fail(`alice's model saw bob's answer ${occurrences(aliceSaw, answer)} times: ${aliceSaw.slice(-600)}`);
  }
  if (occurrences(aliceSaw, question) !== 0) fail(`alice's own message came back to her: ${aliceSaw.slice(-600)}`);

  for (const owl of ['alice', 'bob']) {
    const left = waiting(env, owl);
    if (left.length) fail(`${owl} still has mail after the exchange: ${JSON.stringify(left)}`);
  }
}

// zol hook in the host, as one owl: a message waiting when the session
// starts reaches the model's first request; one that comes while the model
// answers is what the stop blocks with, so the model goes on and reads it;
// with nothing left the turn ends. runHooked(owl, script) runs the host with
// the hooks set up and gives back the stand-in.
export async function hooks(runHooked, env) {
  const early = 'zol-hook-early: the map is in the second drawer';
  const late = 'zol-hook-late: the key is under the mat';
  zol(env, 'send', 'carol', early, '--from', 'lead');
  const model = await runHooked('carol', [
    { text: 'Noted.', before: () => zol(env, 'send', 'carol', late, '--from', 'lead') },
    { text: 'Noted the key too.' },
  ]);
  for (const error of model.errors) fail(`carol: ${error}`);
  const [first] = model.turns;
  if (!first) {
    fail('the host never asked the model');
    return;
  }
  if (occurrences(first.raw, early) !== 1) {
    fail(`the first request holds the waiting message ${occurrences(first.raw, early)} times: ${first.raw.slice(-800)}`);
  }
  if (model.turns.length < 2) {
    fail(`the stop did not block with the message that came: the host asked the model ${model.turns.length} time(s)`);
  } else {
    // Counted on the user's side of the conversation: one host also repeats
    // a stop's block in a note of its own beside it.
    const last = model.turns.at(-1).texts.join('\n');
    if (occurrences(last, late) !== 1) {
      fail(`the request after the stop holds the message that came ${occurrences(last, late)} times: ${last.slice(-800)}`);
    }
    if (model.turns.length > 2) fail(`the host asked the model ${model.turns.length} times, not 2: the stop blocked with nothing waiting`);
  }
  const left = waiting(env, 'carol');
  if (left.length) fail(`carol still has mail after the turn: ${JSON.stringify(left)}`);
}

// Whether a process runs whose command line holds every one of `words`
// (Linux: /proc).
function running(words) {
  for (const pid of fs.readdirSync('/proc')) {
    if (!/^\d+$/.test(pid)) continue;
    let line;
    try {
      line = fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').split('\0');
    } catch {
      continue;
    }
    if (words.every((word) => line.includes(word))) return true;
  }
  return false;
}

// A session set up with `zol setup HOST --wait`, woken by mail: its turn
// ends, the stop hook waits, and only then is the message sent; the hook
// hands it over and the model goes on with it, once. runWaiting(owl,
// script) runs the host set up so and gives back the stand-in; its wait
// bounds the test, as the woken turn's own stop waits it out.
export async function woken(runWaiting, env) {
  // Its own id: another host's test may wait for mail at the same time.
  const owl = `dave-${process.pid}`;
  const mail = 'zol-woken: the build on main is red';
  let sent = false;
  const poll = setInterval(() => {
    if (sent || !running(['hook', '--wait', '--owl', owl])) return;
    sent = true;
    zol(env, 'send', owl, mail, '--from', 'lead');
  }, 100);
  const model = await runWaiting(owl, [{ text: 'Waiting for mail.' }, { text: 'Looked at the build.' }]);
  clearInterval(poll);
  for (const error of model.errors) fail(`${owl}: ${error}`);
  if (!sent) fail(`${owl}'s stop hook never waited for mail`);
  if (model.turns.length !== 2) {
    fail(`the host asked ${owl}'s model ${model.turns.length} times, not 2 (the turn, then the mail that woke it)`);
  } else {
    const last = model.turns.at(-1).texts.join('\n');
    if (occurrences(last, mail) !== 1) fail(`the woken request holds the mail ${occurrences(last, mail)} times: ${last.slice(-800)}`);
  }
  const left = waiting(env, owl);
  if (left.length) fail(`${owl} still has mail after it woke: ${JSON.stringify(left)}`);
}

// The end of a host's test: its work directory is kept when it failed.
export function finish(name, work, version) {
  if (failed()) {
    console.error(`work directory kept: ${work}; host ${version}`);
    process.exit(1);
  }
  fs.rmSync(work, { recursive: true, force: true });
  console.log(`${name}: passed (host ${version})`);
}
