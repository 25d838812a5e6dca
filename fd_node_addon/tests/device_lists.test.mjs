import test from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import net from 'node:net';
import path from 'node:path';
import { Driver, HERE, makeHome, traceLines } from './helpers.mjs';

// Runs the fake device service in its own process and gives its port.
async function fakeService(t, body, status = 200) {
  const child = spawn(process.execPath, [path.join(HERE, 'fake_service.js')], {
    env: { PATH: process.env.PATH, FAKE_LIST_BODY: body, FAKE_LIST_STATUS: String(status) },
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  t.after(() => child.kill('SIGKILL'));
  let text = '';
  for await (const chunk of child.stdout) {
    text += chunk;
    const m = /PORT (\d+)/.exec(text);
    if (m) return Number(m[1]);
  }
  throw new Error('fake service did not start');
}

// A port nobody listens on: bound and closed again.
async function closedPort() {
  const server = net.createServer();
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  await new Promise((r) => server.close(r));
  return port;
}

async function lists(t, port) {
  const home = makeHome(t);
  home.writeConfig({ port });
  const d = new Driver(t, home.env);
  await d.ready();
  // The two calls alone: starting Node and loading the add-on take their own time on a busy machine.
  const started = Date.now();
  const usb = await d.call('getConnectUsbDeviceList');
  const bt = await d.call('getConnectBtDeviceList');
  const took = Date.now() - started;
  await d.finish();
  return { usb, bt, d, took };
}

const SERVICE_LIST = [
  { pid: 6787, vid: 2821, name: 'Keyboard', sn: 'KB01', dongle_sn: '', connection_type: 'usb', device_type: 'keyboard', with_booster: false },
  { pid: 0x1a83, vid: 0x0b05, name: 'Mouse', sn: 'MS02', dongle_sn: 'DG09', connection_type: 'vorn', device_type: 'mouse', with_booster: true },
  { pid: 0x199c, vid: 0x0b05, name: 'BT Mouse', sn: 'BT03', dongle_sn: '', connection_type: 'Bluetooth', device_type: 'mouse' },
  { pid: 1, vid: 2, name: 'No serial', sn: '', dongle_sn: '', connection_type: 'wireless', device_type: 'mouse' },
  { PID: 3, Vid: 4, SN: 'UPPER', Connection_Type: 'bluetooth' },
];

test('devices are split by connection type into objects of the exact form', async (t) => {
  const port = await fakeService(t, JSON.stringify(SERVICE_LIST));
  const { usb, bt, d } = await lists(t, port);
  assert.deepEqual(usb, [
    { vidpid: '0B051A83', deviceSN: 'KB01' },
    { vidpid: '0B051A83', deviceSN: 'MS02', dongleSN: 'DG09' },
    { vidpid: '00020001', deviceSN: '' },
  ]);
  assert.deepEqual(usb.map((o) => Object.keys(o)), [['vidpid', 'deviceSN'], ['vidpid', 'deviceSN', 'dongleSN'], ['vidpid', 'deviceSN']]);
  assert.deepEqual(bt, [{ vidpid: '0B05199C' }, { vidpid: '00040003' }]);
  const lines = traceLines(d.stdout);
  assert.ok(lines.includes('NapiWarpGetConnectUsbDeviceList'));
  assert.ok(lines.includes('usb device response_string: [{"vidpid":"0B051A83","deviceSN":"KB01"},' +
    '{"vidpid":"0B051A83","dongleSN":"DG09","deviceSN":"MS02"},{"vidpid":"00020001","deviceSN":""}]'));
  assert.ok(lines.includes('bt device string: [{"vidpid":"0B05199C","deviceSN":"BT03"},{"vidpid":"00040003","deviceSN":"UPPER"}]'));
  // The archive's lines: one JSON object a line with level, time (RFC 3339) and message, in that order.
  const logged = d.stderr.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l));
  for (const entry of logged) {
    assert.deepEqual(Object.keys(entry), ['level', 'time', 'message']);
    assert.match(entry.time, /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(Z|[+-]\d\d:\d\d)$/);
  }
  const messages = logged.filter((e) => e.level === 'debug').map((e) => e.message);
  const body = JSON.stringify(SERVICE_LIST);
  const want = [
    'GetUsbDevices Request body: ' + body,
    'GetUsbDevices Marshal body: ' + lines.find((l) => l.startsWith('usb device response_string: ')).slice('usb device response_string: '.length),
    'GetBluetoothDevices Request body: ' + body,
    'GetBluetoothDevices Marshal body: ' + lines.find((l) => l.startsWith('bt device string: ')).slice('bt device string: '.length),
  ];
  assert.deepEqual(messages.filter((m) => m.startsWith('GetUsbDevices') || m.startsWith('GetBluetoothDevices')), want);
});

test('every failure on the way gives empty lists', async (t) => {
  const cases = [
    ['service not running', async () => closedPort()],
    ['body is not a list', async () => fakeService(t, '{"error":"x"}', 500)],
    ['body is not JSON', async () => fakeService(t, 'garbage')],
    ['pid out of range', async () => fakeService(t, '[{"pid":70000,"vid":1,"sn":"x","connection_type":"usb"}]')],
    ['serial of the wrong type', async () => fakeService(t, '[{"pid":1,"vid":1,"sn":5,"connection_type":"usb"}]')],
    ['null body', async () => fakeService(t, 'null')],
  ];
  for (const [name, port] of cases) {
    const { usb, bt, d, took } = await lists(t, await port());
    assert.deepEqual([usb, bt], [[], []], name);
    assert.ok(traceLines(d.stdout).includes('usb device response_string: []'), name);
    // Each failure is told by its own line of the archive; a null body is no failure.
    const messages = d.stderr.split('\n').filter((l) => l.length > 0).map((l) => JSON.parse(l).message);
    const told = name === 'service not running' ? ' Request error: ' : name === 'null body' ? ' Marshal body: []' : ': ';
    for (const list of ['GetUsbDevices', 'GetBluetoothDevices']) {
      assert.ok(messages.some((m) => m.startsWith(list + told)), `${name}: ${list}${told} in ${messages}`);
    }
    // Generous for a loaded machine; waiting out the 5 s request time-out of either list takes longer.
    assert.ok(took < 4500, `${name} was slow: ${took} ms`);
  }
});
