import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeHome, runNode } from './helpers.mjs';

// Runs in the child: calls every function of the module and every method of Library with each
// hostile value in each argument position, and prints one line per call: the outcome and, for a
// thrown error, its class and message.
function hostileRun() {
  const a = require(process.env.QYX_ADDON);
  const huge = 'x'.repeat(4 * 1024 * 1024);
  const boom = () => { throw new Error('getter threw'); };
  const hostile = {
    undefined: undefined,
    null: null,
    zero: 0,
    nan: NaN,
    negative: -1,
    infinity: Infinity,
    big: 2 ** 53,
    bigint: 12n,
    symbol: Symbol('s'),
    true: true,
    emptyObject: {},
    array: [],
    numberProps: { path: 1, key: 'x', type: 2, value: 3 },
    symbolProps: { path: Symbol('p'), key: Symbol('k'), type: Symbol('t'), value: Symbol('v') },
    throwingGetters: { get path() { boom(); }, get key() { boom(); }, get type() { boom(); }, get value() { boom(); } },
    throwingProxy: new Proxy({}, { get: boom, has: boom, getOwnPropertyDescriptor: boom }),
    revokedProxy: (() => { const r = Proxy.revocable({}, {}); r.revoke(); return r.proxy; })(),
    hugeString: huge,
    hugeProps: { path: huge, key: huge, type: 'string', value: huge },
    string: 'text',
    func: () => {},
  };
  const goodOpts = { path: 'p', key: 'k', type: 'string', value: 'v' };
  const noop = () => {};
  // [name, how to call with the hostile value v]
  const calls = [];
  for (const name of ['getDWord', 'getString', 'requestMutex', 'releaseMutex', 'isAppExist',
    'unregister', 'unregisterBtChangedEvent', 'unregisterUsbChangedEvent', 'unregisterSystemResumeEvent',
    'unregisterSystemEvent', 'registerBtChangedEvent', 'registerUsbChangedEvent', 'registerSystemResumeEvent',
    'registerSystemEvent', 'forkProcess', 'getDefaultUILanguage', 'getSystemFonts', 'isWDLSupported',
    'getConnectUsbDeviceList', 'getConnectBtDeviceList']) {
    calls.push([name, name, (v) => a[name](v)]);
  }
  calls.push(['register', 'register(v, fn)', (v) => a.register(v, noop)]);
  calls.push(['register', 'register(opts, v)', (v) => a.register(goodOpts, v)]);
  calls.push(['register', 'register()', () => a.register()]);
  calls.push(['Library', 'new Library(v)', (v) => new a.Library(v)]);
  const lib = new a.Library(process.env.FAKE_SDK);
  calls.push(['Library', 'startService(v, fn)', (v) => lib.startService(v, noop)]);
  calls.push(['Library', 'startService(0, v)', (v) => lib.startService(0, v)]);
  calls.push(['Library', 'Post_EntrypointReturn(v, fn)', (v) => lib.Post_EntrypointReturn(v, noop)]);
  calls.push(['Library', 'Post_EntrypointReturn("x", v)', (v) => lib.Post_EntrypointReturn('x', v)]);
  calls.push(['Library', 'startService on v', (v) => a.Library.prototype.startService.call(v, 0, noop)]);
  calls.push(['Library', 'Post_EntrypointReturn on v', (v) => a.Library.prototype.Post_EntrypointReturn.call(v, 'x', noop)]);
  // Last: a huge key written to config.json makes every later read of the file slow.
  calls.push(['setRegistry', 'setRegistry', (v) => a.setRegistry(v)]);
  const unregisterOf = {
    register: 'unregister', registerBtChangedEvent: 'unregisterBtChangedEvent',
    registerUsbChangedEvent: 'unregisterUsbChangedEvent', registerSystemResumeEvent: 'unregisterSystemResumeEvent',
    registerSystemEvent: 'unregisterSystemEvent',
  };
  const results = [];
  for (const [fn, label, call] of calls) {
    for (const [valueName, value] of Object.entries(hostile)) {
      let line;
      try {
        const result = call(value);
        // Registrations keep Node alive: each one made is dropped again.
        if (unregisterOf[fn] && typeof result === 'number' && result > 0) a[unregisterOf[fn]](result);
        line = { outcome: 'returned', type: typeof result };
      } catch (e) {
        line = { outcome: 'threw', cls: e && e.constructor && e.constructor.name, message: String(e && e.message) };
      }
      results.push({ fn, label, valueName, ...line });
    }
  }
  // Results go to a file of their own: the trace lines of huge arguments crowd standard output.
  require('node:fs').writeFileSync(process.env.RESULTS, JSON.stringify(results));
}

