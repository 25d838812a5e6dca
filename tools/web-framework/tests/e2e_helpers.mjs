// What the end-to-end tests share: a private home, the simulator, the device service and the
// framework started as child programs (each in a process group of its own, ended with the test),
// and small clients for the simulator's control socket and for JSON over HTTP.
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const SERVER = path.join(path.dirname(fileURLToPath(import.meta.url)), '..', 'server.js');

// Starts a program whose standard output and error collect in child.out.
export function spawnLogged(t, file, args, env) {
  const child = spawn(file, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  child.out = '';
  child.stdout.on('data', (d) => (child.out += d));
  child.stderr.on('data', (d) => (child.out += d));
  t.after(() => {
    try {
      process.kill(-child.pid, 'SIGKILL');
    } catch {
      // already gone
    }
  });
  return child;
}

// Polls pred until it gives a truthy value, which it returns.
export async function until(pred, what, timeoutMs = 15000) {
  const started = Date.now();
  for (;;) {
    const v = await pred();
    if (v) return v;
    if (Date.now() - started > timeoutMs) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 25));
  }
}

// One JSON line to the simulator's control socket, one answer back.
export function control(socket, cmd) {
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

// The parsed JSON body of GET p, or null.
export function getJson(port, p) {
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

// A fresh folder (removed after the test) as HOME, its environment for the children, and the
// simulator's socket path in it.
export function privateHome(t, prefix) {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), prefix));
  t.after(() => fs.rmSync(dir, { recursive: true, force: true }));
  const env = { PATH: process.env.PATH, HOME: dir, XDG_DATA_HOME: path.join(dir, 'data'), TMPDIR: dir };
  for (const k of ['LD_PRELOAD', 'ASAN_OPTIONS', 'LSAN_OPTIONS', 'UBSAN_OPTIONS']) {
    if (process.env[k] !== undefined) env[k] = process.env[k];
  }
  return { dir, env, socket: path.join(dir, 'devsim.sock'), configPath: path.join(dir, 'data', 'VESK', 'config.json') };
}

// Starts the simulator on home.socket and waits for the socket.
export async function startDevsim(t, devsim, home) {
  const child = spawnLogged(t, devsim, ['--control', home.socket], home.env);
  await until(() => fs.existsSync(home.socket), 'the simulator socket');
  return child;
}

// Starts the device service against the simulator and waits until it lists `serial`; its port.
export async function startService(t, qyxService, home, serial, what) {
  const service = spawnLogged(t, qyxService, [], { ...home.env, VESK_DEVICE_SIMULATOR: home.socket });
  const port = await until(async () => {
    if (!fs.existsSync(home.configPath)) return null;
    let port;
    try {
      port = JSON.parse(fs.readFileSync(home.configPath, 'utf8')).port;
    } catch {
      return null;
    }
    const list = await getJson(port, '/device/list');
    return Array.isArray(list) && list.some((d) => d.sn === serial) ? port : null;
  }, what + ' in the device list\n' + service.out);
  return { service, port };
}

// Starts the framework on a free port with `args` and waits until it listens; its port.
export async function startFramework(t, args, env) {
  const framework = spawnLogged(t, process.execPath, [SERVER, '--port', '0', ...args], env);
  const port = await until(() => Number(/listening on 127\.0\.0\.1:(\d+)/.exec(framework.out)?.[1]), 'the framework');
  return { framework, port };
}
