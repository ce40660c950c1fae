// An idle interactive session of the real agent host (tests/hosts pins it),
// held in tmux, its model a scripted stand-in on loopback, woken by
// `zol hook --rewake` (the host's asyncRewake) when mail comes from outside
// with `zol send`: first before any prompt, then again after the woken turn
// ended. Each wake must put the message into the model's next request, once.
//
//   node rewake.mjs [--runs N]
//
// --runs N wakes it N times and prints the time from `zol send` to the
// model's request that holds the message, p50 and p99 (bench/README.md).
// From ctest, in the environment: ZOL_TEST_EXE and ZOL_TEST_HOST_DIR.
// Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { HOST_DIR, ZOL, fail, failed, requireEnv, skip } from './common.mjs';
import { StandIn } from './standin.mjs';
import { messages } from './wires.mjs';

const runsAt = process.argv.indexOf('--runs');
const RUNS = runsAt > 0 ? Number(process.argv[runsAt + 1]) : 2;


requireEnv();
const HOST = path.join(HOST_DIR, 'node_modules', '@anthropic-ai', `claude-code-${process.platform}-${process.arch}`, 'claude');
if (!fs.existsSync(HOST)) skip(`the agent host is not installed at ${HOST} (scripts/setup installs it from npm)`);
if (spawnSync('tmux', ['-V']).status !== 0) skip('tmux is not installed (Debian: tmux; scripts/setup installs it)');

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zol-rewake-'));
const home = path.join(work, 'home');
const project = path.join(work, 'project');
const zolHome = path.join(work, 'zol-home');
for (const dir of [path.join(home, '.claude'), path.join(project, '.claude'), zolHome]) fs.mkdirSync(dir, { recursive: true });

// --- the stand-in model: every request kept, each answered with a word ---

const model = await new StandIn(messages, []).listen();
const port = model.port;
const requestText = (request) => JSON.stringify(request.body);
// What the waits below wait for is looked at again on every poll and as
// each request comes: before the host has the answer, and so before the
// woken turn's Stop starts the next waiter.
let changed = () => {};
model.onRequest = () => changed();
const closed = http.createServer();
await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
const deadPort = closed.address().port;
await new Promise((resolve) => closed.close(resolve));

// --- the session's settings: what `zol setup claude` writes ----------------

const quote = (s) => `'${s.replaceAll("'", "'\\''")}'`;
const setup = spawnSync(ZOL, ['setup', 'claude', '--owl', 'planner', '--project', project],
  { env: { ...process.env, HOME: home, ZOL_HOME: zolHome }, encoding: 'utf8' });
if (setup.status !== 0) fail(`zol setup claude: exit ${setup.status}: ${setup.stderr}`);
// A first start without its questions: onboarding done, this folder
// trusted, its zol server chosen, the key approved.
const KEY = 'sk-zol-test-0123456789abcdefghij';
fs.writeFileSync(path.join(home, '.claude', '.claude.json'), JSON.stringify({
  hasCompletedOnboarding: true,
  theme: 'dark',
  customApiKeyResponses: { approved: [KEY.slice(-20)], rejected: [] },
  projects: { [project]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true,
    enabledMcpjsonServers: ['zol'] } },
}));

const env = {
  PATH: process.env.PATH,
  SHELL: '/bin/sh',
  LANG: 'C.UTF-8',
  TERM: 'xterm-256color',
  HOME: home,
  TMPDIR: work,
  CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
  ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
  ANTHROPIC_API_KEY: KEY,
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  DISABLE_AUTOUPDATER: '1',
  HTTPS_PROXY: `http://127.0.0.1:${deadPort}`,
  HTTP_PROXY: `http://127.0.0.1:${deadPort}`,
  NO_PROXY: '127.0.0.1,localhost',
  ZOL_HOME: zolHome,
};
const script = path.join(work, 'host.sh');
fs.writeFileSync(script, `#!/bin/sh\ncd ${quote(project)} || exit 1\nexec env -i ${Object.entries(env)
  .map(([k, v]) => `${k}=${quote(v)}`).join(' ')} ${quote(HOST)}\n`, { mode: 0o755 });
// A tmux server of its own, its socket in the test's folder.
const tmux = (...args) => spawnSync('tmux', ['-S', path.join(work, 'tmux.sock'), ...args], { encoding: 'utf8' });
if (tmux('new-session', '-d', '-s', 'host', '-x', '160', '-y', '50', script).status !== 0) {
  skip('tmux cannot start a session here');
}

