// Every boundary of the add-on where C++ meets JavaScript or another thread's caller: the add-on
// built with fault points that throw at the boundary named by FD_ADDON_THROW_AT. Nothing may
// escape: the host survives, the failure is logged once, and the boundary answers its fallback.
import test, { describe } from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { Driver, emit, makeHome, runNode, startBus } from './helpers.mjs';

const FAULTY = process.env.QYX_ADDON_FAULTY;
const FULL = path.join(process.env.FAKE_SDK_DIR, 'libfake_sdk_full.so');
const CONNECTED = 'com.vesk.qyx.event.device.connected';
const DISCONNECTED = 'com.vesk.qyx.event.device.disconnected';
const WAKEUP = 'com.vesk.qyx.event.device.wakeup';

const logged = (name) => `${name} failed: injected fault at ${name}`;
// Lines of the add-on's log (JSON objects on standard error) with this message.
const count = (text, message) => text.split('\n').filter((l) => {
  try {
    const entry = JSON.parse(l);
    return entry.message === message && entry.level === 'error';
  } catch {
    return false;
  }
}).length;

async function faultyEnv(t, name, { bus = false } = {}) {
  const home = makeHome(t);
  home.writeConfig({ port: 1 });
  const env = { ...home.env, QYX_ADDON: FAULTY, FD_ADDON_THROW_AT: name };
  if (bus) env.DBUS_SESSION_BUS_ADDRESS = await startBus(t);
  return env;
}

// [JavaScript name, native name (the boundary), arguments]
const FUNCTIONS = [
  ['register', 'Register', [{ path: 'p', key: 'k', type: 'string' }, () => {}]],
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
  ['registerBtChangedEvent', 'RegisterBtChangedEvent', [() => {}]],
  ['unregisterBtChangedEvent', 'UnregisterBtChangedEvent', [0]],
  ['registerUsbChangedEvent', 'RegisterUsbChangedEvent', [() => {}]],
  ['unregisterUsbChangedEvent', 'UnregisterUsbChangedEvent', [0]],
  ['registerSystemResumeEvent', 'RegisterSystemResumeEvent', [() => {}]],
  ['unregisterSystemResumeEvent', 'UnregisterSystemResumeEvent', [0]],
  ['registerSystemEvent', 'RegisterSystemEvent', [() => {}]],
  ['unregisterSystemEvent', 'UnregisterSystemEvent', [0]],
  ['isWDLSupported', 'NapiWarpIsWDLSupported', []],
];

// Calls made from JavaScript: the call throws "<boundary>: internal error" and Node carries on.
const CALLS = [
  ...FUNCTIONS.map(([js, native, args]) => [native, `a.${js}(...${serialise(args)})`]),
  ['Library', `new a.Library(${JSON.stringify(FULL)})`],
  ['Library.startService', `lib.startService(0, () => report('called'))`],
  ['Library.Post_EntrypointReturn', `lib.Post_EntrypointReturn('x', () => report('called'))`],
];

function serialise(args) {
  return '[' + args.map((x) => (typeof x === 'function' ? '() => {}' : JSON.stringify(x))).join(', ') + ']';
}

// Separate processes: run a few at a time.
describe('calls from JavaScript', { concurrency: 4 }, () => {
for (const [boundary, call] of CALLS) {
  test(`a throw inside ${boundary} becomes one JavaScript error`, async (t) => {
    const env = await faultyEnv(t, boundary);
    const script = `
      const a = require(process.env.QYX_ADDON);
      const report = (x) => console.log('@@' + x);
      const lib = ${boundary === 'Library' ? 'null' : `new a.Library(${JSON.stringify(FULL)})`};
      try { ${call}; report('returned'); } catch (e) { report(e.constructor.name + ': ' + e.message); }
      report('alive');`;
    const r = await runNode(['-e', script], env);
    assert.equal(r.code, 0, r.stderr);
    const reports = r.stdout.split('\n').filter((l) => l.startsWith('@@')).map((l) => l.slice(2));
    assert.deepEqual(reports, [`Error: ${boundary}: internal error`, 'alive'], r.stdout);
    assert.equal(count(r.stderr, logged(boundary)), 1, r.stderr);
  });
}
});

