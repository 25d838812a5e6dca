import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { makeHome, runNode, traceLines } from './helpers.mjs';

async function run(t, body, env = {}) {
  const home = makeHome(t);
  const script = `
    const a = require(process.env.QYX_ADDON);
    const report = (x) => console.log('@@' + JSON.stringify(x));
    ${body}`;
  const r = await runNode(['-e', script], { ...home.env, ...env });
  assert.equal(r.code, 0, r.stderr);
  return { home, reports: r.stdout.split('\n').filter((l) => l.startsWith('@@')).map((l) => JSON.parse(l.slice(2))), lines: traceLines(r.stdout) };
}

test('isAppExist decodes its argument and follows links', async (t) => {
  const home = makeHome(t);
  const app = path.join(home.dir, 'My App.app');
  fs.mkdirSync(app);
  fs.symlinkSync(app, path.join(home.dir, 'link'));
  fs.symlinkSync(path.join(home.dir, 'gone'), path.join(home.dir, 'dangling'));
  const enc = (p) => encodeURIComponent(p);
  const cases = [
    [enc(app), true],
    [app, true],
    [app.replace(/ /g, '+'), true],
    [enc(path.join(home.dir, 'Missing App.app')), false],
    [enc(path.join(home.dir, 'link')), true],
    [enc(path.join(home.dir, 'dangling')), false],
    ['', false],
  ];
  const r = await run(t, `
    report(${JSON.stringify(cases.map((c) => c[0]))}.map((p) => a.isAppExist(p)));
    try { a.isAppExist(5); } catch (e) { report('threw'); }`);
  assert.deepEqual(r.reports[0], cases.map((c) => c[1]));
  assert.equal(r.reports[1], 'threw');
  assert.equal(r.lines.filter((l) => l === 'NapiWarpIsAppExist').length, cases.length + 1);
});

test('getDefaultUILanguage follows the locale variables', async (t) => {
  const cases = [
    [{ LANG: 'zh_TW.UTF-8' }, 'zh-TW'],
    [{ LANGUAGE: 'de_DE:en', LANG: 'fr_FR.UTF-8' }, 'de-DE'],
    [{ LC_ALL: 'ja_JP.UTF-8', LANG: 'fr_FR' }, 'ja-JP'],
    [{ LANG: 'C' }, 'en-US'],
    [{ LANG: '' }, 'en-US'],
  ];
  for (const [env, want] of cases) {
    const r = await run(t, 'report(a.getDefaultUILanguage());', env);
    assert.equal(r.reports[0], want, JSON.stringify(env));
    assert.ok(r.lines.includes('GetDefaultUILanguage'));
  }
});

test('fonts are unique and sorted by bytes; fixed answers for the unsupported queries', async (t) => {
  const r = await run(t, `
    report(a.getSystemFonts());
    report([a.forkProcess(), a.forkProcess(1, 'x'), a.isWDLSupported(), a.isWDLSupported(true)]);`);
  const fonts = r.reports[0];
  assert.ok(Array.isArray(fonts) && fonts.length > 0);
  assert.ok(fonts.includes('DejaVu Sans'));
  assert.equal(new Set(fonts).size, fonts.length);
  const bytes = fonts.map((f) => Buffer.from(f));
  for (let i = 1; i < bytes.length; i++) assert.ok(Buffer.compare(bytes[i - 1], bytes[i]) < 0, fonts[i]);
  assert.deepEqual(r.reports[1], [0, 0, false, false]);
  for (const name of ['GetSystemFonts', 'ForkProcess', 'NapiWarpIsWDLSupported']) assert.ok(r.lines.includes(name), name);
});