// What each argument position takes; any other value must throw one TypeError naming the function.
const TEXT = new Set(['hugeString', 'string']);
const NUMBER = new Set(['zero', 'nan', 'negative', 'infinity', 'big']);
const FUNCTION = new Set(['func']);
const OPTIONS = new Set(['hugeProps']); // objects whose properties are all strings
const accepts = {
  getDWord: OPTIONS, getString: OPTIONS, setRegistry: OPTIONS,
  requestMutex: TEXT, isAppExist: TEXT, releaseMutex: NUMBER,
  unregister: NUMBER, unregisterBtChangedEvent: NUMBER, unregisterUsbChangedEvent: NUMBER,
  unregisterSystemResumeEvent: NUMBER, unregisterSystemEvent: NUMBER,
  registerBtChangedEvent: FUNCTION, registerUsbChangedEvent: FUNCTION, registerSystemResumeEvent: FUNCTION,
  registerSystemEvent: FUNCTION,
  'register(v, fn)': OPTIONS, 'register(opts, v)': FUNCTION, 'register()': new Set(),
};
const IGNORES_ARGUMENTS = new Set(['forkProcess', 'getDefaultUILanguage', 'getSystemFonts', 'isWDLSupported',
  'getConnectUsbDeviceList', 'getConnectBtDeviceList']);

test('no argument of any function or method can abort Node; wrong ones throw one TypeError', async (t) => {
  const home = makeHome(t);
  home.writeConfig({ port: 1 }); // the device lists get a refused connection at once
  const results = path.join(home.dir, 'results.json');
  const env = { ...home.env, FAKE_SDK: `${process.env.FAKE_SDK_DIR}/libfake_sdk_full.so`, RESULTS: results };
  const r = await runNode(['--stack-size=4000', '-e', `(${hostileRun.toString()})()`], env, { timeoutMs: 90000 });
  assert.doesNotMatch(r.stderr, /FATAL ERROR/);
  assert.equal(r.signal, null, r.stderr.slice(-2000));
  assert.equal(r.code, 0, r.stderr.slice(-2000));
  const rows = JSON.parse(fs.readFileSync(results, 'utf8'));
  assert.equal(rows.length, 31 * 21);
  for (const row of rows) {
    const where = `${row.label} with ${row.valueName}: ${JSON.stringify(row)}`;
    if (IGNORES_ARGUMENTS.has(row.fn)) {
      assert.equal(row.outcome, 'returned', where);
      continue;
    }
    if (row.fn === 'Library') {
      // The class keeps its own texts; a wrong receiver is refused by the wrapper layer.
      assert.ok(row.outcome === 'returned' || /Error$/.test(row.cls), where);
      continue;
    }
    const ok = accepts[row.label]?.has(row.valueName) ?? false;
    if (ok) {
      assert.equal(row.outcome, 'returned', where);
    } else {
      assert.equal(row.outcome, 'threw', where);
      assert.equal(row.cls, 'TypeError', where);
      assert.ok(row.message.startsWith(row.fn + ': '), where);
    }
  }
  // Library: the constructor takes only a path; the methods only their argument types.
  const lib = (label, valueName) => rows.find((x) => x.label === label && x.valueName === valueName);
  assert.deepEqual([lib('new Library(v)', 'null').cls, lib('new Library(v)', 'null').message],
    ['TypeError', 'Path to .dylib is required']);
  assert.match(lib('new Library(v)', 'hugeString').message, /^Failed to load library: /);
  assert.equal(lib('startService(v, fn)', 'symbol').message, 'Expected a number and a callback function');
  assert.equal(lib('startService(v, fn)', 'zero').outcome, 'returned');
  assert.equal(lib('Post_EntrypointReturn(v, fn)', 'hugeString').outcome, 'returned');
  assert.equal(lib('startService on v', 'emptyObject').outcome, 'threw');
});