function zol(...args) {
  const run = spawnSync(ZOL, args, { env, encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 0) fail(`zol ${args.join(' ')}: exit ${run.status}: ${run.stderr}`);
  return run.stdout ?? '';
}

function until(test, seconds, what) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      fail(`${what} within ${seconds} s`);
      changed = () => {};
      resolve(false);
    }, seconds * 1000);
    changed = () => {
      if (test()) {
        clearTimeout(timer);
        changed = () => {};
        resolve(true);
      }
    };
    changed();
  });
}

// The session's waiter is up once its lock's file names it.
const waiters = path.join(zolHome, 'waiters');
const waiting = () => fs.existsSync(waiters) && fs.readdirSync(waiters).some((f) => fs.readFileSync(path.join(waiters, f), 'utf8').trim());
const poll = setInterval(() => changed(), 100);

// The project's MCP server listens as the owl, so that the mail below is
// delivered live to it, as it is to a set-up session.
const listening = () => zol('agents', '--json').split('\n').filter(Boolean).map((line) => JSON.parse(line))
  .some((agent) => agent.id === 'planner' && agent.alive);
await until(listening, 120, "the session's zol mcp did not listen as planner");

const times = [];
for (let n = 1; n <= RUNS && !failed(); n++) {
  if (!(await until(waiting, 120, `no waiter for the idle session before wake ${n}`))) break;
  const mark = `zol-wake-${n}-${process.pid}`;
  const start = performance.now();
  zol('send', 'planner', `${mark}: look at the build`, '--from', 'lead');
  const from = model.requests.length;
  const found = () => model.requests.slice(from).find((r) => requestText(r).includes(mark));
  if (!(await until(found, 120, `the model's requests did not hold wake ${n}'s message`))) break;
  times.push(found().at - start);
  // Once: the message is not handed over again, and it is not left waiting.
  const left = zol('inbox', 'planner', '--peek', '--json');
  if (left.includes(mark)) fail(`wake ${n}'s message still waits after it was shown`);
  // The woken turn ends, its Stop starts the next waiter; the lock's file
  // is rewritten by it, so wait for the old one to go first.
  for (const f of fs.readdirSync(waiters)) fs.writeFileSync(path.join(waiters, f), '');
}
clearInterval(poll);
for (let n = 1; n <= times.length; n++) {
  const mark = `zol-wake-${n}-${process.pid}`;
  // The model's request repeats the conversation; the block itself is in it once.
  const shown = requestText(model.requests.at(-1)).split(`${mark}: look at the build`).length - 1;
  if (shown !== 1) fail(`wake ${n}'s message is in the last request ${shown} times, not once`);
}
const screen = tmux('capture-pane', '-p', '-t', 'host').stdout ?? '';
// The host, and the waiter it left, end before their folder goes.
const pids = [Number(tmux('display-message', '-p', '-t', 'host', '#{pane_pid}').stdout)];
for (const f of fs.existsSync(waiters) ? fs.readdirSync(waiters) : []) {
  pids.push(Number(fs.readFileSync(path.join(waiters, f), 'utf8')));
}
tmux('kill-server');
const alive = (pid) => {
  try {
    process.kill(pid, 0);
    return true;
  } catch {
    return false;
  }
};
for (const pid of pids.filter((p) => p > 0)) {
  if (!alive(pid)) continue;
  process.kill(pid, 'SIGTERM');
  const end = Date.now() + 30_000;
  while (alive(pid) && Date.now() < end) await new Promise((resolve) => setTimeout(resolve, 100));
  if (alive(pid)) process.kill(pid, 'SIGKILL');
}
model.close();
if (failed()) {
  console.error(`the host's screen:\n${screen.slice(-2000)}`);
  process.exit(1);
}
// The host may still write its files as it goes.
fs.rmSync(work, { recursive: true, force: true, maxRetries: 20, retryDelay: 250 });
const sorted = [...times].sort((a, b) => a - b);
const pick = (q) => sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
console.log(`rewake: passed (${times.length} wakes; send to request p50 ${pick(0.5).toFixed(0)} ms, p99 ${pick(0.99).toFixed(0)} ms)`);
