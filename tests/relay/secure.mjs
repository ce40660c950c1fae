// zol relay and zol status over TLS with a user and password: one NATS
// server with JetStream that asks for both, its certificate from a
// certificate authority made here with openssl. Two homes exchange a
// message through it and the receipt is asked across; the password shows
// in no output. A relay set up wrong says why on standard error and exits
// 1 instead of waiting for ever.
//
// From ctest, in the environment: ZOL_TEST_EXE and ZOL_TEST_WORK_DIR.
// Exit 0 passed, 1 failed, 77 skipped.

import { spawn, spawnSync } from 'node:child_process';
import crypto from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { Home, NATS_SERVER, ZOL, fail, finish, freePort, skip, until, workFor } from './cluster.mjs';

const work = workFor('relay-secure');
if (spawnSync('openssl', ['version']).status !== 0) skip('openssl is not installed (Debian: openssl)');
const file = (name) => path.join(work, name);

function openssl(...args) {
  const run = spawnSync('openssl', args, { cwd: work, encoding: 'utf8' });
  if (run.status !== 0) {
    console.error(`openssl ${args.join(' ')}: ${run.stderr}`);
    process.exit(1);
  }
}
openssl('req', '-x509', '-newkey', 'rsa:2048', '-nodes', '-keyout', 'ca.key', '-out', 'ca.pem', '-days', '2',
  '-subj', '/CN=zol test CA');
// A server's certificate from that authority, for the names in `san`.
function serverCert(name, san) {
  openssl('req', '-newkey', 'rsa:2048', '-nodes', '-keyout', `${name}.key`, '-out', `${name}.csr`, '-subj', `/CN=${name}`);
  fs.writeFileSync(file(`${name}.ext`), `subjectAltName=${san}\n`);
  openssl('x509', '-req', '-in', `${name}.csr`, '-CA', 'ca.pem', '-CAkey', 'ca.key', '-CAcreateserial',
    '-out', `${name}.pem`, '-days', '2', '-extfile', `${name}.ext`);
}
serverCert('secure', 'IP:127.0.0.1,DNS:localhost');
serverCert('elsewhere', 'DNS:elsewhere.example');
const tls = (cert) => `tls { cert_file: ${JSON.stringify(file(`${cert}.pem`))}, key_file: ${JSON.stringify(file(`${cert}.key`))} }`;

const servers = [];
// A nats-server on a loopback port of its own, once it says it is ready.
async function natsServer(name, lines) {
  const port = await freePort();
  const conf = file(`${name}.conf`);
  fs.writeFileSync(conf, [`listen: 127.0.0.1:${port}`, `server_name: ${name}`, ...lines, ''].join('\n'));
  const log = fs.openSync(file(`${name}.log`), 'a');
  servers.push(spawn(NATS_SERVER, ['-c', conf], { stdio: ['ignore', log, log] }));
  fs.closeSync(log);
  await until(() => fs.readFileSync(file(`${name}.log`), 'utf8').includes('Server is ready'), 30, `${name} did not start`);
  return port;
}

const USER = 'relay';
const PASS = `pw-${crypto.randomBytes(8).toString('hex')}`;
const ca = file('ca.pem');
const homes = [];
const outputs = [];

try {
  const port = await natsServer('secure', [
    `jetstream { store_dir: ${JSON.stringify(file('js'))} }`,
    tls('secure'),
    `authorization { user: ${USER}, password: ${JSON.stringify(PASS)} }`,
  ]);
  const url = `tls://${USER}:${PASS}@127.0.0.1:${port}`;

  // Set up wrong: each relay names the cause and exits 1 on its own.
  const wrong = [
    // The wrong password holds the right one, so that printing it is seen.
    { what: 'a wrong password', url: `tls://${USER}:not-${PASS}@127.0.0.1:${port}`, args: ['--tls-ca', ca],
      says: /the cluster refused this user: Authorization Violation/ },
    { what: 'no certificate authority for a private one', url,
      says: /TLS with the cluster failed: .*unable to get local issuer certificate/ },
    { what: 'a certificate authority (ZOL_NATS_CA) that is not there', url, env: { ZOL_NATS_CA: file('none.pem') },
      says: /cannot read the certificate authority .*none\.pem: No such file/ },
    { what: 'a credentials file that is not there', url, args: ['--tls-ca', ca, '--creds', file('none.creds')],
      says: /cannot read the credentials file .*none\.creds: No such file/ },
    { what: "a server whose certificate names another host", args: ['--tls-ca', ca],
      url: `tls://127.0.0.1:${await natsServer('elsewhere', [tls('elsewhere')])}`,
      says: /TLS with the cluster failed: .*mismatch/ },
    // nats.c alone would take tls:// for plain NATS here.
    { what: 'tls:// to a server without TLS', url: `tls://127.0.0.1:${await natsServer('plain', [])}`,
      says: /the cluster offers no TLS/ },
  ];
  await Promise.all(wrong.map(async (c, n) => {
    const home = new Home(work, `wrong${n}`, { url: c.url });
    Object.assign(home.env, c.env);
    home.startRelay(...(c.args ?? []));
    const late = setTimeout(() => home.relay.kill('SIGKILL'), 30_000);
    const status = await home.relayEnded;
    clearTimeout(late);
    const log = fs.readFileSync(home.relayLog, 'utf8');
    if (status !== 1 || !c.says.test(log)) fail(`${c.what}: the relay ended with ${status}, not 1 saying ${c.says}:\n${log}`);
  }));

  // Set up right: bob on boxb hears alice on boxa, and boxa learns from
  // boxb's relay that he read it.
  const boxa = new Home(work, 'boxa', { url });
  const boxb = new Home(work, 'boxb', { url });
  homes.push(boxa, boxb);
  for (const home of homes) home.startRelay('--tls-ca', ca);
  const bob = boxb.listen('bob');
  await until(() => boxa.knows('bob'), 60, 'boxa did not learn where bob listens');
  const sent = boxa.zol('send', 'bob', 'secure-1: hello bob', '--from', 'alice', '-v');
  await until(() => bob.messages.some((m) => m.body === 'secure-1: hello bob'), 60, 'the message did not reach bob');
  const id = /\(message ([^)]+)\)/.exec(sent)?.[1];
  let receipt = {};
  await until(() => {
    const run = spawnSync(ZOL, ['status', 'bob', id, '--json'],
      { env: { ...boxa.env, ZOL_NATS_CA: ca }, encoding: 'utf8', timeout: 60_000 });
    outputs.push(run.stdout, run.stderr);
    receipt = JSON.parse(run.stdout || '{}');
    return receipt.state === 'read';
  }, 60, 'zol status on boxa did not say that bob read the message');
  if (receipt.machine !== 'boxb') fail(`the receipt does not come from boxb: ${JSON.stringify(receipt)}`);
} finally {
  for (const home of homes) await home.stop();
  for (const server of servers) server.kill('SIGKILL');
}

for (const name of fs.readdirSync(work).filter((n) => /^relay-.*\.log$/.test(n))) {
  outputs.push(fs.readFileSync(file(name), 'utf8'));
}
if (outputs.some((text) => text?.includes(PASS))) fail('the password shows in the output of a relay or of zol status');
finish(work, 'relay secure');
