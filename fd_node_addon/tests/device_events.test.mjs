import test from 'node:test';
import assert from 'node:assert/strict';
import { Driver, emit, makeHome, startBus, traceLines } from './helpers.mjs';

const CONNECTED = 'com.vesk.qyx.event.device.connected';
const DISCONNECTED = 'com.vesk.qyx.event.device.disconnected';
const WAKEUP = 'com.vesk.qyx.event.device.wakeup';

async function setup(t) {
  const home = makeHome(t);
  const bus = await startBus(t);
  const d = new Driver(t, { ...home.env, DBUS_SESSION_BUS_ADDRESS: bus });
  await d.ready();
  return { bus, d };
}

const listen = (d, fn, tag) => d.send({ op: 'listen', fn, tag });

// A last message per family: each callback's own queue is in order, so once it arrives
// everything posted before it for that callback has been delivered.
function closeOut(bus) {
  emit(bus, CONNECTED, JSON.stringify({ vidpid: 'END', connection_type: 'usb' }));
  emit(bus, CONNECTED, JSON.stringify({ vidpid: 'END', connection_type: 'bluetooth' }));
}
const untilEnd = (d, tag) => d.waitFor(() => {
  const e = d.events(tag);
  return e.length && e[e.length - 1].value.vidpid === 'END' ? e.slice(0, -1) : null;
}, `END for ${tag}`);

test('device messages reach the family of their connection type, with the exact objects', async (t) => {
  const { bus, d } = await setup(t);
  await listen(d, 'registerBtChangedEvent', 'bt');
  await listen(d, 'registerUsbChangedEvent', 'usb');
  await listen(d, 'registerUsbChangedEvent', 'usb2');
  const messages = [
    ['{"vidpid":"0B051A83","deviceSN":"K1","connection_type":"usb"}', 'usb'],
    ['{"vidpid":"0B05199C","dongleSN":"D1","deviceSN":"M1","type":"mouse","connection_type":"bluetooth"}', 'bt'],
    ['{"vidpid":"1","connection_type":"vorn"}', 'usb'],
    ['{"vidpid":"2","connection_type":"wireless"}', 'usb'],
    ['{"vidpid":"3","connection_type":"Bluetooth"}', 'usb'],
    ['{"vidpid":"4"}', 'usb'],
    ['{"vidpid":"5","n":7,"b":true,"nul":null,"arr":[1],"obj":{"a":1},"connection_type":"usb"}', 'usb'],
  ];
  for (const [m] of messages) emit(bus, CONNECTED, m);
  emit(bus, DISCONNECTED, messages[0][0]);
  // Not JSON objects, or no text message: nothing is delivered.
  emit(bus, CONNECTED, 'not json');
  emit(bus, CONNECTED, '[1,2]');
  emit(bus, CONNECTED);
  closeOut(bus);
  const usb = await untilEnd(d, 'usb');
  const usb2 = await untilEnd(d, 'usb2');
  const bt = await untilEnd(d, 'bt');
  assert.deepEqual(usb.map((e) => e.value.vidpid), ['0B051A83', '1', '2', '3', '4', '5', '0B051A83']);
  assert.deepEqual(usb2.map((e) => e.value.vidpid), usb.map((e) => e.value.vidpid));
  assert.deepEqual(bt.map((e) => e.value.vidpid), ['0B05199C']);
  // Properties in ascending name order, strings as strings; connected and disconnected alike.
  assert.deepEqual(usb[0].keys, ['connection_type', 'deviceSN', 'vidpid']);
  assert.deepEqual(usb[0].value, { connection_type: 'usb', deviceSN: 'K1', vidpid: '0B051A83' });
  assert.deepEqual(usb[6].value, usb[0].value);
  assert.deepEqual(bt[0].keys, ['connection_type', 'deviceSN', 'dongleSN', 'type', 'vidpid']);
  assert.deepEqual(usb[5].value, { b: true, connection_type: 'usb', n: 7, vidpid: '5' });
  assert.deepEqual(usb[5].keys, ['b', 'connection_type', 'n', 'vidpid']);
  assert.ok(usb.every((e) => e.thisIsUndefined));
  await d.finish();
  const lines = traceLines(d.stdout);
  assert.ok(lines.includes('device connected'));
  assert.ok(lines.includes('device disconnected'));
  assert.ok(lines.includes('message: ' + messages[0][0]));
});

test('wake-up calls both wake families with "1"; handles are shared between them only', async (t) => {
  const { bus, d } = await setup(t);
  const sys = await listen(d, 'registerSystemEvent', 'sys');
  const resume = await listen(d, 'registerSystemResumeEvent', 'resume');
  const bt = await listen(d, 'registerBtChangedEvent', 'bt');
  const dropped = await listen(d, 'registerSystemEvent', 'dropped');
  assert.equal(new Set([sys, resume, bt, dropped]).size, 4);
  // A wake handle is taken by the other wake pair; a Bluetooth handle is not taken by the USB pair.
  assert.equal(await d.call('unregisterSystemEvent', dropped), true);
  assert.equal(await d.call('unregisterSystemResumeEvent', dropped), true);
  assert.equal(await d.call('unregisterUsbChangedEvent', bt), true);
  assert.equal(await d.call('unregisterUsbChangedEvent', 0), true);
  await d.send({ op: 'forget', handle: dropped });
  emit(bus, WAKEUP);
  emit(bus, WAKEUP);
  const s = await d.waitEvents('sys', 2);
  const r = await d.waitEvents('resume', 2);
  assert.deepEqual(s.map((e) => e.value), ['1', '1']);
  assert.deepEqual(r.map((e) => [e.value, e.type]), [['1', 'string'], ['1', 'string']]);
  // The Bluetooth registration survived the wrong unregister call.
  emit(bus, CONNECTED, '{"vidpid":"B","connection_type":"bluetooth"}');
  assert.equal((await d.waitEvents('bt', 1))[0].value.vidpid, 'B');
  assert.equal(d.events('dropped').length, 0);
  await d.finish();
  assert.ok(traceLines(d.stdout).includes('device wakeup'));
});

test('two registrations are each called; a number in place of a function throws', async (t) => {
  const { bus, d } = await setup(t);
  await listen(d, 'registerUsbChangedEvent', 'twice');
  await listen(d, 'registerUsbChangedEvent', 'twice');
  await assert.rejects(d.call('registerUsbChangedEvent', 5), Error);
  emit(bus, CONNECTED, '{"vidpid":"T","connection_type":"usb"}');
  const e = await d.waitEvents('twice', 2);
  assert.deepEqual(e.map((x) => x.value.vidpid), ['T', 'T']);
  const { code } = await d.finish();
  assert.equal(code, 0);
});

test('a stale handle never removes a newer registration', async (t) => {
  const { bus, d } = await setup(t);
  const first = await listen(d, 'registerUsbChangedEvent', 'first');
  assert.equal(await d.call('unregisterUsbChangedEvent', first), true);
  await d.send({ op: 'forget', handle: first });
  const second = await listen(d, 'registerUsbChangedEvent', 'second');
  assert.notEqual(second, first);
  assert.equal(await d.call('unregisterUsbChangedEvent', first), true);
  emit(bus, CONNECTED, '{"vidpid":"S","connection_type":"usb"}');
  assert.equal((await d.waitEvents('second', 1))[0].value.vidpid, 'S');
  assert.equal(d.events('first').length, 0);
  await d.finish();
});
