import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Driver, makeHome, traceLines } from './helpers.mjs';

const FRAMEWORK = { path: 'hkey_local_machine\\software\\vesk\\ferrodockdevice', key: 'httpport' };

async function driver(t, home) {
  const d = new Driver(t, home.env);
  await d.ready();
  return d;
}

test('getDWord reads numbers, numeric texts and missing keys', async (t) => {
  const home = makeHome(t);
  home.writeConfig({ 'a\\num': 1450, 'a\\text': '1042', 'a\\frac': '1.5', 'a\\prefix': '12abc', 'a\\empty': '' });
  const d = await driver(t, home);
  const cases = [
    ['num', 1450], ['text', 1042], ['frac', 1.5], ['prefix', 12], ['empty', 0], ['missing', 0],
  ];
  for (const [key, want] of cases) {
    assert.equal(await d.call('getDWord', { path: 'a', key }), want, key);
  }
  // Keys are case-insensitive: the file's lower-case key answers a mixed-case path.
  assert.equal(await d.call('getDWord', { path: 'A', key: 'NUM' }), 1450);
  assert.equal(await d.call('getDWord', FRAMEWORK), 1042);
  await d.finish();
  const lines = traceLines(d.stdout);
  const at = lines.indexOf('key: num');
  assert.deepEqual(lines.slice(at - 2, at + 3), ['GetDWord', 'path: a', 'key: num', 'num: 1450', '1450']);
  // A missing key writes no value lines.
  const miss = lines.indexOf('key: missing');
  assert.equal(lines[miss + 1], 'GetDWord');
});

test('getString answers texts, numbers as text, and LogPath from TMPDIR', async (t) => {
  const home = makeHome(t);
  home.writeConfig({ 'a\\num': 1450, 'a\\text': 'hello', 'x\\logpath': 'from-config' });
  const d = await driver(t, home);
  assert.equal(await d.call('getString', { path: 'a', key: 'num' }), '1450');
  assert.equal(await d.call('getString', { path: 'a', key: 'text' }), 'hello');
  assert.equal(await d.call('getString', { path: 'a', key: 'missing' }), '');
  assert.equal(await d.call('getString', { path: 'x', key: 'LogPath' }), home.env.TMPDIR);
  assert.equal(await d.call('getString', { path: 'anything', key: 'LogPath' }), home.env.TMPDIR);
  await d.finish();
  assert.ok(traceLines(d.stdout).includes('LogPath: ' + home.env.TMPDIR));
});

test('setRegistry stores the value as text under the lower-cased full key', async (t) => {
  const home = makeHome(t);
  const d = await driver(t, home);
  const opts = { path: 'HKEY_Current\\Software\\Vesk', key: 'Volume', type: 'number', value: '5' };
  assert.equal(await d.call('setRegistry', opts), 0);
  const config = home.readConfig();
  assert.equal(config['hkey_current\\software\\vesk\\volume'], '5');
  assert.ok(fs.readFileSync(home.configPath, 'utf8').includes('"hkey_current\\\\software\\\\vesk\\\\volume": "5"'));
  // Other keys, the defaults included, survive the write.
  assert.equal(config.port, 1450);
  assert.equal(await d.call('getDWord', opts), 5);
  assert.equal(await d.call('getString', opts), '5');
  await d.finish();
  const lines = traceLines(d.stdout);
  const at = lines.indexOf('SetRegistry');
  assert.deepEqual(lines.slice(at, at + 4), ['SetRegistry', 'path: HKEY_Current\\Software\\Vesk', 'key: Volume', 'type: number']);
});

test('setRegistry with a value that is not text throws and writes nothing', async (t) => {
  const home = makeHome(t);
  const d = await driver(t, home);
  await assert.rejects(d.call('setRegistry', { path: 'p', key: 'k', type: 'number', value: 5 }), /string/i);
  assert.equal(home.readConfig()['p\\k'], undefined);
  await d.finish();
});

test('the lock answers the pid once, then -1 until released, within one process', async (t) => {
  const home = makeHome(t);
  const d = await driver(t, home);
  const pid = await d.send({ op: 'pid' });
  assert.equal(await d.call('requestMutex', 'name'), pid);
  assert.equal(home.readConfig().process_id, pid);
  assert.equal(await d.call('requestMutex', 'other'), -1);
  assert.equal(await d.call('releaseMutex', 12345), true);
  assert.equal(home.readConfig().process_id, 0);
  assert.equal(await d.call('requestMutex', 'name'), pid);
  // The name is not used: without it the call throws, yet the lock is still freed and taken.
  await assert.rejects(d.call('releaseMutex'));
  assert.equal(home.readConfig().process_id, 0);
  await assert.rejects(d.call('requestMutex'));
  assert.equal(home.readConfig().process_id, pid);
  await d.finish();
  assert.ok(traceLines(d.stdout).includes('RequestMutex'));
  assert.ok(traceLines(d.stdout).includes('CloseMutex'));
});

test('the lock held by one process is refused to another until released', async (t) => {
  const home = makeHome(t);
  const a = await driver(t, home);
  const b = await driver(t, home);
  const pidA = await a.send({ op: 'pid' });
  const pidB = await b.send({ op: 'pid' });
  assert.equal(await a.call('requestMutex', 'x'), pidA);
  assert.equal(await b.call('requestMutex', 'x'), -1);
  assert.equal(await b.call('releaseMutex', 0), true); // any caller frees it
  assert.equal(await b.call('requestMutex', 'x'), pidB);
  // A process that once held the lock reads the file, not its own old view.
  assert.equal(await a.call('requestMutex', 'x'), -1);
  assert.equal(home.readConfig().process_id, pidB);
  await Promise.all([a.finish(), b.finish()]);
});

test('processes asking at the same moment never both get the lock', async (t) => {
  const home = makeHome(t);
  const drivers = [];
  for (let i = 0; i < 6; i++) drivers.push(await driver(t, home));
  for (let round = 0; round < 3; round++) {
    const answers = await Promise.all(drivers.map((d) => d.call('requestMutex', 'race')));
    const winners = answers.filter((a) => a !== -1);
    assert.equal(winners.length, 1, `round ${round}: ${answers}`);
    assert.equal(home.readConfig().process_id, winners[0]);
    await drivers[0].call('releaseMutex', 0);
  }
  // Writers of other keys keep the lock key: the lock and setRegistry go through the same file lock.
  await drivers[1].call('setRegistry', { path: 'p', key: 'k', type: 'string', value: 'v' });
  assert.equal(home.readConfig()['p\\k'], 'v');
  await Promise.all(drivers.map((d) => d.finish()));
});
