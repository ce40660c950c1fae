// The cluster under zol relay fails while 8 senders send: one NATS server
// killed and started again, another paused (SIGSTOP) and resumed, then the
// whole cluster stopped for 10 s. Every message whose sender was told it
// was stored (relayed, or queued here while the cluster was away) comes out
// once at its owl.
//
// From ctest, in the environment: ZOL_TEST_EXE and ZOL_TEST_WORK_DIR.
// Exit 0 passed, 1 failed, 77 skipped.

import fs from 'node:fs';
import path from 'node:path';
import { comeOutOnce, finish, senders, twoHomes, until, workFor } from './cluster.mjs';

const SENDERS = 8;
const work = workFor('relay-outages');
const { cluster, boxa, boxb } = await twoHomes(work);
const stopFile = path.join(work, 'stop');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const ended = (node) =>
  new Promise((resolve) => (node.process.exitCode !== null || node.process.signalCode ? resolve() : node.process.on('exit', resolve)));

try {
  const sink = boxb.listen('sink');
  await until(() => boxa.knows('sink'), 60, 'boxa did not learn where sink listens');
  const told = senders(boxa, SENDERS, 'sink', 'out', stopFile);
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
  await comeOutOnce(sink, await told, 'a server killed, one paused, the cluster away 10 s');
} finally {
  await boxa.stop();
  await boxb.stop();
  cluster.stop();
}
finish(work, 'relay outages');
