import test from 'node:test';
import assert from 'node:assert/strict';
import { makeHome, runNode, startBus } from './helpers.mjs';

// Pieces every script below starts with: the add-on, a report line, and posting on the test bus.
const PRELUDE = `
  const { spawnSync } = require('node:child_process');
  const { Worker } = require('node:worker_threads');
  const report = (x) => console.log('@@' + x);
  const emit = (name, message) => spawnSync('gdbus', ['emit', '--session', '--object-path', '/com/vesk/qyx/event',
    '--signal', 'com.vesk.qyx.Event.Post', "'" + name + "'",
    message === undefined ? '@a{sv} {}' : "{'message': <'" + message + "'>}"]);
  const connected = (vidpid) => emit('com.vesk.qyx.event.device.connected',
    JSON.stringify({ vidpid, connection_type: 'usb' }).replace(/"/g, '\\\\"'));
  const wakeup = () => emit('com.vesk.qyx.event.device.wakeup');
`;

// A worker with a config watcher and device and wake-up callbacks; each callback first tells the
// host it started and then blocks (or throws) so that later deliveries queue up behind it.
const WORKER = (behaviour) => `
  const { parentPort } = require('node:worker_threads');
  const b = require(process.env.QYX_ADDON);
  const hold = () => Atomics.wait(new Int32Array(new SharedArrayBuffer(4)), 0, 0, 300);
  const act = (what) => { parentPort.postMessage(what); ${behaviour} };
  b.register({ path: 'p', key: 'k', type: 'string' }, (v) => act('config'));
  b.registerUsbChangedEvent(() => act('device'));
  b.registerSystemEvent(() => act('wakeup'));
  parentPort.postMessage('ready');
`;

async function run(t, script, timeoutMs = 150000) {
  const home = makeHome(t);
  const bus = await startBus(t);
  const r = await runNode(['-e', PRELUDE + script], { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus }, { timeoutMs });
  assert.doesNotMatch(r.stderr, /FATAL ERROR/);
  assert.equal(r.signal, null, r.stderr);
  assert.equal(r.code, 0, r.stderr);
  return r.stdout.split('\n').filter((l) => l.startsWith('@@')).map((l) => l.slice(2));
}

// Posts device, wake-up and config changes for one worker until its first callback has started,
// then a few more, so that deliveries are queued when the worker ends.
const CHURN = (behaviour, ending) => `
  const a = require(process.env.QYX_ADDON);
  let round = 0;
  function next() {
    if (round === 4) {
      // The host still hears everything afterwards.
      const d = a.registerUsbChangedEvent((dev) => { report('host device ' + dev.vidpid); a.unregisterUsbChangedEvent(d); });
      connected('HOST');
      return;
    }
    round++;
    const w = new Worker(${JSON.stringify(WORKER(behaviour))}, { eval: true });
    w.on('error', (e) => report('worker error ' + e.message));
    let started = false;
    w.on('message', async (m) => {
      if (m === 'ready') {
        for (let i = 0; i < 3; i++) {
          a.setRegistry({ path: 'p', key: 'k', type: 'string', value: 'r' + round + 'v' + i });
          connected('W' + i);
          wakeup();
        }
        return;
      }
      if (started) return;
      started = true;
      for (let i = 0; i < 3; i++) { connected('X' + i); wakeup(); }
      ${ending}
    });
    w.on('exit', () => next());
  }
  next();
`;

test('a worker terminated while deliveries to it are queued ends alone, again and again', async (t) => {
  const reports = await run(t, CHURN('hold();', 'await w.terminate();'));
  assert.deepEqual(reports, ['host device HOST']);
});

test('a worker whose callback throws with more deliveries queued ends alone', async (t) => {
  const reports = await run(t, CHURN('hold(); throw new Error(what + " broke");', ''));
  const errors = reports.filter((r) => r.startsWith('worker error '));
  assert.equal(errors.length, 4, reports.join('\n'));
  assert.ok(errors.every((e) => / broke$/.test(e)));
  assert.equal(reports.at(-1), 'host device HOST');
});

test('the host keeps its callbacks after the worker that loaded the add-on first has ended', async (t) => {
  // The worker loads the add-on first; the host loads it while the worker still runs.
  const reports = await run(t, `
    const w = new Worker(${JSON.stringify(WORKER(''))}, { eval: true });
    w.on('message', async (m) => {
      if (m !== 'ready') return;
      const a = require(process.env.QYX_ADDON);
      await w.terminate();
      const h = a.register({ path: 'p', key: 'k', type: 'string' }, (v) => {
        report('host config ' + v);
        a.unregister(h);
        const s = a.registerSystemEvent(() => { report('host wakeup'); a.unregisterSystemEvent(s); });
        const d = a.registerUsbChangedEvent((dev) => { report('host device ' + dev.vidpid); a.unregisterUsbChangedEvent(d); });
        wakeup();
        connected('W1');
      });
      a.setRegistry({ path: 'p', key: 'k', type: 'string', value: 'v1' });
    });`, 20000);
  assert.equal(reports[0], 'host config v1');
  // Two callbacks with queues of their own: either may run first.
  assert.deepEqual(reports.slice(1).sort(), ['host device W1', 'host wakeup']);
});
