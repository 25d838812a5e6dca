#!/usr/bin/env node
// Stand-in for the outside web framework: serves a test page per product id, records device
// alerts, keeps the WebSocket hub with roles, drives the SDK libraries through the add-on, and
// reports the connected devices' batteries to the tray application.
//
//   node server.js [--port N] [--addon fd_node_addon.node]
//                  [--keyboard-sdk libvesk_keyboard_sdk.so] [--mouse-sdk libvesk_mouse_sdk.so]
//                  [--power-every MS]
//
// Without --port the framework port comes from config.json. The add-on, the libraries and the
// power period may come from the environment instead (QYX_ADDON, VESK_KEYBOARD_SDK,
// VESK_MOUSE_SDK, VESK_POWER_EVERY_MS), so that a copy started without arguments (the tray
// application's relaunch) is the same as the first. Everything listens on 127.0.0.1.
'use strict';

const fs = require('node:fs');
const http = require('node:http');
const path = require('node:path');
const { WebSocketServer } = require('ws');

const FRAMEWORK_PORT_KEY = 'hkey_local_machine\\software\\vesk\\ferrodockdevice\\httpport';
const ROLES = new Set(['trayIcon', 'alertPage', 'deviceService', 'test']);
const MAX_BODY = 1 << 20;
const PAGE_REPORTS = new Set(['UwptoHtml', 'pageDone', 'frameReport']);

function commandOf(text) {
  try {
    const msg = JSON.parse(text);
    return msg !== null && typeof msg === 'object' ? msg.cmd : undefined;
  } catch {
    return undefined;
  }
}

function parseArgs(argv) {
  const opts = {
    port: undefined,
    addon: process.env.QYX_ADDON,
    keyboardSdk: process.env.VESK_KEYBOARD_SDK,
    mouseSdk: process.env.VESK_MOUSE_SDK,
    powerEvery: process.env.VESK_POWER_EVERY_MS,
  };
  for (let i = 0; i < argv.length; i++) {
    const next = () => {
      if (i + 1 >= argv.length) throw new Error(`${argv[i]} needs a value`);
      return argv[++i];
    };
    switch (argv[i]) {
      case '--port': opts.port = next(); break;
      case '--addon': opts.addon = next(); break;
      case '--keyboard-sdk': opts.keyboardSdk = next(); break;
      case '--mouse-sdk': opts.mouseSdk = next(); break;
      case '--power-every': opts.powerEvery = next(); break;
      default: throw new Error(`unknown argument ${argv[i]}`);
    }
  }
  if (opts.powerEvery !== undefined && opts.powerEvery !== '') {
    const ms = /^\d{1,7}$/.test(String(opts.powerEvery)) ? Number(opts.powerEvery) : NaN;
    if (!(ms >= 100)) throw new Error(`invalid power period ${opts.powerEvery} (whole milliseconds, at least 100)`);
    opts.powerEvery = ms;
  } else {
    opts.powerEvery = 0;
  }
  return opts;
}

// $XDG_DATA_HOME/VESK/config.json, the same rule the other programs use.
function configPath() {
  let data = process.env.XDG_DATA_HOME;
  if (!data || !path.isAbsolute(data)) {
    const home = process.env.HOME;
    if (!home || !path.isAbsolute(home)) throw new Error('HOME is not set to an absolute path');
    data = path.join(home, '.local', 'share');
  }
  return path.join(data, 'VESK', 'config.json');
}

// A port is used only when it is a whole number 1..65535 (0 only when asked for on the command
// line), by the rule every program of the suite reads a port with: a JSON number with no fraction,
// or text of one to five ASCII digits and nothing else (no spaces, no sign).
function parsePort(value, allowZero) {
  let n;
  if (typeof value === 'number') {
    n = value;
  } else if (typeof value === 'string' && /^[0-9]{1,5}$/.test(value)) {
    n = Number(value);
  } else {
    return null;
  }
  return Number.isInteger(n) && n <= 65535 && (n > 0 || (allowZero && n === 0)) ? n : null;
}

function readConfig() {
  const file = configPath();
  return fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
}

