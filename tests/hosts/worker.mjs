// A worker owl in a real agent host (the npm package that tests/hosts pins,
// installed by scripts/setup), its model a scripted stand-in on loopback.
// The host runs `zol hook` at its events as docs/agent-hosts.md sets it up;
// at each stop the worker waits for its next task, and tasks come one at a
// time. The host ends a turn itself after a cap of Stop blocks in a row and
// drops the last block, so every task must either reach the model or still
// wait in the spool: none may be taken and never seen.
//
//   node worker.mjs
//
// From ctest, in the environment: ZOL_TEST_EXE (the zol program) and
// ZOL_TEST_HOST_DIR (where scripts/setup installed the host).
// Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { HOST_DIR, ZOL, fail, failed, requireEnv, skip } from './common.mjs';
import { messages } from './wires.mjs';

const TASKS = 12;
// The task whose answer first uses a tool: the host counts its Stop blocks
// again from there, and so must the hook.
const TOOL_TASK = 2;
// What the host (2.1.328) lets through: 8 blocks in a row, counted again
// after the tool, so tasks 1 to 10 reach the model and the turn ends at the
// stop after task 10.
const REACHED = 10;



requireEnv();
const HOST = path.join(HOST_DIR, 'node_modules', '@anthropic-ai', `claude-code-${process.platform}-${process.arch}`, 'claude');
if (!fs.existsSync(HOST)) {
  skip(`the agent host is not installed at ${HOST} (scripts/setup installs it from npm)`);
}
const version = spawnSync(HOST, ['--version'], { encoding: 'utf8', timeout: 60_000 });
if (version.status !== 0) {
  skip(`the agent host does not run: ${version.error?.message ?? (version.stderr || `exit ${version.status}`).trim()}`);
}

const work = fs.mkdtempSync(path.join(os.tmpdir(), 'zol-host-'));
const home = path.join(work, 'home');
const project = path.join(work, 'project');
const tmp = path.join(work, 'tmp');
for (const dir of [home, project, path.join(project, '.claude'), tmp]) fs.mkdirSync(dir, { recursive: true });
fs.writeFileSync(path.join(project, 'notes.txt'), 'the notes the model reads with a tool\n');

// --- the stand-in model ------------------------------------------------

const taskRe = /zol-task-(\d+)/g;
// Every task that reached the model: named in what the host sent as the
// user's side of the conversation.
const seen = new Set();
// The tasks the model has answered (0: the prompt), in order.
const answered = [];
let changed = () => {};

function userTexts(conversation) {
  const texts = [];
  for (const message of conversation ?? []) {
    if (message.role !== 'user') continue;
    texts.push(typeof message.content === 'string' ? message.content : JSON.stringify(message.content));
  }
  return texts;
}

function lastIsToolResult(conversation) {
  const last = conversation?.at(-1);
  return Array.isArray(last?.content) && last.content.some((part) => part.type === 'tool_result');
}

// A turn of the model: the newest task is answered, after one look at the
// notes for TOOL_TASK. Side requests (no tools) get a word.
function reply(body, request, res) {
  if (request.tools.length === 0 || !request.stream) {
    messages.answer(res, request, { text: 'worker' });
    return;
  }
  let newest = 0;
  for (const text of userTexts(body.messages)) {
    for (const match of text.matchAll(taskRe)) {
      const n = Number(match[1]);
      seen.add(n);
      newest = Math.max(newest, n);
    }
  }
  if (newest === TOOL_TASK && !lastIsToolResult(body.messages)) {
    messages.answer(res, request, { call: { name: 'Read', id: newest, args: { file_path: path.join(project, 'notes.txt') } } });
    return;
  }
  messages.answer(res, request, { text: newest === 0 ? 'Ready for tasks.' : `Done with task ${newest}.` });
  answered.push(newest);
  changed();
}

