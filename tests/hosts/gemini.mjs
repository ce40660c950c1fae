// Owls in the real Gemini CLI (the npm package @google/gemini-cli that
// tests/hosts pins), its model a scripted stand-in for the Generative
// Language API (streamGenerateContent with alt=sse) on loopback.
//
// What the host needs to run against zol, as this test proves it: in the
// environment GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:PORT (read for the
// API-key login as well), GEMINI_API_KEY, and GEMINI_CLI_HOME for a
// home other than ~ (the host reads $GEMINI_CLI_HOME/.gemini/settings.json);
// in that settings.json the API-key login and the folder trust
//
//   { "security": { "auth": { "selectedType": "gemini-api-key" },
//                   "folderTrust": { "enabled": false } } }
//
// and in the project the .gemini/settings.json `zol setup gemini` writes:
// the server in "mcpServers" ("trust": true), and the hooks at
// SessionStart, BeforeAgent and AfterAgent.
//
// `gemini -p PROMPT` runs one turn headless. The model sees the tools
// under the names the host gives an MCP server's tools.
//
//   node gemini.mjs
//
// From ctest, in the environment: ZOL_TEST_EXE (the zol program) and
// ZOL_TEST_HOST_DIR (where scripts/setup installed the host).
// Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { HOST_DIR, exchange, fail, finish, hooks, requireEnv, run, skip, woken, workDir, zol } from './common.mjs';
import { StandIn } from './standin.mjs';
import { generateContent } from './wires.mjs';

requireEnv();
const HOST = path.join(HOST_DIR, 'node_modules', '@google', 'gemini-cli', 'bundle', 'gemini.js');
if (!fs.existsSync(HOST)) skip(`the Gemini CLI is not installed at ${HOST} (scripts/setup installs it from npm)`);
const NODE = process.execPath;

const work = workDir('zol-gemini-');
const tmp = path.join(work, 'tmp');
fs.mkdirSync(tmp, { recursive: true });
const zolHome = path.join(work, 'zol-home');
const base = {
  PATH: process.env.PATH,
  LANG: 'C.UTF-8',
  TMPDIR: tmp,
  NO_COLOR: '1',
  CI: '1',
  GEMINI_CLI_NO_RELAUNCH: 'true',
  ZOL_HOME: zolHome,
};

const version = spawnSync(NODE, [HOST, '--version'], {
  encoding: 'utf8', timeout: 120_000, env: { ...base, HOME: work, GEMINI_CLI_HOME: work },
});
if (version.status !== 0) {
  skip(`the Gemini CLI does not run: ${version.error?.message ?? (version.stderr || `exit ${version.status}`).trim()}`);
}

// One run of the host as `owl`, its own home and settings, to the end of its turn.
async function runOwl(owl, script, { hooked = false, wait } = {}) {
  const model = await new StandIn(generateContent, script).listen();
  const home = path.join(work, `home-${owl}`);
  fs.mkdirSync(path.join(home, '.gemini'), { recursive: true });
  const project = path.join(work, `project-${owl}-${hooked ? 'hooked' : 'tools'}`);
  fs.mkdirSync(project, { recursive: true });
  // The user's own settings; zol's come from `zol setup` into the project.
  fs.writeFileSync(path.join(home, '.gemini', 'settings.json'), JSON.stringify({
    security: { auth: { selectedType: 'gemini-api-key' }, folderTrust: { enabled: false } },
    privacy: { usageStatisticsEnabled: false },
    telemetry: { enabled: false },
    general: { disableAutoUpdate: true, disableUpdateNag: true },
  }, null, 2));
  zol({ ...base, HOME: home }, 'setup', 'gemini', '--owl', owl, '--project', project, ...(wait ? ['--wait', String(wait)] : []));
  if (!hooked) {
    const file = path.join(project, '.gemini', 'settings.json');
    const settings = JSON.parse(fs.readFileSync(file, 'utf8'));
    delete settings.hooks;
    fs.writeFileSync(file, JSON.stringify(settings, null, 2));
  }
  const env = { ...base, HOME: home, GEMINI_CLI_HOME: home, GOOGLE_GEMINI_BASE_URL: `http://127.0.0.1:${model.port}`,
    GEMINI_API_KEY: 'zol-test-key' };
  const result = await run(NODE, [HOST, '-p', `You are the ${owl} owl. Do what your tools tell you.`,
    '--output-format', 'json'], { cwd: project, env }, 180, `gemini as ${owl}`);
  model.close();
  if (result.status !== 0) fail(`gemini as ${owl} ended with ${result.status}: ${result.stderr.slice(-1500)}`);
  if (process.env.ZOL_TEST_VERBOSE) {
    console.error(`--- ${owl}: ${result.stdout.slice(-2000)}\n${result.stderr.slice(-3000)}`);
    for (const request of model.requests) console.error(`${request.method} ${request.url}`);
  }
  return model;
}

await exchange(runOwl, base);
await hooks((owl, script) => runOwl(owl, script, { hooked: true }), base);
await woken((owl, script) => runOwl(owl, script, { hooked: true, wait: 15 }), base);

finish('gemini', work, version.stdout.trim());