// The power event of a device's power ticker, as the device service and the SDK libraries alert
// it: <root><device_type key="T"><device key="PID"><sn>SN</sn><cmd>003</cmd>
// <event_index>N</event_index><power>P</power><charging>C</charging></device></device_type></root>.
// Anything else (another event, a malformed one) gives null.
const POWER_EVENT = new RegExp(
  '^<root><device_type key="[12]"><device key="(\\d{1,5})"><sn>([^<]{0,64})</sn><cmd>003</cmd>' +
    '<event_index>-?\\d{1,19}</event_index><power>(\\d{1,3})</power><charging>(\\d{1,3})</charging>' +
    '</device></device_type></root>$');

function parsePowerEvent(text) {
  const m = POWER_EVENT.exec(text);
  if (!m) return null;
  const pid = Number(m[1]);
  const power = Number(m[3]);
  if (pid > 65535 || power > 100) return null;
  return { pid: String(pid), sn: m[2], power, charging: Number(m[4]) !== 0 };
}

// The hub message that gives the tray application one device's battery state.
function powerFrame(pid, state) {
  return { cmd: '10200', modelNumber: pid, powerStatus: state.power, isCharging: state.charging, isDeviceAlive: true };
}

function frameworkPort(opts) {
  if (opts.port !== undefined) {
    const port = parsePort(opts.port, true);
    if (port === null) throw new Error(`invalid --port ${opts.port}`);
    return port;
  }
  const file = configPath();
  // Before any program has created config.json the framework port is the default.
  const config = fs.existsSync(file) ? JSON.parse(fs.readFileSync(file, 'utf8')) : {};
  const port = parsePort(config[FRAMEWORK_PORT_KEY] ?? '1042', false);
  if (port === null) throw new Error(`invalid framework port in ${file}`);
  return port;
}

// Only pages of this machine may drive the devices: the Host must name the loopback address.
function isLoopbackHost(host, port) {
  return host === `127.0.0.1:${port}` || host === `localhost:${port}`;
}

function isLoopbackOrigin(origin) {
  if (origin === undefined) return true;
  try {
    const u = new URL(origin);
    return u.protocol === 'http:' && (u.hostname === '127.0.0.1' || u.hostname === 'localhost');
  } catch {
    return false;
  }
}

