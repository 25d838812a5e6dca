// The whole road of one command: JavaScript -> add-on Library -> keyboard SDK -> qyx-service ->
// simulated keyboard, and the reply back to the JavaScript callback.
import test from 'node:test';
import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { control, privateHome, startDevsim, startFramework, startService } from './e2e_helpers.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const { QYX_ADDON, QYX_SERVICE, DEVSIM, KEYBOARD_SDK } = process.env;
const SERIAL = 'KB0123456789';
const PID = 6787;

test('a lighting effect set from JavaScript reaches the simulated keyboard', {
  skip: !(QYX_ADDON && QYX_SERVICE && DEVSIM && KEYBOARD_SDK),
}, async (t) => {
  const home = privateHome(t, 'e2e-keyboard-');
  const { socket, env } = home;
  const devsim = await startDevsim(t, DEVSIM, home);
  const plugged = await control(socket, { cmd: 'plug', preset: 'keyboard', pid: PID, serial: SERIAL });
  assert.ok(plugged.ok, JSON.stringify(plugged));

  const { service, port: servicePort } = await startService(t, QYX_SERVICE, home, SERIAL, 'the keyboard');

  const { framework, port } = await startFramework(t, ['--addon', QYX_ADDON, '--keyboard-sdk', KEYBOARD_SDK], env);
  assert.ok((await control(socket, { cmd: 'clear_writes' })).ok);

  const ctl = new WebSocket(`ws://127.0.0.1:${port}/?role=test`);
  await new Promise((r) => ctl.once('open', r));
  const xml = `<root><device_type key="2"><device key="${PID}"><sn>${SERIAL}</sn>` +
    '<function key="2"><effect_id>240</effect_id></function></device></device_type></root>';
  const answer = new Promise((r) => ctl.once('message', (d) => r(JSON.parse(d.toString()))));
  ctl.send(JSON.stringify({ id: 1, cmd: 'sdk', library: 'keyboard', xml }));
  assert.deepEqual(await answer, { id: 1, err: null, status: 0, reply: 'true' }, framework.out + service.out);
  ctl.close();

  const report = '512c0000ff0400ffff'.padEnd(128, '0');
  const writes = (await control(socket, { cmd: 'writes' })).writes;
  // Exactly one 64-byte report, on the keyboard's control interface (number 3).
  const effect = writes.filter((w) => w.data.toLowerCase() === report);
  assert.equal(effect.length, 1, JSON.stringify(writes) + '\n' + service.out);
  assert.match(effect[0].path, /^sim:.*:3$/);
  assert.ok(servicePort > 0);
  void devsim;
});
