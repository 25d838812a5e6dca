import test from 'node:test';
import assert from 'node:assert/strict';
import path from 'node:path';
import { makeHome, runNode, traceLines } from './helpers.mjs';

const FAKES = process.env.FAKE_SDK_DIR;
const FULL = path.join(FAKES, 'libfake_sdk_full.so');
const POST_ONLY = path.join(FAKES, 'libfake_sdk_post_only.so');
const START_ONLY = path.join(FAKES, 'libfake_sdk_start_only.so');

// Runs a script with `a` (the add-on) and `report(x)` in scope, in a child with its own home.
async function run(t, body, extraArgs = []) {
  const home = makeHome(t);
  const script = `
    const a = require(process.env.QYX_ADDON);
    const report = (x) => console.log('@@' + JSON.stringify(x));
    const caught = (f) => { try { f(); return null; } catch (e) { return [e.constructor.name, e.message]; } };
    ${body}`;
  const r = await runNode([...extraArgs, '-e', script], home.env);
  assert.equal(r.code, 0, r.stderr);
  const reports = r.stdout.split('\n').filter((l) => l.startsWith('@@')).map((l) => JSON.parse(l.slice(2)));
  return { ...r, reports, lines: traceLines(r.stdout) };
}

test('construction errors are type errors with the exact texts', async (t) => {
  const r = await run(t, `
    report(caught(() => new a.Library()));
    report(caught(() => new a.Library(42)));
    report(caught(() => new a.Library('/nonexistent/libnothing.so')));
    report(caught(() => a.Library('${FULL}')));`);
  assert.deepEqual(r.reports[0], ['TypeError', 'Path to .dylib is required']);
  assert.deepEqual(r.reports[1], ['TypeError', 'Path to .dylib is required']);
  assert.equal(r.reports[2][0], 'TypeError');
  assert.match(r.reports[2][1], /^Failed to load library: \/nonexistent\/libnothing\.so: cannot open shared object file/);
  assert.deepEqual(r.reports[3], ['TypeError', "Class constructors cannot be invoked without 'new'"]);
  const start = r.lines.indexOf('Library init');
  assert.deepEqual(r.lines.slice(start, start + 2), ['Library init', 'Library init']);
  assert.ok(r.lines.includes('Library loaded with path: /nonexistent/libnothing.so'));
});

test('paths the loader cannot take are refused before loading, with the construction error form', async (t) => {
  const r = await run(t, `
    for (const n of [4095, 4096, 8 << 20]) report([n, caught(() => new a.Library('x'.repeat(n)))]);`);
  const byLength = Object.fromEntries(r.reports.map(([n, error]) => [n, error]));
  assert.equal(byLength[4095][0], 'TypeError');
  assert.match(byLength[4095][1], /^Failed to load library: x+: cannot open shared object file/);
  for (const n of [4096, 8 << 20]) {
    assert.deepEqual(byLength[n], ['TypeError', 'Failed to load library: path longer than 4095 bytes'], String(n));
  }
  assert.ok(!r.lines.some((l) => l.startsWith('Library loaded with path: ' + 'x'.repeat(4096))));
});

test('startService calls the export, then the callback with null and 0 before returning', async (t) => {
  const r = await run(t, `
    const lib = new a.Library('${FULL}');
    let calls = [];
    const ret = lib.startService(0, function (...args) { calls.push({ args, isGlobal: this === globalThis }); });
    report({ ret: ret === undefined, calls });
    report(caught(() => lib.startService('0', () => report('called'))));
    report(caught(() => lib.startService(0)));
    const noStart = new a.Library('${POST_ONLY}');
    report(caught(() => noStart.startService(0, () => report('called'))));`);
  assert.deepEqual(r.reports[0], { ret: true, calls: [{ args: [null, 0], isGlobal: true }] });
  assert.deepEqual(r.reports[1], ['TypeError', 'Expected a number and a callback function']);
  assert.deepEqual(r.reports[2], ['TypeError', 'Expected a number and a callback function']);
  assert.deepEqual(r.reports[3], ['TypeError', 'Start Service Failed']);
  assert.ok(!r.reports.includes('called'));
  assert.ok(r.lines.includes('fake startService called'));
  assert.ok(r.lines.includes('Start Service Failed'));
  assert.ok(r.lines.includes('Library loaded successfully'));
  const first = r.lines.indexOf('StartService');
  assert.equal(r.lines[first + 1], 'StartService');
});

