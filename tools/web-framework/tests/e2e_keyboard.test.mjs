// The whole road of one command: JavaScript -> add-on Library -> keyboard SDK -> qyx-service ->
// simulated keyboard, and the reply back to the JavaScript callback.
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
const { QYX_ADDON, QYX_SERVICE, DEVSIM, KEYBOARD_SDK } = process.env;
const SERIAL = 'KB0123456789';
const PID = 6787;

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

test('a lighting effect set from JavaScript reaches the simulated keyboard', {
  skip: !(QYX_ADDON && QYX_SERVICE && DEVSIM && KEYBOARD_SDK),
}, async (t) => {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'e2e-keyboard-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), TMPDIR: dir };
  for (const k of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  const socket = path.join(dir, 'devsim.sock');
  const devsim = spawnLogged(t, DEVSIM, ['--control', socket], env);
  await until(() => fs.existsSync(socket), 'the simulator socket');
  const plugged = await control(socket, { cmd: 'plug', preset: 'keyboard', pid: PID, serial: SERIAL });
  assert.ok(plugged.ok, JSON.stringify(plugged));

  const service = spawnLogged(t, QYX_SERVICE, [], { ...env, VESK_DEVICE_SIMULATOR: socket });
  const configPath = path.join(dir, 'data', 'VESK', 'config.json');
  const servicePort = await until(async () => {
    if (!fs.existsSync(configPath)) return null;
    let port;
    try {
      port = JSON.parse(fs.readFileSync(configPath, 'utf8')).port;
    } catch {
      return null;
    }
    const list = await getJson(port, '/device/list');
    return Array.isArray(list) && list.some((d) => d.sn === SERIAL) ? port : null;
  }, 'the keyboard in the device list\n' + service.out);

  const framework = spawnLogged(t, process.execPath,
    [SERVER, '--port', '0', '--addon', QYX_ADDON, '--keyboard-sdk', KEYBOARD_SDK], env);
  const port = await until(() => Number(/listening on 127\.0\.0\.1:(\d+)/.exec(framework.out)?.[1]), 'the framework');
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