const server = http.createServer((req, res) => {
  const chunks = [];
  req.on('data', (chunk) => chunks.push(chunk));
  req.on('end', () => {
    let body = {};
    try {
      body = JSON.parse(Buffer.concat(chunks).toString('utf8'));
    } catch {
      // An unreadable request gets the side answer.
    }
    const request = messages.read(req, body);
    if (request) reply(body, request, res);
    else messages.side(req, body, res);
  });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const port = server.address().port;
// A port with nothing behind it: whatever the host would fetch elsewhere
// fails at once, and nothing leaves the machine.
const closed = http.createServer();
await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
const deadPort = closed.address().port;
await new Promise((resolve) => closed.close(resolve));

// --- the worker's settings, as docs/agent-hosts.md gives them ----------

const zolCommand = `'${ZOL.replaceAll("'", "'\\''")}' hook --owl worker`;
const hook = (command, extra = {}) => [{ hooks: [{ type: 'command', command, ...extra }] }];
fs.writeFileSync(path.join(project, '.claude', 'settings.json'), JSON.stringify({
  hooks: {
    SessionStart: hook(zolCommand),
    UserPromptSubmit: hook(zolCommand),
    PostToolUse: [{ matcher: '*', hooks: hook(zolCommand)[0].hooks }],
    Stop: hook(`${zolCommand} --wait 120`, { timeout: 180 }),
  },
}, null, 2));

const zolHome = path.join(work, 'zol-home');
const env = {
  PATH: process.env.PATH,
  SHELL: '/bin/sh',
  LANG: 'C.UTF-8',
  HOME: home,
  TMPDIR: tmp,
  CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
  ANTHROPIC_BASE_URL: `http://127.0.0.1:${port}`,
  ANTHROPIC_API_KEY: 'sk-zol-test',
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  DISABLE_AUTOUPDATER: '1',
  HTTPS_PROXY: `http://127.0.0.1:${deadPort}`,
  HTTP_PROXY: `http://127.0.0.1:${deadPort}`,
  NO_PROXY: '127.0.0.1,localhost',
  ZOL_HOME: zolHome,
};

function zol(...args) {
  const run = spawnSync(ZOL, args, { env, encoding: 'utf8', timeout: 60_000 });
  if (run.status !== 0) fail(`zol ${args.join(' ')}: exit ${run.status}: ${run.stderr}`);
  return run.stdout ?? '';
}

// --- the run -------------------------------------------------------------

const host = spawn(HOST, ['-p', 'You are the worker owl. Wait for tasks and do each one.', '--output-format', 'json'], {
  cwd: project,
  env,
  stdio: ['ignore', 'pipe', 'pipe'],
});
let hostOut = '';
let hostErr = '';
host.stdout.on('data', (chunk) => (hostOut += chunk));
host.stderr.on('data', (chunk) => (hostErr += chunk));
let hostEnded = false;
let hostStatus = null;
const hostDone = new Promise((resolve) => host.on('close', (code, signal) => {
  hostEnded = true;
  hostStatus = signal ?? code;
  changed();
  resolve();
}));
const killer = setTimeout(() => host.kill('SIGKILL'), 240_000);

// Resolves once the test holds or the host has ended; time-outs fail.
function until(test, seconds, what) {
  return new Promise((resolve) => {
    const timer = setTimeout(() => {
      fail(`${what} within ${seconds} s`);
      changed = () => {};
      resolve();
    }, seconds * 1000);
    changed = () => {
      if (test() || hostEnded) {
        clearTimeout(timer);
        changed = () => {};
        resolve();
      }
    };
    changed();
  });
}

await until(() => answered.includes(0), 120, 'the model did not answer the prompt');
for (let n = 1; n <= TASKS; n++) {
  // Each task once the model has answered the one before; those after the
  // turn ended wait for the next one.
  zol('send', 'worker', `zol-task-${n}: say ${n} aloud`, '--from', 'lead');
  if (!hostEnded) await until(() => answered.includes(n), 150, `the model did not answer task ${n}`);
}
await hostDone;
clearTimeout(killer);
server.close();

// --- what became of each task -------------------------------------------

if (hostStatus !== 0) fail(`the host ended with ${hostStatus}: ${hostErr.slice(0, 600)}`);
try {
  const result = JSON.parse(hostOut);
  if (result.is_error) fail(`the host reports an error: ${hostOut.slice(0, 600)}`);
} catch {
  fail(`the host's answer is not JSON: ${hostOut.slice(0, 600)}`);
}
// Taking them now also shows they were not held under a lease.
const waiting = new Set();
for (const line of zol('inbox', 'worker', '--json').split('\n').filter(Boolean)) {
  for (const match of JSON.parse(line).body.matchAll(taskRe)) waiting.add(Number(match[1]));
}
const fate = [];
for (let n = 1; n <= TASKS; n++) {
  const where = (seen.has(n) ? 'seen' : '') + (waiting.has(n) ? 'waiting' : '');
  fate.push(`${n}:${where || 'lost'}`);
  if (!seen.has(n) && !waiting.has(n)) fail(`task ${n} was taken from the spool but never reached the model`);
  if (seen.has(n) && waiting.has(n)) fail(`task ${n} reached the model and still waits`);
  if (seen.has(n) !== n <= REACHED) fail(`task ${n} ${seen.has(n) ? 'reached' : 'did not reach'} the model`);
}
// The hook let the turn end before the host had to override it.
const transcripts = path.join(home, '.claude', 'projects');
for (const dir of fs.existsSync(transcripts) ? fs.readdirSync(transcripts) : []) {
  for (const file of fs.readdirSync(path.join(transcripts, dir))) {
    if (!file.endsWith('.jsonl')) continue;
    if (fs.readFileSync(path.join(transcripts, dir, file), 'utf8').includes('A hook blocked the turn from ending')) {
      fail(`the host overrode a Stop block past its cap (${file})`);
    }
  }
}

fs.rmSync(work, { recursive: true, force: true });
if (failed()) {
  console.error(`tasks: ${fate.join(' ')}; host ${version.stdout.trim()}`);
  process.exit(1);
}
console.log(`worker: passed (${fate.join(' ')}; host ${version.stdout.trim()})`);