test('Post_EntrypointReturn hands replies, empty replies and failures to the callback', async (t) => {
  const r = await run(t, `
    const lib = new a.Library('${FULL}');
    for (const cmd of ['<root/>', 'empty', 'fail:1', 'fail:7', 'nul', 'echo:h\u00e9llo']) {
      let got = null;
      const ret = lib.Post_EntrypointReturn(cmd, function (...args) { got = { args, isGlobal: this === globalThis }; });
      report({ cmd, ret: ret === undefined, got });
    }
    report(caught(() => lib.Post_EntrypointReturn(5, () => {})));
    report(caught(() => lib.Post_EntrypointReturn('x')));`);
  const byCmd = Object.fromEntries(r.reports.slice(0, 6).map((x) => [x.cmd, x]));
  assert.deepEqual(byCmd['<root/>'].got, { args: [null, 0, 'true'], isGlobal: true });
  assert.deepEqual(byCmd.empty.got.args, [null, 0, '']);
  assert.deepEqual(byCmd['fail:1'].got.args, ['Command execution failed.', 1, null]);
  assert.deepEqual(byCmd['fail:7'].got.args, ['Command execution failed.', 7, null]);
  assert.deepEqual(byCmd.nul.got.args, [null, 0, 'a\u0000b']);
  assert.deepEqual(byCmd['echo:h\u00e9llo'].got.args, [null, 0, 'h\u00e9llo']);
  assert.ok(r.reports.slice(0, 6).every((x) => x.ret));
  assert.deepEqual(r.reports[6], ['TypeError', 'Expected a string and a callback function']);
  assert.deepEqual(r.reports[7], ['TypeError', 'Expected a string and a callback function']);
  const at = r.lines.indexOf('Command: <root/>');
  assert.deepEqual(r.lines.slice(at - 3, at + 4), [
    'Call Post_EntrypointReturn', 'Post_EntrypointReturn', 'Post_EntrypointReturn loaded successfully',
    'Command: <root/>', 'Command executed successfully.', 'Response size: 4', 'Response: true',
  ]);
  assert.ok(r.lines.includes('Response size: 0'));
  assert.equal(r.stderr.split('\n').filter((l) => l === 'Command execution failed.').length, 2);
});

test('a library without Post_EntrypointReturn: no callback, no error, one line on stderr', async (t) => {
  const r = await run(t, `
    const lib = new a.Library('${START_ONLY}');
    let called = false;
    report({ ret: lib.Post_EntrypointReturn('<root/>', () => { called = true; }) === undefined, called });`);
  assert.deepEqual(r.reports[0], { ret: true, called: false });
  assert.match(r.stderr, /^Failed to load function: .*undefined symbol: Post_EntrypointReturn$/m);
});

test('an exception thrown by the callback reaches the caller', async (t) => {
  const r = await run(t, `
    const lib = new a.Library('${FULL}');
    report(caught(() => lib.Post_EntrypointReturn('<root/>', () => { throw new RangeError('boom'); })));
    report(caught(() => lib.startService(1, () => { throw new RangeError('bang'); })));`);
  assert.deepEqual(r.reports, [['RangeError', 'boom'], ['RangeError', 'bang']]);
});

test('collecting a loaded object releases its library once', async (t) => {
  const r = await run(t, `
    (() => { new a.Library('${FULL}'); })();
    (() => { try { new a.Library('/nonexistent.so'); } catch (e) {} })();
    for (let i = 0; i < 5; i++) globalThis.gc();
    setTimeout(() => { globalThis.gc(); report('done'); }, 50);`, ['--expose-gc']);
  const released = r.lines.filter((l) => / release$/.test(l));
  assert.equal(released.length, 1, r.stdout);
  assert.match(released[0], /^0x[0-9a-f]+ release$/);
});
