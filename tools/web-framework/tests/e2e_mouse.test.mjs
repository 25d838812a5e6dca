// The mouse's power reports on their whole road: JavaScript switches them on through the add-on
// and the mouse SDK; the SDK's ticker queries the simulated mouse through qyx-service and sends
// each result as an XML event to this framework's /alert.
import test from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import { control, getJson, privateHome, startDevsim, startFramework, startService, until } from './e2e_helpers.mjs';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const { QYX_ADDON, QYX_SERVICE, DEVSIM, MOUSE_SDK } = process.env;
const SERIAL = 'MS0123456789';
const PID = 6802;

// Sets one key of config.json, keeping the others (temporary file and rename).
function setConfigKey(configPath, key, value) {
  const config = JSON.parse(fs.readFileSync(configPath, 'utf8'));
  config[key] = value;
  const tmp = configPath + '.e2e-tmp';
  fs.writeFileSync(tmp, JSON.stringify(config, null, 2));
  fs.renameSync(tmp, configPath);
}

test('power reports switched on from JavaScript reach the framework as mouse events', {
  skip: !(QYX_ADDON && QYX_SERVICE && DEVSIM && MOUSE_SDK),
}, async (t) => {
  const home = privateHome(t, 'e2e-mouse-');
  const { socket, env, configPath } = home;
  const devsim = await startDevsim(t, DEVSIM, home);
  const plugged = await control(socket, { cmd: 'plug', preset: 'mouse', pid: PID, serial: SERIAL });
  assert.ok(plugged.ok, JSON.stringify(plugged));
  // Power 64 (0x40), not charging.
  const rule = await control(socket, { cmd: 'rule', id: plugged.id, prefix: '1207', action: 'reply',
    reply: '1207000040000000000000'.padEnd(128, '0') });
  assert.ok(rule.ok, JSON.stringify(rule));

  const { service } = await startService(t, QYX_SERVICE, home, SERIAL, 'the mouse');

  const { framework, port } = await startFramework(t, ['--addon', QYX_ADDON, '--mouse-sdk', MOUSE_SDK], env);
  // The SDK finds the framework by this key, read afresh for every event.
  setConfigKey(configPath, 'hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport', String(port));

  const ctl = new WebSocket(`ws://127.0.0.1:${port}/?role=test`);
  await new Promise((r) => ctl.once('open', r));
  const run = (id, fn) => {
    const xml = `<root><device_type><device key="${PID}"><sn>${SERIAL}</sn>${fn}</device></device_type></root>`;
    const answer = new Promise((resolve) => {
      const onMessage = (d) => {
        const m = JSON.parse(d.toString());
        if (m.id === id) {
          ctl.off('message', onMessage);
          resolve(m);
        }
      };
      ctl.on('message', onMessage);
    });
    ctl.send(JSON.stringify({ id, cmd: 'sdk', library: 'mouse', xml }));
    return answer;
  };
  const on = await run(1, '<function key="13"><on_off>1</on_off><timer>1000</timer><event_index>5</event_index></function>');
  assert.deepEqual(on, { id: 1, err: null, status: 0, reply: 'true' }, framework.out + service.out);
  const alerts = await until(async () => {
    const list = await getJson(port, '/alerts');
    return Array.isArray(list) && list.length > 0 ? list : null;
  }, 'a power event\n' + framework.out);
  assert.equal(alerts[0].msg,
    `<root><device_type key="1"><device key="${PID}"><sn>${SERIAL}</sn><cmd>003</cmd>` +
    '<event_index>5</event_index><power>64</power><charging>0</charging></device></device_type></root>');
  const off = await run(2, '<function key="13"><on_off>0</on_off></function>');
  assert.equal(off.reply, 'true');
  ctl.close();
  void devsim;
});
