// zol relay killed with SIGKILL at random moments, on the sending and the
// receiving machine, while 8 senders send: every message whose sender was
// told it was stored (relayed, or queued here) comes out once at its owl.
//
// From ctest, in the environment: ZOL_TEST_EXE and ZOL_TEST_WORK_DIR.
// Exit 0 passed, 1 failed, 77 skipped.

import fs from 'node:fs';
import path from 'node:path';
import { comeOutOnce, finish, senders, twoHomes, until, workFor } from './cluster.mjs';

const SENDERS = 8;
const KILLS = 10;
const work = workFor('relay-kills');
const { cluster, boxa, boxb } = await twoHomes(work);
const stopFile = path.join(work, 'stop');

try {
  const sink = boxb.listen('sink');
  await until(() => boxa.knows('sink'), 60, 'boxa did not learn where sink listens');
  const told = senders(boxa, SENDERS, 'sink', 'kill', stopFile);
  // One relay or the other, killed at random moments while they send.
  for (let kills = 0; kills < KILLS; kills++) {
    await new Promise((resolve) => setTimeout(resolve, 200 + Math.random() * 800));
    const home = Math.random() < 0.5 ? boxa : boxb;
    await home.stopRelay('SIGKILL');
    home.startRelay();
  }
  fs.writeFileSync(stopFile, '');
  await comeOutOnce(sink, await told, `${KILLS} relay kills`);
} finally {
  await boxa.stop();
  await boxb.stop();
  cluster.stop();
}
finish(work, 'relay kills');
