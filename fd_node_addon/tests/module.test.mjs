import test from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import { ADDON, makeHome, runNode, startBus, traceLines } from './helpers.mjs';

const TABLE = [
  'register', 'unregister', 'getDWord', 'getString', 'setRegistry', 'requestMutex', 'releaseMutex',
  'forkProcess', 'getDefaultUILanguage', 'isAppExist', 'getSystemFonts', 'getConnectUsbDeviceList',
  'getConnectBtDeviceList', 'registerBtChangedEvent', 'unregisterBtChangedEvent', 'registerUsbChangedEvent',
  'unregisterUsbChangedEvent', 'registerSystemResumeEvent', 'unregisterSystemResumeEvent', 'registerSystemEvent',
  'unregisterSystemEvent', 'isWDLSupported',
];

test('exports the function table in order, then the class Library', async (t) => {
  const home = makeHome(t);
  const bus = await startBus(t);
  const script = `
    const a = require(process.env.QYX_ADDON);
    const names = Object.keys(a);
    const kinds = names.map((n) => typeof a[n]);
    const unnamed = names.slice(0, 22).filter((n) => a[n].name !== '');
    console.log('@@' + JSON.stringify({ names, kinds, unnamed, lib: String(a.Library.name) }));`;
  const r = await runNode(['-e', script], { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus });
  assert.equal(r.code, 0, r.stderr);
  const lines = traceLines(r.stdout);
  assert.deepEqual(lines, ['Init on fd_node_addon', 'Start monitoring DeviceWatcher']);
  const got = JSON.parse(r.stdout.split('\n').find((l) => l.startsWith('@@')).slice(2));
  assert.deepEqual(got.names, [...TABLE, 'Library']);
  assert.ok(got.kinds.every((k) => k === 'function'));
  assert.deepEqual(got.unnamed, []);
  assert.equal(got.lib, 'Library');
  // The first load creates config.json with the defaults.
  const config = home.readConfig();
  assert.equal(config.port, 1450);
  assert.equal(config['hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport'], '1042');
});

test('exports the module entry points', () => {
  const nm = spawnSync('nm', ['-D', '--defined-only', ADDON], { encoding: 'utf8' });
  assert.equal(nm.status, 0, nm.stderr);
  assert.match(nm.stdout, / T napi_register_module_v1$/m);
  assert.match(nm.stdout, / T node_api_module_get_api_version_v1$/m);
});

test('loading exits promptly and cleanly, with and without a bus', async (t) => {
  const home = makeHome(t);
  const bus = await startBus(t);
  for (const env of [{ ...home.env, DBUS_SESSION_BUS_ADDRESS: bus }, home.env]) {
    const started = Date.now();
    const r = await runNode(['-e', 'require(process.env.QYX_ADDON)'], env, { timeoutMs: 10000 });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.signal, null);
    assert.ok(Date.now() - started < 8000, 'took too long to exit');
  }
  // process.exit skips the environment clean-up; the watch and bus threads must still not crash.
  const r = await runNode(['-e', 'require(process.env.QYX_ADDON); setTimeout(() => process.exit(3), 50)'],
    { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus });
  assert.equal(r.code, 3, r.stderr);
});

test('without a bus it says so once, and a registered watcher is never called', async (t) => {
  const home = makeHome(t);
  const script = `
    const a = require(process.env.QYX_ADDON);
    const h = a.register({ path: 'p', key: 'k', type: 'string' }, (v) => console.log('@@called ' + v));
    console.log('@@handle ' + typeof h);
    a.setRegistry({ path: 'p', key: 'k', type: 'string', value: 'changed' });
    setTimeout(() => { a.unregister(h); }, 300);`;
  const r = await runNode(['-e', script], home.env);
  assert.equal(r.code, 0, r.stderr);
  assert.equal(r.stdout.split('\n').filter((l) => l === 'Unable to get the notification center').length, 1);
  assert.match(r.stdout, /^@@handle number$/m);
  assert.doesNotMatch(r.stdout, /@@called/);
});

test('an unreadable config.json never ends Node and is never overwritten', async (t) => {
  const home = makeHome(t);
  fs.mkdirSync(home.vesk, { recursive: true });
  fs.writeFileSync(home.configPath, '{ not json');
  const script = `
    const a = require(process.env.QYX_ADDON);
    console.log('@@' + JSON.stringify([a.getString({ path: 'a', key: 'b' }), a.getDWord({ path: 'a', key: 'b' })]));`;
  const r = await runNode(['-e', script], home.env);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^@@\["",0\]$/m);
  assert.match(r.stdout, /^GetConfig failed$/m);
  assert.equal(fs.readFileSync(home.configPath, 'utf8'), '{ not json');
});

test('a FIFO as config.json never holds require or the config readers', async (t) => {
  const home = makeHome(t);
  fs.mkdirSync(home.vesk, { recursive: true });
  const made = spawnSync('mkfifo', [home.configPath]);
  assert.equal(made.status, 0, String(made.stderr));
  const script = `
    const a = require(process.env.QYX_ADDON);
    console.log('@@' + JSON.stringify([a.getString({ path: 'a', key: 'b' }), a.getDWord({ path: 'a', key: 'b' })]));`;
  const r = await runNode(['-e', script], home.env, { timeoutMs: 10000 });
  assert.equal(r.signal, null, 'killed after waiting on the FIFO');
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^@@\["",0\]$/m);
  assert.ok(fs.lstatSync(home.configPath).isFIFO());
});

