// Owls in the real Codex CLI (the npm package @openai/codex that
// tests/hosts pins, with its native program from the platform package),
// its model a scripted stand-in for the Responses API on loopback.
//
// What the host needs to run against zol, as this test proves it, in
// $CODEX_HOME/config.toml (CODEX_HOME defaults to ~/.codex):
//
//   model = "stand-in"                  # any name the provider serves
//   model_provider = "standin"
//   approval_policy = "never"
//   [model_providers.standin]
//   name = "stand-in"
//   base_url = "http://127.0.0.1:PORT/v1"
//   env_key = "ZOL_TEST_MODEL_KEY"      # the API key comes from this variable
//   wire_api = "responses"
//   [projects."/path/to/project"]
//   trust_level = "trusted"             # what codex asks the user once
//
// and in the project the files `zol setup codex` writes: .codex/config.toml
// with [mcp_servers.zol] (its env names ZOL_OWL and ZOL_HOME: the host
// passes few variables on; default_tools_approval_mode = "approve", since
// exec mode has nobody to ask) and .codex/hooks.json. The host reads a
// project's hooks.json only at the root of its git repository, and runs
// hooks it has not been told to trust only with
// --dangerously-bypass-hook-trust (a user trusts them once in /hooks).
//
// `codex exec --skip-git-repo-check PROMPT` runs one turn (its standard
// input at end of file, or it reads more of the prompt from there). No
// HTTPS_PROXY: with one that goes nowhere the host waits for the network
// even for a provider on loopback. The model
// sees the tools as mcp__zol__send_message, mcp__zol__check_inbox, ...
//
//   node codex.mjs
//
// From ctest, in the environment: ZOL_TEST_EXE (the zol program) and
// ZOL_TEST_HOST_DIR (where scripts/setup installed the host).
// Exit 0 passed, 1 failed, 77 skipped (the reason on standard output).

import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { HOST_DIR, exchange, fail, finish, hooks, requireEnv, run, skip, woken, workDir, zol } from './common.mjs';
import { StandIn } from './standin.mjs';
import { responses } from './wires.mjs';

requireEnv();
const triples = { 'linux-x64': 'x86_64-unknown-linux-musl', 'linux-arm64': 'aarch64-unknown-linux-musl' };
const triple = triples[`${process.platform}-${process.arch}`];
if (!triple) skip(`no Codex CLI program for ${process.platform}-${process.arch} in the pinned packages`);
const HOST = path.join(HOST_DIR, 'node_modules', '@openai', `codex-${process.platform}-${process.arch}`, 'vendor', triple,
  'bin', 'codex');
if (!fs.existsSync(HOST)) skip(`the Codex CLI is not installed at ${HOST} (scripts/setup installs it from npm)`);

const work = workDir('zol-codex-');
const tmp = path.join(work, 'tmp');
fs.mkdirSync(tmp, { recursive: true });
const zolHome = path.join(work, 'zol-home');
const base = {
  PATH: process.env.PATH,
  LANG: 'C.UTF-8',
  TMPDIR: tmp,
  ZOL_HOME: zolHome,
};

const version = spawnSync(HOST, ['--version'], {
  encoding: 'utf8', timeout: 60_000, env: { ...base, HOME: work, CODEX_HOME: path.join(work, 'version-home') },
});
if (version.status !== 0) {
  skip(`the Codex CLI does not run: ${version.error?.message ?? (version.stderr || `exit ${version.status}`).trim()}`);
}

const toml = (text) => JSON.stringify(text);

// One run of the host as `owl`, its own home and config, to the end of its turn.
async function runOwl(owl, script, { hooked = false, wait } = {}) {
  const model = await new StandIn(responses, script).listen();
  const home = path.join(work, `home-${owl}`);
  const codexHome = path.join(home, '.codex');
  const project = path.join(work, `project-${owl}-${hooked ? 'hooked' : 'tools'}`);
  for (const dir of [codexHome, project]) fs.mkdirSync(dir, { recursive: true });
  // The user's own settings: the model, and the project trusted (what codex
  // asks its user the first time in a folder); zol's come from `zol setup`.
  fs.writeFileSync(path.join(codexHome, 'config.toml'), [
    'model = "stand-in"',
    'model_provider = "standin"',
    'approval_policy = "never"',
    'sandbox_mode = "read-only"',
    '',
    '[model_providers.standin]',
    'name = "stand-in"',
    `base_url = ${toml(`http://127.0.0.1:${model.port}/v1`)}`,
    'env_key = "ZOL_TEST_MODEL_KEY"',
    'wire_api = "responses"',
    'request_max_retries = 0',
    'stream_max_retries = 0',
    '',
    `[projects.${toml(project)}]`,
    'trust_level = "trusted"',
    '',
  ].join('\n'));
  spawnSync('git', ['init', '-q', project]);
  zol({ ...base, HOME: home }, 'setup', 'codex', '--owl', owl, '--project', project, ...(wait ? ['--wait', String(wait)] : []));
  if (!hooked) fs.rmSync(path.join(project, '.codex', 'hooks.json'));
  const env = { ...base, HOME: home, CODEX_HOME: codexHome, ZOL_TEST_MODEL_KEY: 'sk-zol-test' };
  const result = await run(HOST, ['exec', '--skip-git-repo-check', ...(hooked ? ['--dangerously-bypass-hook-trust'] : []), '--color', 'never', '-C', project,
    `You are the ${owl} owl. Do what your tools tell you.`], { cwd: project, env }, 180, `codex as ${owl}`);
  model.close();
  if (result.status !== 0) fail(`codex as ${owl} ended with ${result.status}: ${result.stderr.slice(-1500)}`);
  if (process.env.ZOL_TEST_VERBOSE) {
    console.error(`--- ${owl}: ${result.stderr.slice(-3000)}`);
    for (const request of model.requests) console.error(`${request.method} ${request.url}`);
  }
  return model;
}

await exchange(runOwl, base);
await hooks((owl, script) => runOwl(owl, script, { hooked: true }), base);
await woken((owl, script) => runOwl(owl, script, { hooked: true, wait: 15 }), base);

finish('codex', work, version.stdout.trim());
