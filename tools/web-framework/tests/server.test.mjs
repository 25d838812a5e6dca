import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const WebSocket = require('ws');
const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');
const PORT_KEY = 'hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport';

function makeHome(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'web-framework-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), TMPDIR: dir };
  for (const k of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return { dir, env, vesk: path.join(dir, 'data', 'VESK') };
}

async function freePort() {
  const s = net.createServer();
  await new Promise((r) => s.listen(0, '127.0.0.1', r));
  const { port } = s.address();
  await new Promise((r) => s.close(r));
  return port;
}

async function startServer(t, env, args) {
  const child = spawn(process.execPath, [SERVER, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  child.stderr.on('data', (d) => (err += d));
  t.after(() => child.kill('SIGKILL'));
  const port = await new Promise((resolve, reject) => {
    child.stdout.on('data', (d) => {
      out += d;
      const m = /web framework listening on 127\.0\.0\.1:(\d+)/.exec(out);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', () => reject(new Error('server did not start: ' + err)));
  });
  return { child, port, output: () => out, errors: () => err };
}

async function until(pred, what) {
  for (const started = Date.now(); !pred(); await new Promise((r) => setTimeout(r, 10))) {
    if (Date.now() - started > 5000) throw new Error('timed out waiting for ' + what);
  }
}

function get(port, pathAndQuery, headers = {}) {
  return new Promise((resolve, reject) => {
    http.get({ host: '127.0.0.1', port, path: pathAndQuery, headers }, (res) => {
      let body = '';
      res.on('data', (d) => (body += d));
      res.on('end', () => resolve({ status: res.statusCode, body }));
    }).on('error', reject);
  });
}

function post(port, pathAndQuery, body) {
  return new Promise((resolve, reject) => {
    const req = http.request({ host: '127.0.0.1', port, path: pathAndQuery, method: 'POST' }, (res) => {
      let text = '';
      res.on('data', (d) => (text += d));
      res.on('end', () => resolve({ status: res.statusCode, body: text }));
    });
    req.on('error', reject);
    req.end(body);
  });
}

async function connect(port, role, options) {
  const ws = new WebSocket(`ws://127.0.0.1:${port}/?role=${role}`, options);
  const messages = [];
  ws.on('message', (d) => messages.push(d.toString()));
  await once(ws, 'open');
  ws.messages = messages;
  ws.next = (n = 1) => new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error(`no message for ${role}`)), 5000);
    const check = () => {
      if (messages.length >= n) {
        clearTimeout(timer);
        resolve(messages[n - 1]);
      } else {
        ws.once('message', () => setImmediate(check));
      }
    };
    check();
  });
  return ws;
}

// The port table every reader of a port shares (tests/support/port_cases.h): texts as they are,
// other values as JSON text.
function portCases() {
  const header = fs.readFileSync(path.join(path.dirname(SERVER), '..', '..', 'tests', 'support', 'port_cases.h'), 'utf8');
  const table = (name) => {
    const body = header.slice(header.indexOf(`${name}[] = {`), header.indexOf('};', header.indexOf(`${name}[] = {`)));
    return [...body.matchAll(/\{"((?:[^"\\]|\\.)*)",\s*(\d+)\}/g)].map((m) => [JSON.parse(`"${m[1]}"`), Number(m[2])]);
  };
  return { texts: table('kPortTextCases'), values: table('kPortValueCases') };
}

test('reads a port by the rule the other programs share', () => {
  const { parsePort } = require(SERVER);
  const { texts, values } = portCases();
  assert.ok(texts.length >= 20 && values.length >= 10, 'the shared table was not read');
  for (const [text, port] of texts) assert.equal(parsePort(text, false), port || null, JSON.stringify(text));
  for (const [json, port] of values) assert.equal(parsePort(JSON.parse(json), false), port || null, json);
  // 0 only where the command line asks for any free port.
  assert.equal(parsePort('0', true), 0);
  assert.equal(parsePort(0, true), 0);
  assert.equal(parsePort(' 0', true), null);
});

test('takes the framework port from config.json and serves a page per product id', async (t) => {
  const home = makeHome(t);
  const port = await freePort();
  fs.mkdirSync(home.vesk, { recursive: true });
  fs.writeFileSync(path.join(home.vesk, 'config.json'), JSON.stringify({ [PORT_KEY]: String(port) }));
  const server = await startServer(t, home.env, []);
  assert.equal(server.port, port);
  const page = await get(port, '/6787?isMAC=1&deviceSN=KB%3C01');
  assert.equal(page.status, 200);
  assert.match(page.body, /data-pid="6787"/);
  assert.match(page.body, /<b>deviceSN<\/b>: KB&lt;01/);
  assert.match(page.body, /window\.UwptoHtml/);
  assert.equal((await get(port, '/nothing')).status, 404);
  // The web view tests' pages; only those named, nothing of the object's prototype.
  for (const name of ['leave', 'frame', 'top-links', 'popups']) {
    const testPage = await get(port, `/test/${name}`);
    assert.equal(testPage.status, 200, name);
    assert.match(testPage.body, /role=alertPage/, name);
  }
  for (const name of ['constructor', 'toString', 'nothing']) assert.equal((await get(port, `/test/${name}`)).status, 404, name);
});

test('records alerts and passes them to the alert page and test roles', async (t) => {
  const home = makeHome(t);
  const server = await startServer(t, home.env, ['--port', '0']);
  const page = await connect(server.port, 'alertPage');
  const xml = '<root><event key="hotkey" sn="KB01"/></root>';
  const r = await get(server.port, '/alert?msg=' + encodeURIComponent(xml));
  assert.equal(r.status, 200);
  const pushed = JSON.parse(await page.next());
  assert.equal(pushed.cmd, 'alert');
  assert.equal(pushed.msg, xml);
  const list = JSON.parse((await get(server.port, '/alerts')).body);
  assert.deepEqual(list.map((a) => a.msg), [xml]);
  await until(() => server.output().split('\n').includes('alert: ' + xml), 'the alert line');
  page.close();
});

test('the hub routes by role: announcements to the others, test messages to the named role', async (t) => {
  const home = makeHome(t);
  const server = await startServer(t, home.env, ['--port', '0']);
  const tray = await connect(server.port, 'trayIcon');
  const alertPage = await connect(server.port, 'alertPage');
  const deviceService = await connect(server.port, 'deviceService');
  const ctl = await connect(server.port, 'test');
  const announcement = JSON.stringify({ cmd: '20102', role: 'trayIcon' });
  tray.send(announcement);
  assert.equal(await alertPage.next(), announcement);
  assert.equal(await deviceService.next(), announcement);
  const battery = { cmd: '10200', sn: 'MS02', battery: 80, charging: false };
  ctl.send(JSON.stringify({ id: 1, cmd: 'send', role: 'trayIcon', data: battery }));
  assert.deepEqual(JSON.parse(await tray.next()), battery);
  ctl.send(JSON.stringify({ id: 2, cmd: 'send', role: 'trayIcon', data: { cmd: '10202' } }));
  assert.deepEqual(JSON.parse(await tray.next(2)), { cmd: '10202' });
  // The announcement never came back to its sender.
  assert.equal(tray.messages.length, 2);
  // An unknown role is closed with a policy error.
  const stranger = new WebSocket(`ws://127.0.0.1:${server.port}/?role=intruder`);
  const [code] = await once(stranger, 'close');
  assert.equal(code, 1008);
  for (const ws of [tray, alertPage, deviceService, ctl]) ws.close();
});

test('requests from foreign origins or hosts are refused', async (t) => {
  const home = makeHome(t);
  const server = await startServer(t, home.env, ['--port', '0']);
  const cases = [
    [{ Origin: 'http://evil.example' }, 403],
    [{ Host: `evil.example:${server.port}` }, 403],
    [{ Origin: `http://localhost:${server.port}` }, 200],
  ];
  for (const [headers, status] of cases) {
    assert.equal((await get(server.port, '/alert?msg=x', headers)).status, status, JSON.stringify(headers));
  }
  const ws = new WebSocket(`ws://127.0.0.1:${server.port}/?role=trayIcon`, { origin: 'http://evil.example' });
  const [err] = await once(ws, 'error');
  assert.match(err.message, /403/);
});

test('drives an SDK library through the add-on', { skip: !process.env.QYX_ADDON || !process.env.FAKE_SDK }, async (t) => {
  const home = makeHome(t);
  const server = await startServer(t, home.env,
    ['--port', '0', '--addon', process.env.QYX_ADDON, '--keyboard-sdk', process.env.FAKE_SDK]);
  const ok = await post(server.port, '/sdk/keyboard', '<root/>');
  assert.equal(ok.status, 200);
  assert.deepEqual(JSON.parse(ok.body), { err: null, status: 0, reply: 'true' });
  const failed = await post(server.port, '/sdk/keyboard', 'fail:1');
  assert.deepEqual(JSON.parse(failed.body), { err: 'Command execution failed.', status: 1, reply: null });
  const started = await post(server.port, '/sdk/keyboard/start', '');
  assert.deepEqual(JSON.parse(started.body), { err: null, status: 0 });
  assert.equal((await post(server.port, '/sdk/mouse', '<root/>')).status, 404);
  const ctl = await connect(server.port, 'test');
  ctl.send(JSON.stringify({ id: 7, cmd: 'sdk', library: 'keyboard', xml: 'echo:hi' }));
  assert.deepEqual(JSON.parse(await ctl.next()), { id: 7, err: null, status: 0, reply: 'hi' });
  ctl.close();
  server.child.kill('SIGTERM');
  const [code] = await once(server.child, 'exit');
  assert.equal(code, 0, server.errors());
});

test('a library error or a malformed test command is answered and the hub lives on',
  { skip: !process.env.QYX_ADDON || !process.env.FAKE_SDK_POST_ONLY }, async (t) => {
    const home = makeHome(t);
    const server = await startServer(t, home.env,
      ['--port', '0', '--addon', process.env.QYX_ADDON, '--keyboard-sdk', process.env.FAKE_SDK_POST_ONLY]);
    const start = await post(server.port, '/sdk/keyboard/start', '');
    assert.deepEqual([start.status, JSON.parse(start.body)], [500, { error: 'Start Service Failed' }]);
    const ctl = await connect(server.port, 'test');
    ctl.send('null');
    assert.deepEqual(JSON.parse(await ctl.next(1)), { error: 'not a JSON object' });
    ctl.send(JSON.stringify({ id: 2, cmd: 'sdk', op: 'startService', library: 'keyboard' }));
    assert.deepEqual(JSON.parse(await ctl.next(2)), { id: 2, error: 'Start Service Failed' });
    ctl.close();
    const ok = await post(server.port, '/sdk/keyboard', '<root/>');
    assert.deepEqual([ok.status, JSON.parse(ok.body)], [200, { err: null, status: 0, reply: 'true' }]);
  });

async function startBus(t) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'ignore'],
  });
  t.after(() => daemon.kill('SIGTERM'));
  const address = await new Promise((resolve) => {
    let text = '';
    daemon.stdout.on('data', (d) => {
      text += d;
      if (text.includes('\n')) resolve(text.split('\n')[0].trim());
    });
  });
  return address;
}