test('a worker that ends with live registrations leaves the host working', async (t) => {
  const home = makeHome(t);
  const bus = await startBus(t);
  // The worker registers and is terminated; the host then changes config.json and hears a wake-up
  // and a device (in that order on the bus). Only the host's own callbacks run.
  const script = `
    const { spawnSync } = require('node:child_process');
    const { Worker } = require('node:worker_threads');
    const a = require(process.env.QYX_ADDON);
    const report = (x) => console.log('@@' + x);
    const emit = (...args) => spawnSync('gdbus', ['emit', '--session', '--object-path', '/com/vesk/qyx/event',
      '--signal', 'com.vesk.qyx.Event.Post', ...args]);
    const w = new Worker(\`
      const { parentPort } = require('node:worker_threads');
      const b = require(process.env.QYX_ADDON);
      b.register({ path: 'p', key: 'k', type: 'string' }, (v) => parentPort.postMessage('worker config ' + v));
      b.registerUsbChangedEvent(() => parentPort.postMessage('worker device'));
      b.registerSystemEvent(() => parentPort.postMessage('worker wakeup'));
      parentPort.postMessage('ready');\`, { eval: true });
    w.on('message', async (m) => {
      report(m);
      if (m !== 'ready') return;
      await w.terminate();
      const h = a.register({ path: 'p', key: 'k', type: 'string' }, (v) => {
        report('host config ' + v);
        a.unregister(h);
        const d = a.registerUsbChangedEvent((dev) => { report('host device ' + dev.vidpid); a.unregisterUsbChangedEvent(d); });
        emit("'com.vesk.qyx.event.device.wakeup'", '@a{sv} {}');
        emit("'com.vesk.qyx.event.device.connected'", "{'message': <'{\\"vidpid\\":\\"W1\\"}'>}");
      });
      a.setRegistry({ path: 'p', key: 'k', type: 'string', value: 'v1' });
    });`;
  const r = await runNode(['-e', script], { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus });
  assert.equal(r.code, 0, r.stderr);
  const reports = r.stdout.split('\n').filter((l) => l.startsWith('@@')).map((l) => l.slice(2));
  assert.deepEqual(reports, ['ready', 'host config v1', 'host device W1']);
});

test('every function of the table writes its native name first', async (t) => {
  const home = makeHome(t);
  home.writeConfig({ port: 1 }); // the device lists get a refused connection at once
  // [JavaScript name, native name, arguments]; handles are passed as 0, which names nothing.
  const rows = [
    ['register', 'Register', [{ path: 'p', key: 'k', type: 'string' }, 5]],
    ['unregister', 'Unregister', [0]],
    ['getDWord', 'GetDWord', [{ path: 'p', key: 'k' }]],
    ['getString', 'GetString', [{ path: 'p', key: 'k' }]],
    ['setRegistry', 'SetRegistry', [{ path: 'p', key: 'k', type: 'string', value: 'v' }]],
    ['requestMutex', 'RequestMutex', ['m']],
    ['releaseMutex', 'CloseMutex', [0]],
    ['forkProcess', 'ForkProcess', []],
    ['getDefaultUILanguage', 'GetDefaultUILanguage', []],
    ['isAppExist', 'NapiWarpIsAppExist', ['%2F']],
    ['getSystemFonts', 'GetSystemFonts', []],
    ['getConnectUsbDeviceList', 'NapiWarpGetConnectUsbDeviceList', []],
    ['getConnectBtDeviceList', 'NapiWarpGetConnectBtDeviceList', []],
    ['registerBtChangedEvent', 'RegisterBtChangedEvent', [5]],
    ['unregisterBtChangedEvent', 'UnregisterBtChangedEvent', [0]],
    ['registerUsbChangedEvent', 'RegisterUsbChangedEvent', [5]],
    ['unregisterUsbChangedEvent', 'UnregisterUsbChangedEvent', [0]],
    ['registerSystemResumeEvent', 'RegisterSystemResumeEvent', [5]],
    ['unregisterSystemResumeEvent', 'UnregisterSystemResumeEvent', [0]],
    ['registerSystemEvent', 'RegisterSystemEvent', [5]],
    ['unregisterSystemEvent', 'UnregisterSystemEvent', [0]],
    ['isWDLSupported', 'NapiWarpIsWDLSupported', []],
  ];
  // A callback that is not a function makes no thread-safe function, so nothing keeps Node alive.
  const script = `
    const a = require(process.env.QYX_ADDON);
    for (const [name, , args] of ${JSON.stringify(rows)}) {
      console.log('@@' + name);
      try { a[name](...args); } catch (e) {}
    }`;
  const r = await runNode(['-e', script], home.env);
  assert.equal(r.code, 0, r.stderr);
  // Lines of the config watch come from its own thread, between any two.
  const lines = r.stdout.split('\n').filter((l) => !l.startsWith('Config file changed: '));
  for (const [name, native] of rows) {
    const at = lines.indexOf('@@' + name);
    assert.notEqual(at, -1, name);
    assert.equal(lines[at + 1], native, name);
  }
});