function escapeHtml(text) {
  return text.replace(/[&<>"']/g, (c) => ({ '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;', "'": '&#39;' })[c]);
}

function testPage(pid, query) {
  const items = [...query].map(([k, v]) => `<li><b>${escapeHtml(k)}</b>: ${escapeHtml(v)}</li>`).join('');
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Device ${pid}</title>
<style>body { background: #1e1e1e; color: #eeeeee; font-family: sans-serif; }</style></head>
<body data-pid="${pid}">
<h1>Device ${pid}</h1>
<ul id="query">${items}</ul>
<pre id="log"></pre>
<script>
  const pid = document.body.dataset.pid;
  const framed = window !== window.top;
  const log = (text) => { document.getElementById('log').textContent += text + '\\n'; };
  const hub = new WebSocket('ws://' + location.host + '/?role=alertPage');
  const report = (msg) => {
    const text = JSON.stringify({ pid, framed, href: location.href, ...msg });
    if (hub.readyState === WebSocket.OPEN) hub.send(text);
    else hub.addEventListener('open', () => hub.send(text), { once: true });
  };
  // The host answers file-chooser requests here; the test role hears every answer.
  window.UwptoHtml = (reply) => { log('UwptoHtml: ' + reply); report({ cmd: 'UwptoHtml', reply: String(reply) }); };
  const handler = () => window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.fdmacapp;
  const post = (body) => { const h = handler(); if (h) h.postMessage(body); return Boolean(h); };
  hub.onmessage = (e) => {
    log(e.data);
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (!msg || msg.cmd !== 'page' || framed) return;
    if (msg.action === 'post') {
      report({ cmd: 'pageDone', action: 'post', handler: post(String(msg.body)) });
    } else if (msg.action === 'frame') {
      const frame = document.createElement('iframe');
      frame.src = msg.url;
      document.body.appendChild(frame);
      report({ cmd: 'pageDone', action: 'frame' });
    } else if (msg.action === 'open') {
      report({ cmd: 'pageDone', action: 'open', opened: window.open(msg.url, '_blank') !== null });
    } else if (msg.action === 'openOnClick') {
      document.addEventListener('click', () => window.open(msg.url, '_blank'), { once: true });
      report({ cmd: 'pageDone', action: 'openOnClick' });
    } else if (msg.action === 'navigate') {
      report({ cmd: 'pageDone', action: 'navigate' });
      location.href = msg.url;
    }
  };
  // A framed copy posts the body of its ?post= item and tells what it could reach.
  const framePost = new URLSearchParams(location.search).get('post');
  if (framed && framePost !== null) {
    const transport = typeof qt !== 'undefined' && Boolean(qt.webChannelTransport);
    report({ cmd: 'frameReport', handler: post(framePost), transport });
  }
</script>
</body></html>
`;
}

// Pages for the host's tests, beside the device pages (GET /test/<name>). Each joins the hub as
// alertPage and reports what it did, as {"cmd":"pageDone","action":<name>,...}, to the test role.
const TEST_PAGES = {
  // Sets location.href to ?to= every ?every= ms (at least 10), ?times= times (at most 1000).
  leave: `
    const to = query.get('to') || 'https://example.com/';
    const every = Math.max(10, Number(query.get('every')) || 30);
    const times = Math.min(1000, Math.max(1, Number(query.get('times')) || 100));
    report({ action: 'leave', started: true });
    let tried = 0;
    const timer = setInterval(() => {
      location.href = to + (to.includes('?') ? '&' : '?') + 'try=' + tried;
      if (++tried === times) { clearInterval(timer); report({ action: 'leave', tried }); }
    }, every);`,
  // Frames ?src= at the top left, 600 x 400.
  frame: `
    const frame = document.createElement('iframe');
    frame.src = query.get('src') || 'about:blank';
    frame.style.cssText = 'position:absolute;left:0;top:0;width:600px;height:400px;border:0';
    document.body.appendChild(frame);
    report({ action: 'frame', src: frame.src });`,
  // At the first click follows ?count= (at most 1000) links to ?to= with target=_top.
  'top-links': `
    const to = query.get('to') || 'https://example.com/';
    const count = Math.min(1000, Math.max(1, Number(query.get('count')) || 50));
    document.addEventListener('click', () => {
      for (let i = 0; i < count; i++) {
        const a = document.createElement('a');
        a.href = to + (to.includes('?') ? '&' : '?') + 'link=' + i;
        a.target = '_top';
        document.body.appendChild(a);
        a.click();
      }
      report({ action: 'top-links', followed: count });
    }, { once: true });
    whenShown(() => report({ action: 'top-links', armed: true }));`,
  // Every click calls window.open(?to= + n) ?count= times (at most 1000).
  popups: `
    const to = query.get('to') || 'https://example.com/';
    const count = Math.min(1000, Math.max(1, Number(query.get('count')) || 100));
    let clicks = 0;
    document.addEventListener('click', () => {
      let opened = 0;
      for (let i = 0; i < count; i++) if (window.open(to + (to.includes('?') ? '&' : '?') + 'n=' + i, '_blank')) opened++;
      report({ action: 'popups', clicks: ++clicks, opened });
    });
    whenShown(() => report({ action: 'popups', armed: true }));`,
};

function testScriptPage(name, query) {
  return `<!doctype html>
<html><head><meta charset="utf-8"><title>Test ${escapeHtml(name)}</title>
<style>html, body { margin: 0; width: 100%; height: 100%; background: #1e1e1e; color: #eeeeee; }</style></head>
<body>
<p>Test page ${escapeHtml(name)}</p>
<script>
  const query = new URLSearchParams(location.search);
  const hub = new WebSocket('ws://' + location.host + '/?role=alertPage');
  const report = (msg) => {
    const text = JSON.stringify({ cmd: 'pageDone', page: ${JSON.stringify(name)}, framed: window !== window.top,
                                  href: location.href, ...msg });
    if (hub.readyState === WebSocket.OPEN) hub.send(text);
    else hub.addEventListener('open', () => hub.send(text), { once: true });
  };
  // After the first frame that shows the page, when clicks reach it.
  const whenShown = (then) => addEventListener('load', () => requestAnimationFrame(() => requestAnimationFrame(then)));
  // As the device pages do, the test role can send the main frame elsewhere.
  hub.onmessage = (e) => {
    let msg;
    try { msg = JSON.parse(e.data); } catch { return; }
    if (!msg || msg.cmd !== 'page' || msg.action !== 'navigate' || window !== window.top) return;
    report({ action: 'navigate' });
    location.href = msg.url;
  };
${TEST_PAGES[name]}
</script>
</body></html>
`;
}

class Framework {
  constructor(opts) {
    this.opts = opts;
    this.alerts = [];
    this.clients = new Map(); // ws -> role
    this.closed = []; // { role, code } of every client connection that ended, for tests
    this.addon = null;
    this.libraries = {};
    this.deviceHandles = [];
    this.powers = new Map(); // pid -> { power, charging }: the last battery state reported
    this.watched = new Map(); // "pid sn" -> when its power ticker started or last reported (ms)
    this.powerTimer = null;
    this.powerPort = null; // the service port the tickers were started on
  }

  // Every powerEvery ms: the device service's list (its port from config.json); each device not
  // seen before gets a power ticker of that period (POST /event/start), whose reports come back
  // as alerts (onPowerEvent). Devices that left the list are forgotten.
  watchPower() {
    if (!this.opts.powerEvery) return;
    let lastError = '';
    const round = async () => {
      try {
        await this.refreshPowerTickers();
        lastError = '';
      } catch (e) {
        // No service yet, or it is moving to another port: the next round tries again.
        if (e.message !== lastError) console.log(`power reports: ${e.message}`);
        lastError = e.message;
      }
      if (this.powerTimer !== null) this.powerTimer = setTimeout(round, this.opts.powerEvery);
    };
    this.powerTimer = setTimeout(round, 0);
  }

  async refreshPowerTickers() {
    const port = parsePort(readConfig().port ?? '', false);
    if (port === null) return;
    // config.json may name a port for a moment before the service binds one (another program may
    // answer there): a port counts once two rounds in a row read it, and a new one starts over.
    if (port !== this.powerPort) {
      this.powerPort = port;
      this.watched.clear();
      return;
    }
    const list = JSON.parse(await serviceRequest(port, 'GET', '/device/list'));
    if (!Array.isArray(list)) return;
    const present = new Set();
    for (const device of list) {
      const pid = String(device?.pid ?? '');
      const sn = String(device?.sn ?? device?.serial_number ?? '');
      if (!/^\d{1,5}$/.test(pid)) continue;
      const key = `${pid} ${sn}`;
      present.add(key);
      // A ticker that has not reported for three periods is started again: the service drops a
      // device's ticker when the device goes, also when it comes straight back.
      const seen = this.watched.get(key);
      if (seen !== undefined && Date.now() - seen < 3 * this.opts.powerEvery) continue;
      const body = JSON.stringify({
        product_id: pid,
        serial_number: sn,
        events: [{ event_name: 'power_event', interval: this.opts.powerEvery, event_index: 0 }],
      });
      await serviceRequest(port, 'POST', '/event/start', body);
      this.watched.set(key, Date.now());
      console.log(`power reports: ${pid} ${sn} every ${this.opts.powerEvery} ms`);
    }
    for (const key of this.watched.keys()) {
      if (present.has(key)) continue;
      this.watched.delete(key);
      this.powers.delete(key.split(' ')[0]);
    }
  }

  // A device's battery state from an alert: passed to the tray application when it is new or
  // changed.
  onPowerEvent(event) {
    const key = `${event.pid} ${event.sn}`;
    if (this.watched.has(key)) this.watched.set(key, Date.now());
    const last = this.powers.get(event.pid);
    if (last && last.power === event.power && last.charging === event.charging) return;
    this.powers.set(event.pid, { power: event.power, charging: event.charging });
    this.broadcast(['trayIcon'], powerFrame(event.pid, event));
  }

  loadAddon() {
    if (!this.opts.addon) return;
    this.addon = require(path.resolve(this.opts.addon));
    for (const [kind, file] of [['keyboard', this.opts.keyboardSdk], ['mouse', this.opts.mouseSdk]]) {
      if (file) this.libraries[kind] = new this.addon.Library(path.resolve(file));
    }
    const forward = (kind) => (device) => this.broadcast(['alertPage', 'test'], { cmd: 'device', kind, device });
    this.deviceHandles.push(['unregisterUsbChangedEvent', this.addon.registerUsbChangedEvent(forward('usb'))]);
    this.deviceHandles.push(['unregisterBtChangedEvent', this.addon.registerBtChangedEvent(forward('bluetooth'))]);
  }

  broadcast(roles, message) {
    const text = typeof message === 'string' ? message : JSON.stringify(message);
    for (const [ws, role] of this.clients) {
      if (roles.includes(role) && ws.readyState === ws.OPEN) ws.send(text);
    }
  }

  // Runs one call on an SDK library; the callback comes before the method returns.
  sdk(kind, op, arg) {
    const lib = this.libraries[kind];
    if (!lib) return { error: `no ${kind} library loaded` };
    let answer = null;
    try {
      if (op === 'startService') {
        lib.startService(0, (err, status) => (answer = { err, status }));
      } else {
        lib.Post_EntrypointReturn(String(arg), (err, status, reply) => (answer = { err, status, reply }));
      }
    } catch (e) {
      // The add-on raises a TypeError for a library without the export; the hub must live on.
      return { error: e.message, thrown: true };
    }
    return answer ?? { error: 'no callback' };
  }

  handleTestCommand(ws, msg) {
    const reply = (body) => ws.send(JSON.stringify({ id: msg.id, ...body }));
    switch (msg.cmd) {
      case 'send':
        this.broadcast([msg.role], msg.data);
        return reply({ ok: true });
      case 'page': {
        // Makes the device pages act: post a body to the host's handler, add a frame, open a
        // window (now, or at the user's next click), navigate away.
        const { id, cmd, ...action } = msg;
        const pages = [...this.clients.values()].filter((r) => r === 'alertPage').length;
        this.broadcast(['alertPage'], { cmd: 'page', ...action });
        return reply({ ok: true, pages });
      }
      case 'alerts':
        return reply({ alerts: this.alerts });
      case 'clients':
        return reply({ roles: [...this.clients.values()] });
      case 'closed':
        return reply({ closed: this.closed });
      case 'sdk': {
        const { thrown, ...answer } = this.sdk(msg.library, msg.op ?? 'post', msg.xml);
        return reply(answer);
      }
      default:
        return reply({ error: `unknown cmd ${msg.cmd}` });
    }
  }

  onConnection(ws, role) {
    this.clients.set(ws, role);
    // The tray application hears every battery state known so far as it joins.
    if (role === 'trayIcon') {
      for (const [pid, state] of this.powers) ws.send(JSON.stringify(powerFrame(pid, state)));
    }
    ws.on('close', (code) => {
      this.clients.delete(ws);
      this.closed.push({ role, code });
    });
    ws.on('message', (data, isBinary) => {
      if (isBinary) return;
      const text = data.toString('utf8');
      if (role === 'test') {
        let msg;
        try {
          msg = JSON.parse(text);
        } catch {
          return ws.send(JSON.stringify({ error: 'not JSON' }));
        }
        if (msg === null || typeof msg !== 'object') return ws.send(JSON.stringify({ error: 'not a JSON object' }));
        return this.handleTestCommand(ws, msg);
      }
      // A device page's reports (host answers, what it did) go to the test role only.
      if (role === 'alertPage' && PAGE_REPORTS.has(commandOf(text))) return this.broadcast(['test'], text);
      // Everything else is passed on to the other roles, as the hub does for announcements.
      const others = [...ROLES].filter((r) => r !== role);
      this.broadcast(others, text);
    });
  }

  async handleHttp(req, res, port) {
    const send = (status, type, body) => {
      res.writeHead(status, { 'Content-Type': type, 'Cache-Control': 'no-store' });
      res.end(body);
    };
    if (!isLoopbackHost(req.headers.host, port) || !isLoopbackOrigin(req.headers.origin)) {
      return send(403, 'application/json', '{"error":"forbidden"}');
    }
    const url = new URL(req.url, `http://127.0.0.1:${port}`);
    if (req.method === 'GET' && url.pathname === '/alert') {
      const msg = url.searchParams.get('msg') ?? '';
      const alert = { time: new Date().toISOString(), msg };
      this.alerts.push(alert);
      console.log(`alert: ${msg}`);
      this.broadcast(['alertPage', 'test'], { cmd: 'alert', ...alert });
      const power = parsePowerEvent(msg);
      if (power) this.onPowerEvent(power);
      return send(200, 'application/json', '{"result":"ok"}');
    }
    if (req.method === 'GET' && url.pathname === '/alerts') {
      return send(200, 'application/json', JSON.stringify(this.alerts));
    }
    if (req.method === 'GET' && url.pathname === '/powers') {
      return send(200, 'application/json', JSON.stringify(Object.fromEntries(this.powers)));
    }
    const sdkRoute = /^\/sdk\/(keyboard|mouse)(\/start)?$/.exec(url.pathname);
    if (req.method === 'POST' && sdkRoute) {
      const body = await readBody(req);
      if (body === null) return send(413, 'application/json', '{"error":"too large"}');
      const { thrown, ...answer } = this.sdk(sdkRoute[1], sdkRoute[2] ? 'startService' : 'post', body);
      const status = thrown ? 500 : answer.error ? 404 : 200;
      return send(status, 'application/json', JSON.stringify(answer));
    }
    const page = /^\/(\d{1,5})$/.exec(url.pathname);
    if (req.method === 'GET' && page) {
      return send(200, 'text/html; charset=utf-8', testPage(page[1], url.searchParams));
    }
    const testRoute = /^\/test\/([a-z-]+)$/.exec(url.pathname);
    if (req.method === 'GET' && testRoute && Object.hasOwn(TEST_PAGES, testRoute[1])) {
      return send(200, 'text/html; charset=utf-8', testScriptPage(testRoute[1], url.searchParams));
    }
    return send(404, 'application/json', '{"error":"not found"}');
  }

  listen(port) {
    const server = http.createServer((req, res) => {
      this.handleHttp(req, res, server.address().port).catch((e) => {
        res.writeHead(500);
        res.end(JSON.stringify({ error: String(e) }));
      });
    });
    const wss = new WebSocketServer({ noServer: true, maxPayload: MAX_BODY });
    server.on('upgrade', (req, socket, head) => {
      const url = new URL(req.url, 'http://127.0.0.1');
      const role = url.searchParams.get('role');
      if (!isLoopbackHost(req.headers.host, server.address().port) || !isLoopbackOrigin(req.headers.origin)) {
        socket.end('HTTP/1.1 403 Forbidden\r\nConnection: close\r\n\r\n');
        return;
      }
      wss.handleUpgrade(req, socket, head, (ws) => {
        if (!ROLES.has(role)) {
          ws.close(1008, 'unknown role');
          return;
        }
        this.onConnection(ws, role);
      });
    });
    this.server = server;
    this.wss = wss;
    return new Promise((resolve, reject) => {
      server.once('error', reject);
      server.listen(port, '127.0.0.1', () => resolve(server.address().port));
    });
  }

  close() {
    if (this.powerTimer !== null) clearTimeout(this.powerTimer);
    this.powerTimer = null;
    for (const [fn, handle] of this.deviceHandles) this.addon[fn](handle);
    this.deviceHandles = [];
    for (const ws of this.clients.keys()) ws.terminate();
    this.wss?.close();
    this.server?.close();
  }
}

// One request to the device service on the loopback; the answer's body, or an error for a status
// other than 200 or no answer within 5 s.
function serviceRequest(port, method, route, body) {
  return new Promise((resolve, reject) => {
    const req = http.request(
      { host: '127.0.0.1', port, path: route, method, timeout: 5000, headers: { 'Content-Type': 'application/json' } },
      (res) => {
        const chunks = [];
        res.on('data', (c) => chunks.push(c));
        res.on('end', () => {
          const text = Buffer.concat(chunks).toString('utf8');
          if (res.statusCode === 200) resolve(text);
          else reject(new Error(`${route}: ${res.statusCode}`));
        });
      });
    req.on('timeout', () => req.destroy(new Error(`${route}: no answer`)));
    req.on('error', reject);
    req.end(body);
  });
}

function readBody(req) {
  return new Promise((resolve, reject) => {
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size > MAX_BODY) {
        resolve(null);
        req.destroy();
        return;
      }
      chunks.push(c);
    });
    req.on('end', () => resolve(Buffer.concat(chunks).toString('utf8')));
    req.on('error', reject);
  });
}

async function main() {
  const opts = parseArgs(process.argv.slice(2));
  const framework = new Framework(opts);
  framework.loadAddon();
  const port = await framework.listen(frameworkPort(opts));
  console.log(`web framework listening on 127.0.0.1:${port}`);
  framework.watchPower();
  const stop = () => {
    framework.close();
    process.exitCode = 0;
  };
  process.on('SIGTERM', stop);
  process.on('SIGINT', stop);
}

if (require.main === module) {
  main().catch((e) => {
    console.error(`web framework: ${e.message}`);
    process.exit(1);
  });
}

module.exports = { Framework, parsePort, isLoopbackOrigin, configPath, parsePowerEvent };