test('device changes heard by the add-on are pushed to the test role',
  { skip: !process.env.QYX_ADDON }, async (t) => {
    const home = makeHome(t);
    const bus = await startBus(t);
    const server = await startServer(t, { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus },
      ['--port', '0', '--addon', process.env.QYX_ADDON]);
    const ctl = await connect(server.port, 'test');
    const message = '{"vidpid":"0B051A83","deviceSN":"KB01","connection_type":"usb"}';
    const r = spawnSync('gdbus', ['emit', '--session', '--object-path', '/com/vesk/qyx/event', '--signal',
      'com.vesk.qyx.Event.Post', "'com.vesk.qyx.event.device.connected'", `{'message': <'${message}'>}`],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: bus }, encoding: 'utf8' });
    assert.equal(r.status, 0, r.stderr);
    assert.deepEqual(JSON.parse(await ctl.next()), {
      cmd: 'device', kind: 'usb', device: { connection_type: 'usb', deviceSN: 'KB01', vidpid: '0B051A83' },
    });
    ctl.close();
    server.child.kill('SIGTERM');
    const [code] = await once(server.child, 'exit');
    assert.equal(code, 0, server.errors());
  });

test('the test role drives the device pages, and their reports reach only the test role', async (t) => {
  const home = makeHome(t);
  const server = await startServer(t, home.env, ['--port', '0']);
  const tray = await connect(server.port, 'trayIcon');
  const page = await connect(server.port, 'alertPage');
  const ctl = await connect(server.port, 'test');
  const body = '{"Mode":"13","FileType":5}';
  ctl.send(JSON.stringify({ id: 7, cmd: 'page', action: 'post', body }));
  assert.deepEqual(JSON.parse(await page.next()), { cmd: 'page', action: 'post', body });
  assert.deepEqual(JSON.parse(await ctl.next()), { id: 7, ok: true, pages: 1 });
  const answer = { pid: '6787', framed: false, cmd: 'UwptoHtml', reply: '{"ID":"9"}' };
  page.send(JSON.stringify(answer));
  assert.deepEqual(JSON.parse(await ctl.next(2)), answer);
  // An announcement still reaches everyone else; the report before it reached the tray not.
  page.send(JSON.stringify({ cmd: '20102' }));
  assert.deepEqual(JSON.parse(await tray.next()), { cmd: '20102' });
  assert.equal(tray.messages.length, 1);

  const served = await get(server.port, '/6787?isMAC=14&deviceSN=S1');
  assert.match(served.body, /messageHandlers\.fdmacapp/);
  assert.match(served.body, /cmd: 'UwptoHtml'/);
  for (const ws of [tray, page, ctl]) ws.close();
});

