// Shared pieces of the add-on's tests: a private home per test, a private D-Bus bus, and child
// Node processes that hold the add-on.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { once } from 'node:events';
import { fileURLToPath } from 'node:url';

export const ADDON = process.env.QYX_ADDON;
export const HERE = path.dirname(fileURLToPath(import.meta.url));
export const DRIVER = path.join(HERE, 'driver.js');

// Environment passed on to children: the sanitizer settings and the basics, nothing of the
// caller's session bus.
function baseEnv() {
  const keep = ['PATH', 'LD_PRELOAD', 'ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS', 'QYX_ADDON'];
  const env = {};
  for (const k of keep) if (process.env[k] !== undefined) env[k] = process.env[k];
  return env;
}

// A fresh HOME / XDG_DATA_HOME / TMPDIR, removed after the test.
export function makeHome(t) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'fd-addon-'));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const tmp = path.join(dir, 'tmp');
  fs.mkdirSync(tmp);
  const data = path.join(dir, 'data');
  const vesk = path.join(data, 'VESK');
  return {
    dir,
    vesk,
    configPath: path.join(vesk, 'config.json'),
    env: { ...baseEnv(), HOME: dir, XDG_DATA_HOME: data, TMPDIR: tmp, LANG: 'C' },
    readConfig() {
      return JSON.parse(fs.readFileSync(this.configPath, 'utf8'));
    },
    writeConfig(obj) {
      fs.mkdirSync(vesk, { recursive: true });
      const tmpFile = this.configPath + '.test-tmp';
      fs.writeFileSync(tmpFile, JSON.stringify(obj, null, 2));
      fs.renameSync(tmpFile, this.configPath);
    },
  };
}

// A private session bus for one test.
export async function startBus(t) {
  const daemon = spawn('dbus-daemon', ['--session', '--nofork', '--nopidfile', '--print-address=1'], {
    stdio: ['ignore', 'pipe', 'inherit'],
  });
  t.after(() => daemon.kill('SIGTERM'));
  let text = '';
  for await (const chunk of daemon.stdout) {
    text += chunk;
    if (text.includes('\n')) break;
  }
  return text.split('\n')[0].trim();
}

// Posts one notification on the bus as the platform's signal, user info {message: <text>} or none.
export function emit(address, name, message) {
  const dict = message === undefined ? '@a{sv} {}' : `{'message': <${gvariantString(message)}>}`;
  const r = spawnSync(
    'gdbus',
    ['emit', '--session', '--object-path', '/com/vesk/qyx/event', '--signal', 'com.vesk.qyx.Event.Post', `'${name}'`, dict],
    { env: { ...process.env, DBUS_SESSION_BUS_ADDRESS: address }, encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error('gdbus emit failed: ' + r.stderr);
}

function gvariantString(text) {
  return "'" + text.replace(/\\/g, '\\\\').replace(/'/g, "\\'") + "'";
}

// Runs a Node script to its end and gives its exit status and output.
export async function runNode(args, env, { timeoutMs = 20000 } = {}) {
  const child = spawn(process.execPath, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => (stdout += d));
  child.stderr.on('data', (d) => (stderr += d));
  const timer = setTimeout(() => child.kill('SIGKILL'), timeoutMs);
  // 'close' comes after the output pipes are drained; 'exit' may come before the last output.
  const [code, signal] = await once(child, 'close');
  clearTimeout(timer);
  return { code, signal, stdout, stderr };
}

// A child process running driver.js: send commands, await their results and callback events.
export class Driver {
  constructor(t, env) {
    this.child = spawn(process.execPath, [DRIVER], { env, stdio: ['pipe', 'pipe', 'pipe'] });
    this.stdout = '';
    this.stderr = '';
    this.messages = [];
    this.waiters = [];
    this.nextId = 1;
    this.exited = once(this.child, 'close'); // after the output pipes are drained
    let pending = '';
    this.child.stdout.on('data', (d) => {
      this.stdout += d;
      pending += d;
      let nl;
      while ((nl = pending.indexOf('\n')) >= 0) {
        const line = pending.slice(0, nl);
        pending = pending.slice(nl + 1);
        if (line.startsWith('@@')) this.messages.push(JSON.parse(line.slice(2)));
        this.wake();
      }
    });
    this.child.stderr.on('data', (d) => {
      this.stderr += d;
      this.wake();
    });
    t.after(() => {
      if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGKILL');
    });
  }

  wake() {
    for (const w of [...this.waiters]) {
      const found = w.pred();
      if (found) {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        clearTimeout(w.timer);
        w.resolve(found);
      }
    }
  }

  // Resolves with pred's first truthy answer, checked after every line of output and every
  // piece of standard error.
  waitFor(pred, what, timeoutMs = 10000) {
    const found = pred();
    if (found) return Promise.resolve(found);
    return new Promise((resolve, reject) => {
      const w = { pred, resolve };
      w.timer = setTimeout(() => {
        this.waiters.splice(this.waiters.indexOf(w), 1);
        reject(new Error(`timed out waiting for ${what}\nstdout:\n${this.stdout}\nstderr:\n${this.stderr}`));
      }, timeoutMs);
      this.waiters.push(w);
    });
  }

  ready() {
    return this.waitFor(() => this.messages.find((m) => m.ready), 'ready');
  }

  async send(cmd) {
    const id = this.nextId++;
    this.child.stdin.write(JSON.stringify({ ...cmd, id }) + '\n');
    const reply = await this.waitFor(() => this.messages.find((m) => m.id === id), `reply to ${JSON.stringify(cmd)}`);
    if (reply.error !== undefined) {
      const e = new Error(reply.error);
      e.name = reply.name;
      throw e;
    }
    return reply.result;
  }

  call(fn, ...args) {
    return this.send({ op: 'call', fn, args });
  }

  events(tag) {
    return this.messages.filter((m) => m.event && (tag === undefined || m.tag === tag));
  }

  waitEvents(tag, count, timeoutMs) {
    return this.waitFor(() => {
      const e = this.events(tag);
      return e.length >= count ? e : null;
    }, `${count} events tagged ${tag}`, timeoutMs);
  }

  waitStdout(text, timeoutMs) {
    return this.waitFor(() => this.stdout.includes(text), `stdout ${JSON.stringify(text)}`, timeoutMs);
  }

  // Closes standard input: the driver drops its registrations and Node ends by itself.
  async finish(timeoutMs = 10000) {
    this.child.stdin.end();
    const timer = setTimeout(() => this.child.kill('SIGKILL'), timeoutMs);
    const [code, signal] = await this.exited;
    clearTimeout(timer);
    return { code, signal };
  }
}

// Output lines of a process without the driver's own "@@" lines.
export function traceLines(stdout) {
  return stdout.split('\n').filter((l) => l.length > 0 && !l.startsWith('@@'));
}
