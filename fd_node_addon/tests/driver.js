// Child process that holds the add-on and runs commands sent as JSON lines on standard input.
// Results and callback calls come back as lines "@@<json>" on standard output, between the
// add-on's own trace lines.
'use strict';
const readline = require('node:readline');

const addon = require(process.env.QYX_ADDON);
const unregisterOf = new Map();

function out(obj) {
  process.stdout.write('@@' + JSON.stringify(obj) + '\n');
}

function describe(value) {
  return { value, type: typeof value, keys: value && typeof value === 'object' ? Object.keys(value) : null };
}

const ops = {
  call(cmd) {
    return addon[cmd.fn](...(cmd.args || []));
  },
  watch(cmd) {
    const handle = addon.register(cmd.opts, (value) => out({ event: 'config', tag: cmd.tag, ...describe(value) }));
    unregisterOf.set(handle, 'unregister');
    return handle;
  },
  listen(cmd) {
    const handle = addon[cmd.fn](function (value) {
      out({ event: 'notify', tag: cmd.tag, thisIsUndefined: this === undefined, ...describe(value) });
    });
    unregisterOf.set(handle, cmd.fn.replace(/^register/, 'unregister'));
    return handle;
  },
  forget(cmd) {
    unregisterOf.delete(cmd.handle);
    return null;
  },
  pid() {
    return process.pid;
  },
};

const rl = readline.createInterface({ input: process.stdin });
rl.on('line', (line) => {
  const cmd = JSON.parse(line);
  try {
    out({ id: cmd.id, result: ops[cmd.op](cmd) });
  } catch (e) {
    out({ id: cmd.id, error: e.message, name: e.name });
  }
});
rl.on('close', () => {
  // Registrations keep the event loop alive; drop them so the process can end.
  for (const [handle, fn] of unregisterOf) addon[fn](handle);
  unregisterOf.clear();
});
out({ ready: true, pid: process.pid });
