import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Driver, makeHome, runNode, startBus, traceLines } from './helpers.mjs';

async function setup(t, config) {
  const home = makeHome(t);
  if (config) home.writeConfig(config);
  const bus = await startBus(t);
  const env = { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus };
  const d = new Driver(t, env);
  await d.ready();
  return { home, env, d };
}

const values = (events) => events.map((e) => e.value);

test('a watcher is called once per real change, with numbers or texts by its type', async (t) => {
  const { d } = await setup(t);
  const key = { path: 'app\\ui', key: 'Theme' };
  await d.send({ op: 'watch', tag: 'num', opts: { ...key, type: 'number' } });
  await d.send({ op: 'watch', tag: 'str', opts: { ...key, type: 'string' } });
  await d.send({ op: 'watch', tag: 'Num', opts: { ...key, type: 'Number' } });
  await d.send({ op: 'watch', tag: 'other', opts: { path: 'app\\ui', key: 'Other', type: 'string' } });
  const set = (value) => d.call('setRegistry', { ...key, type: 'string', value });
  await set('42');
  // The watch is asynchronous: let the first change be seen before the next write.
  await d.waitEvents('num', 1);
  await set('42'); // same value: no call
  await d.call('setRegistry', { path: 'app\\ui', key: 'Unrelated', type: 'string', value: 'x' });
  await set('43');
  const num = await d.waitEvents('num', 2);
  const str = await d.waitEvents('str', 2);
  const cap = await d.waitEvents('Num', 2);
  assert.deepEqual(num.map((e) => [e.value, e.type]), [[42, 'number'], [43, 'number']]);
  assert.deepEqual(str.map((e) => [e.value, e.type]), [['42', 'string'], ['43', 'string']]);
  assert.deepEqual(values(cap), ['42', '43']);
  assert.equal(d.events('other').length, 0);
  const { code } = await d.finish();
  assert.equal(code, 0);
  assert.match(d.stdout, /^Config file changed: .*config\.json$/m);
  assert.match(d.stdout, /^check_config$/m);
  assert.match(d.stdout, /^release ConfigWatcher$/m);
  assert.match(d.stdout, /^Finalizer$/m);
});

test('registration does not call back; unregister stops calls and answers 0 twice', async (t) => {
  const { d } = await setup(t, { 'k\\v': 'start' });
  const key = { path: 'k', key: 'v', type: 'string' };
  const gone = await d.send({ op: 'watch', tag: 'gone', opts: key });
  const kept = await d.send({ op: 'watch', tag: 'kept', opts: key });
  assert.notEqual(gone, kept);
  assert.equal(await d.call('unregister', gone), 0);
  assert.equal(await d.call('unregister', gone), 0);
  await d.send({ op: 'forget', handle: gone });
  await d.call('setRegistry', { ...key, value: 'next' });
  assert.deepEqual(values(await d.waitEvents('kept', 1)), ['next']);
  assert.equal(d.events('gone').length, 0);
  await d.finish();
});

test('changes written by another process reach the watcher, also after the file was removed', async (t) => {
  const { home, env, d } = await setup(t);
  await d.send({ op: 'watch', tag: 'w', opts: { path: 'shared', key: 'mode', type: 'number' } });
  // Another add-on process writes the key.
  const other = new Driver(t, env);
  await other.ready();
  await other.call('setRegistry', { path: 'shared', key: 'mode', type: 'number', value: '7' });
  await other.finish();
  assert.deepEqual(values(await d.waitEvents('w', 1)), [7]);
  // Replaced by another program's atomic write.
  home.writeConfig({ ...home.readConfig(), 'shared\\mode': '8' });
  assert.deepEqual(values(await d.waitEvents('w', 2)), [7, 8]);
  // Removed: the key reads empty (0 for a number watcher) once the file is back; the watch goes on.
  fs.unlinkSync(home.configPath);
  home.writeConfig({ port: 1450 });
  assert.deepEqual(values(await d.waitEvents('w', 3)), [7, 8, 0]);
  home.writeConfig({ port: 1450, 'shared\\mode': 9 });
  assert.deepEqual(values(await d.waitEvents('w', 4)), [7, 8, 0, 9]);
  await d.finish();
  assert.ok(traceLines(d.stdout).filter((l) => l.startsWith('Config file changed: ')).length >= 4);
});

test('a callback that is not a function throws and the watcher never calls', async (t) => {
  const { d } = await setup(t);
  await assert.rejects(d.call('register', { path: 'p', key: 'k', type: 'string' }, 5), Error);
  await d.send({ op: 'watch', tag: 'sentinel', opts: { path: 'p', key: 'k', type: 'string' } });
  await d.call('setRegistry', { path: 'p', key: 'k', type: 'string', value: 'v' });
  await d.waitEvents('sentinel', 1);
  await d.finish();
});

test('an exception thrown by a callback reaches the host as an uncaught exception', async (t) => {
  const home = makeHome(t);
  const bus = await startBus(t);
  const script = `
    const { spawnSync } = require('node:child_process');
    const a = require(process.env.QYX_ADDON);
    const seen = [];
    let h = 0;
    let d = 0;
    process.on('uncaughtException', (e) => {
      console.log('@@' + e.message);
      seen.push(e.message);
      if (seen.length === 1) {
        // The device callback throws next.
        spawnSync('gdbus', ['emit', '--session', '--object-path', '/com/vesk/qyx/event', '--signal',
          'com.vesk.qyx.Event.Post', "'com.vesk.qyx.event.device.connected'", "{'message': <'{}'>}"]);
      } else {
        a.unregister(h);
        a.unregisterUsbChangedEvent(d);
      }
    });
    h = a.register({ path: 'p', key: 'k', type: 'string' }, (v) => { throw new Error('config ' + v); });
    d = a.registerUsbChangedEvent(() => { throw new Error('device'); });
    a.setRegistry({ path: 'p', key: 'k', type: 'string', value: 'v1' });`;
  const r = await runNode(['-e', script], { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus });
  assert.equal(r.code, 0, r.stderr);
  assert.deepEqual(r.stdout.split('\n').filter((l) => l.startsWith('@@')), ['@@config v1', '@@device']);
});
