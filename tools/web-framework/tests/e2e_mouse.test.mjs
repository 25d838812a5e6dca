// The mouse's power reports on their whole road: JavaScript switches them on through the add-on
// and the mouse SDK; the SDK's ticker queries the simulated mouse through qyx-service and sends
// each result as an XML event to this framework's /alert.
import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const { QYX_ADDON, QYX_SERVICE, DEVSIM, MOUSE_SDK } = process.env;
const SERIAL = 'MS0123456789';
const PID = 6802;

function spawnLogged(t, file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  child.out = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  t.after(() => child.kill('SIGKILL'));
  return child;
}

async function until(pred, what, timeoutMs = 15000) {
  const started = Date.now();
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - started > timeoutMs) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One JSON line to the simulator's control socket, one answer back.
function control(socket, cmd) {
  return new Promise((resolve, reject) => {
    const c = net.connect(socket);
    let text = '';
    c.on('connect', () => c.write(JSON.stringify(cmd) + '\n'));
    c.on('data', (d) => {
      text += d;
      const nl = text.indexOf('\n');
      if (nl >= 0) {
        c.end();
        resolve(JSON.parse(text.slice(0, nl)));
      }
    });
    c.on('error', reject);
  });
}

function getJson(port, p) {
  return new Promise((resolve) => {
    http.get({ host: '127.0.0.1', port, path: p, headers: { Host: `127.0.0.1:${port}` } }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => {
        try {
          resolve(JSON.parse(body));
        } catch {
          resolve(null);
        }
      });
    }).on('error', () => resolve(null));
  });
}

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
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'e2e-mouse-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), TMPDIR: dir };
  for (const k of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  const socket = path.join(dir, 'devsim.sock');
  const devsim = spawnLogged(t, DEVSIM, ['--control', socket], env);
  await until(() => fs.existsSync(socket), 'the simulator socket');
  const plugged = await control(socket, { cmd: 'plug', preset: 'mouse', pid: PID, serial: SERIAL });
  assert.ok(plugged.ok, JSON.stringify(plugged));
  // Power 64 (0x40), not charging.
  const rule = await control(socket, { cmd: 'rule', id: plugged.id, prefix: '1207', action: 'reply',
    reply: '1207000040000000000000'.padEnd(128, '0') });
  assert.ok(rule.ok, JSON.stringify(rule));

  const service = spawnLogged(t, QYX_SERVICE, [], { ...env, VESK_DEVICE_SIMULATOR: socket });
  const configPath = path.join(dir, 'data', 'VESK', 'config.json');
  await until(async () => {
    if (!fs.existsSync(configPath)) return null;
    let port;
    try {
      port = JSON.parse(fs.readFileSync(configPath, 'utf8')).port;
    } catch {
      return null;
    }
    const list = await getJson(port, '/device/list');
    return Array.isArray(list) && list.some((d) => d.sn === SERIAL) ? port : null;
  }, 'the mouse in the device list\n' + service.out);

  const framework = spawnLogged(t, process.execPath,
    [SERVER, '--port', '0', '--addon', QYX_ADDON, '--mouse-sdk', MOUSE_SDK], env);
  const port = await until(() => Number(/listening on 127\.0\.0\.1:(\d+)/.exec(framework.out)?.[1]), 'the framework');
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
