// Owls in the real Claude Code host (the npm package
// @anthropic-ai/claude-code that tests/hosts pins, its native program from
// the platform package), its model a scripted stand-in for the Messages API
// on loopback.
//
// What the host needs to run against zol, as this test proves it: in the
// environment ANTHROPIC_BASE_URL=http://127.0.0.1:PORT, ANTHROPIC_API_KEY,
// CLAUDE_CONFIG_DIR for a config dir other than ~/.claude, and
// ENABLE_TOOL_SEARCH=false; the project's files as `zol setup claude`
// writes them (.mcp.json, .claude/settings.json with the permission and
// the hooks); and the folder trusted in the config dir's .claude.json, as
// the host's trust dialog leaves it (`claude -p` has nobody to ask).
//
// `claude -p PROMPT` runs one turn headless. The model sees the tools as
// mcp__zol__send_message, mcp__zol__check_inbox, ...
//
//   node claude.mjs
//
// From ctest, in the environment: ZOL_TEST_EXE (the zol program) and
// ZOL_TEST_HOST_DIR (where scripts/setup installed the host).
// Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { HOST_DIR, ZOL, exchange, fail, finish, hooks, requireEnv, run, skip, zol } from './common.mjs';
import { StandIn } from './standin.mjs';
import { messages } from './wires.mjs';

requireEnv();
const HOST = path.join(HOST_DIR, 'node_modules', '@anthropic-ai', `claude-code-${process.platform}-${process.arch}`, 'claude');
if (!fs.existsSync(HOST)) skip(`the Claude Code host is not installed at ${HOST} (scripts/setup installs it from npm)`);

// Under the system's temporary folder, not the build tree: the host takes
// the git checkout around a folder as its project, and trusts by project.
const work = fs.realpathSync(fs.mkdtempSync(path.join(os.tmpdir(), 'zol-claude-')));
const tmp = path.join(work, 'tmp');
fs.mkdirSync(tmp, { recursive: true });
const zolHome = path.join(work, 'zol-home');

// A port with nothing behind it: whatever the host would fetch elsewhere
// fails at once, and nothing leaves the machine.
const closed = http.createServer();
await new Promise((resolve) => closed.listen(0, '127.0.0.1', resolve));
const deadPort = closed.address().port;
await new Promise((resolve) => closed.close(resolve));

const base = {
  PATH: process.env.PATH,
  SHELL: '/bin/sh',
  LANG: 'C.UTF-8',
  TMPDIR: tmp,
  CLAUDE_CODE_DISABLE_NONESSENTIAL_TRAFFIC: '1',
  DISABLE_AUTOUPDATER: '1',
  HTTPS_PROXY: `http://127.0.0.1:${deadPort}`,
  HTTP_PROXY: `http://127.0.0.1:${deadPort}`,
  NO_PROXY: '127.0.0.1,localhost',
  // The host would otherwise hold an MCP server's tools back until the
  // model searches for them; the stand-in calls them at once.
  ENABLE_TOOL_SEARCH: 'false',
  ZOL_HOME: zolHome,
};

const version = spawnSync(HOST, ['--version'], {
  encoding: 'utf8', timeout: 60_000, env: { ...base, HOME: work, CLAUDE_CONFIG_DIR: path.join(work, 'version-config') },
});
if (version.status !== 0) {
  skip(`the Claude Code host does not run: ${version.error?.message ?? (version.stderr || `exit ${version.status}`).trim()}`);
}

// One run of the host as `owl`, its own home, config dir and project, to
// the end of its turn.
let runs = 0;
async function runOwl(owl, script, { hooked = false } = {}) {
  const model = await new StandIn(messages, script).listen();
  runs += 1;
  const home = path.join(work, `home-${owl}-${runs}`);
  const project = path.join(work, `project-${owl}-${runs}`);
  for (const dir of [path.join(home, '.claude'), path.join(project, '.claude')]) fs.mkdirSync(dir, { recursive: true });
  // Without a trusted folder the host ignores the project's permissions.
  fs.writeFileSync(path.join(home, '.claude', '.claude.json'), JSON.stringify({
    hasCompletedOnboarding: true,
    projects: { [project]: { hasTrustDialogAccepted: true, hasCompletedProjectOnboarding: true } },
  }));
  // The files a user gets from `zol setup claude`, as docs/agent-hosts.md
  // has them; for the exchange through the tools alone, without its hooks.
  zol({ ...base, HOME: home }, 'setup', 'claude', '--owl', owl, '--project', project);
  // The idle-session wake races the plain hooks for the same mail (either
  // shows it once); zol_host_rewake tests it, so it is taken out here for a
  // run that shows which hook showed what.
  const file = path.join(project, '.claude', 'settings.json');
  const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
  if (hooked) {
    for (const [event, groups] of Object.entries(settings.hooks)) {
      settings.hooks[event] = groups.filter((g) => !g.hooks.some((h) => h.command.includes('--rewake')));
    }
  } else {
    delete settings.hooks;
  }
  fs.writeFileSync(file, JSON.stringify(settings, null, 2));
  const env = { ...base, HOME: home, CLAUDE_CONFIG_DIR: path.join(home, '.claude'),
    ANTHROPIC_BASE_URL: `http://127.0.0.1:${model.port}`, ANTHROPIC_API_KEY: 'sk-zol-test' };
  const result = await run(HOST, ['-p', `You are the ${owl} owl. Do what your tools tell you.`, '--output-format', 'json'],
    { cwd: project, env }, 180, `claude as ${owl}`);
  model.close();
  if (result.status !== 0) fail(`claude as ${owl} ended with ${result.status}: ${(result.stdout + result.stderr).slice(-1500)}`);
  try {
    if (JSON.parse(result.stdout).is_error) fail(`claude as ${owl} reports an error: ${result.stdout.slice(0, 600)}`);
  } catch {
    fail(`claude as ${owl} did not answer JSON: ${result.stdout.slice(0, 600)}`);
  }
  if (process.env.ZOL_TEST_VERBOSE) {
    console.error(`--- ${owl}: ${result.stdout.slice(-2000)}\n${result.stderr.slice(-3000)}`);
    for (const request of model.requests) console.error(`${request.method} ${request.url}`);
    fs.writeFileSync(path.join(home, 'requests.json'), JSON.stringify(model.requests, null, 1));
  }
  return model;
}

await exchange(runOwl, base);
await hooks((owl, script) => runOwl(owl, script, { hooked: true }), base);

finish('claude', work, version.stdout.trim());