// A device service on the loopback: its device list and every /event/start it was sent.
async function fakeService(t, devices) {
  const started = [];
  const service = http.createServer((req, res) => {
    let body = '';
    req.on('data', (d) => (body += d));
    req.on('end', () => {
      if (req.method === 'GET' && req.url === '/device/list') return res.end(JSON.stringify(devices));
      if (req.method === 'POST' && req.url === '/event/start') {
        started.push(JSON.parse(body));
        return res.end('null');
      }
      res.writeHead(404);
      res.end();
    });
  });
  await new Promise((r) => service.listen(0, '127.0.0.1', r));
  t.after(() => service.close());
  return { port: service.address().port, started };
}

function powerEvent(type, pid, sn, power, charging) {
  return `<root><device_type key="${type}"><device key="${pid}"><sn>${sn}</sn><cmd>003</cmd>` +
    `<event_index>0</event_index><power>${power}</power><charging>${charging}</charging></device></device_type></root>`;
}

test('reports each listed device\'s battery to the tray application, on connect and on change', async (t) => {
  const home = makeHome(t);
  const service = await fakeService(t, [{ pid: 6802, sn: 'MS01' }, { pid: 6977, sn: 'BK01' }]);
  fs.mkdirSync(home.vesk, { recursive: true });
  fs.writeFileSync(path.join(home.vesk, 'config.json'), JSON.stringify({ port: String(service.port) }));
  // The period comes from the environment as well as from --power-every: a copy started without
  // arguments reports too.
  const server = await startServer(t, { ...home.env, VESK_POWER_EVERY_MS: '150' }, ['--port', '0']);
  await until(() => service.started.length >= 2, 'a power ticker per device');
  for (const [i, [pid, sn]] of [['6802', 'MS01'], ['6977', 'BK01']].entries()) {
    assert.deepEqual(service.started[i], {
      product_id: pid, serial_number: sn, events: [{ event_name: 'power_event', interval: 150, event_index: 0 }],
    });
  }
  const tray = await connect(server.port, 'trayIcon');
  const report = (xml) => get(server.port, '/alert?msg=' + encodeURIComponent(xml));
  await report(powerEvent(1, 6802, 'MS01', 18, 0));
  assert.deepEqual(JSON.parse(await tray.next()),
    { cmd: '10200', modelNumber: '6802', powerStatus: 18, isCharging: false, isDeviceAlive: true });
  // The same state again is not passed on; a change is.
  await report(powerEvent(1, 6802, 'MS01', 18, 0));
  await report(powerEvent(2, 6977, 'BK01', 76, 1));
  assert.deepEqual(JSON.parse(await tray.next(2)),
    { cmd: '10200', modelNumber: '6977', powerStatus: 76, isCharging: true, isDeviceAlive: true });
  await report(powerEvent(1, 6802, 'MS01', 17, 0));
  assert.equal(JSON.parse(await tray.next(3)).powerStatus, 17);
  // Malformed or foreign events change nothing.
  for (const xml of [
    powerEvent(1, 6802, 'MS01', 101, 0),
    powerEvent(1, 6802, 'MS01', -5, 0),
    powerEvent(1, '68020', 'MS01', 50, 0),
    powerEvent(1, '6802"', 'MS01', 50, 0),
    powerEvent(3, 6802, 'MS01', 50, 0),
    powerEvent(1, 6802, 'MS<01', 50, 0),
    powerEvent(1, 6802, 'MS01', 50, 0).replace('<cmd>003</cmd>', '<cmd>004</cmd>'),
    powerEvent(1, 6802, 'MS01', 50, 0) + '<x/>',
    '<root>' + 'a'.repeat(8000),
  ]) {
    assert.equal((await report(xml)).status, 200);
  }
  assert.deepEqual(JSON.parse((await get(server.port, '/powers')).body),
    { 6802: { power: 17, charging: false }, 6977: { power: 76, charging: true } });
  // A tray application that joins later hears every known state at once.
  const late = await connect(server.port, 'trayIcon');
  const first = [JSON.parse(await late.next()), JSON.parse(await late.next(2))];
  assert.deepEqual(first.map((f) => [f.modelNumber, f.powerStatus]).sort(), [['6802', 17], ['6977', 76]]);
  assert.equal(tray.messages.length, 3);
  // A ticker that stops reporting (the service dropped it) is started again.
  const started = service.started.length;
  await until(() => service.started.length > started, 'a silent ticker started again');
  // The service moves to another port: its devices get tickers there.
  const moved = await fakeService(t, [{ pid: 6802, sn: 'MS01' }]);
  fs.writeFileSync(path.join(home.vesk, 'config.json'), JSON.stringify({ port: moved.port }));
  await until(() => moved.started.length >= 1, 'a power ticker on the new port');
  for (const ws of [tray, late]) ws.close();
});

test('without a power period nothing asks the device service', async (t) => {
  const home = makeHome(t);
  const service = await fakeService(t, [{ pid: 6802, sn: 'MS01' }]);
  fs.mkdirSync(home.vesk, { recursive: true });
  fs.writeFileSync(path.join(home.vesk, 'config.json'), JSON.stringify({ port: String(service.port) }));
  const server = await startServer(t, home.env, ['--port', '0']);
  await new Promise((r) => setTimeout(r, 300));
  assert.deepEqual(service.started, []);
  assert.equal(spawnSync(process.execPath, [SERVER, '--power-every', '10'], { env: home.env }).status, 1);
  server.child.kill('SIGTERM');
});