test('a throw while the module registers fails the require alone', async (t) => {
  const env = await faultyEnv(t, 'napi_register_module_v1');
  const r = await runNode(['-e', `
    try { require(process.env.QYX_ADDON); console.log('@@loaded'); } catch (e) { console.log('@@' + e.message); }`], env);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^@@napi_register_module_v1: internal error$/m);
  assert.equal(count(r.stderr, logged('napi_register_module_v1')), 1, r.stderr);
});

test('a throw in the archive start leaves the module loaded and working', async (t) => {
  const env = await faultyEnv(t, 'Init');
  const r = await runNode(['-e', `
    const a = require(process.env.QYX_ADDON);
    console.log('@@' + a.getString({ path: 'p', key: 'k' }));`], env);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^@@$/m);
  assert.equal(count(r.stderr, logged('Init')), 1, r.stderr);
});

test('a throw while a collected Library is released stops nothing', async (t) => {
  const env = await faultyEnv(t, 'Library release');
  const r = await runNode(['--expose-gc', '-e', `
    const a = require(process.env.QYX_ADDON);
    (() => { new a.Library(${JSON.stringify(FULL)}); })();
    for (let i = 0; i < 5; i++) globalThis.gc();
    setTimeout(() => { globalThis.gc(); console.log('@@alive'); }, 50);`], env);
  assert.equal(r.code, 0, r.stderr);
  assert.match(r.stdout, /^@@alive$/m);
  assert.equal(count(r.stderr, logged('Library release')), 1, r.stderr);
});

// Boundaries reached from other threads or from Node's teardown: [boundary, what sets it off].
const EVENTS = [
  ['config watch', (d) => d.call('setRegistry', { path: 'p', key: 'k', type: 'string', value: 'v' })],
  ['check_config', (d) => d.call('setRegistry', { path: 'p', key: 'k', type: 'string', value: 'v' })],
  ['config change delivery', (d) => d.call('setRegistry', { path: 'p', key: 'k', type: 'string', value: 'v' })],
  ['on_device_connected', (d, bus) => emit(bus, CONNECTED, '{"vidpid":"A","connection_type":"usb"}')],
  ['on_device_disconnected', (d, bus) => emit(bus, DISCONNECTED, '{"vidpid":"A","connection_type":"usb"}')],
  ['on_device_wakeup', (d, bus) => emit(bus, WAKEUP)],
  ['device delivery', (d, bus) => emit(bus, CONNECTED, '{"vidpid":"A","connection_type":"usb"}')],
  ['config finalizer', (d) => d.call('unregister', d.configHandle)],
];

const WRITES = new Set(['config watch', 'check_config', 'config change delivery']);

for (const [boundary, trigger] of EVENTS) {
  test(`a throw at ${boundary} is logged once and no callback runs`, async (t) => {
    const env = await faultyEnv(t, boundary, { bus: true });
    const d = new Driver(t, env);
    await d.ready();
    d.configHandle = await d.send({ op: 'watch', tag: 'config', opts: { path: 'p', key: 'k', type: 'string' } });
    await d.send({ op: 'listen', fn: 'registerUsbChangedEvent', tag: 'device' });
    await d.send({ op: 'listen', fn: 'registerSystemEvent', tag: 'wakeup' });
    await trigger(d, env.DBUS_SESSION_BUS_ADDRESS);
    await d.waitFor(() => count(d.stderr, logged(boundary)) > 0, `the line of ${boundary}`);
    // The host still answers and ends normally.
    assert.equal(await d.call('getString', { path: 'p', key: 'k' }), WRITES.has(boundary) ? 'v' : '');
    const { code } = await d.finish();
    assert.equal(code, 0, d.stderr);
    assert.equal(count(d.stderr, logged(boundary)), 1, d.stderr);
    if (boundary !== 'config finalizer') assert.deepEqual(d.events(), []);
  });
}

test('a throw in the environment clean-up does not spoil the exit', async (t) => {
  const env = await faultyEnv(t, 'environment clean-up', { bus: true });
  const d = new Driver(t, env);
  await d.ready();
  await d.send({ op: 'listen', fn: 'registerUsbChangedEvent', tag: 'device' });
  const { code, signal } = await d.finish();
  assert.equal(signal, null, d.stderr);
  assert.equal(code, 0, d.stderr);
  assert.equal(count(d.stderr, logged('environment clean-up')), 1, d.stderr);
});
