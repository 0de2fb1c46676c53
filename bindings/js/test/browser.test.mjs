// The demo page in headless Chromium: its line is a WebSocket to websockify on
// 127.0.0.1, which bridges to a TCP port where each connection is handed to a
// peer (ktx or lrzsz) on its standard input and output. The page sends and
// receives files through its own controls; every byte is compared, and a
// screenshot of the page mid-transfer is saved in the build tree.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { createServer as httpServer } from 'node:http';
import { createServer as tcpServer, connect } from 'node:net';
import { spawn, execFileSync } from 'node:child_process';
import { readFileSync, mkdirSync, writeFileSync } from 'node:fs';
import { join, resolve, dirname, extname, normalize, sep } from 'node:path';
import { fileURLToPath, pathToFileURL } from 'node:url';
import { findChromium, launch } from './cdp.mjs';
import { KTX, pattern, tempDir, removeDir, putFiles, readFile } from './helpers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const PACKAGE = resolve(here, '..');
const SHOTS = process.env.KTV32_SCREENSHOTS ?? resolve(PACKAGE, '../../build/js');
const chromium = findChromium();
const skip = chromium ? false : 'chromium is not installed (Debian: apt-get install chromium; scripts/install-deps)';

// Sizes that end inside a packet; the first is large enough that the
// screenshot finds its bar part way.
const FILES = [
  { name: 'firmware.bin', data: pattern(3 << 20, 11) },
  { name: 'notes.txt', data: pattern(4_321, 12) },
];

// The package's folder over http on 127.0.0.1: the page imports ../index.js
// and ../dist/ktv32.wasm beside it.
const TYPES = { '.html': 'text/html', '.js': 'text/javascript', '.mjs': 'text/javascript', '.css': 'text/css', '.wasm': 'application/wasm' };
function staticServer(root) {
  return httpServer((req, res) => {
    const path = normalize(join(root, decodeURIComponent(new URL(req.url, 'http://x').pathname)));
    if (!path.startsWith(root + sep)) { res.writeHead(403).end(); return; }
    try {
      const file = path.endsWith(sep) ? join(path, 'index.html') : path;
      const body = readFileSync(file);
      res.writeHead(200, { 'content-type': TYPES[extname(file)] ?? 'application/octet-stream' }).end(body);
    } catch { res.writeHead(404).end(); }
  });
}
const listen = (server) => new Promise((res) => server.listen(0, '127.0.0.1', () => res(server.address().port)));

async function freePort() {
  const s = tcpServer();
  const port = await listen(s);
  await new Promise((r) => s.close(r));
  return port;
}

async function untilListening(port, ms = 10_000) {
  const end = Date.now() + ms;
  for (;;) {
    const ok = await new Promise((res) => {
      const c = connect(port, '127.0.0.1', () => { c.destroy(); res(true); });
      c.on('error', () => res(false));
    });
    if (ok) return;
    if (Date.now() > end) throw new Error(`nothing listens on 127.0.0.1:${port}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Each TCP connection runs the next peer queued; the socket ends when it does.
let nextPeer = null;
const bridge = tcpServer((sock) => {
  const p = nextPeer;
  nextPeer = null;
  if (!p) { sock.destroy(); return; }
  const child = spawn(p.cmd, p.args, { cwd: p.cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => { stderr += b; });
  child.stdin.on('error', () => {});
  sock.on('error', () => {});
  sock.pipe(child.stdin);
  child.stdout.pipe(sock);
  child.on('close', (code) => { sock.end(); p.done({ code, stderr }); });
});

let http, browser, page, websockify, wsPort, httpPort;

before(async () => {
  if (skip) return;
  http = staticServer(PACKAGE);
  httpPort = await listen(http);
  const tcpPort = await listen(bridge);
  wsPort = await freePort();
  websockify = spawn('websockify', [`127.0.0.1:${wsPort}`, `127.0.0.1:${tcpPort}`], { stdio: ['ignore', 'ignore', 'pipe'] });
  websockify.stderr.resume();
  await untilListening(wsPort);
  browser = await launch(chromium);
  page = await browser.newPage();
});

after(async () => {
  await browser?.close();
  websockify?.kill();
  http?.close();
  bridge.close();
});

/** Queues a peer for the page's next connection; answers its end. */
function queuePeer(cmd, args, cwd) {
  return new Promise((done) => { nextPeer = { cmd, args, cwd, done }; });
}

async function openPage() {
  await page.navigate(`http://127.0.0.1:${httpPort}/demo/`);
  await page.until(`document.getElementById('status').dataset.state === 'idle'`, { what: 'the engine loaded' });
  await page.evaluate(`document.getElementById('url').value = 'ws://127.0.0.1:${wsPort}/'`);
}

const choose = (id, value) => page.evaluate(`(() => { const e = document.getElementById('${id}'); e.value = ${JSON.stringify(value)}; e.dispatchEvent(new Event('change')); })()`);
const click = (id) => page.evaluate(`document.getElementById('${id}').click()`);
// What the page shows, for a failure's message.
const shown = () => page.evaluate(`['status', 'progress', 'received', 'messages'].map((id) => document.getElementById(id).innerText).join(' | ')`);
const settled = () => page.until(`(() => { const s = document.getElementById('status'); return s.dataset.state === 'done' || s.dataset.state === 'failed' ? s.dataset.state + ': ' + s.textContent : ''; })()`,
  { timeoutMs: 60_000, what: 'the transfer settled' }).catch(async (e) => { throw new Error(`${e.message}; the page shows: ${await shown()}`); });
// Waits for the page to see the bridge close the socket, so the next transfer
// opens a new one (and reaches the next peer).
const socketClosed = (n) => page.until(`(document.getElementById('messages').textContent.match(/WebSocket closed/g) || []).length >= ${n}`,
  { what: `${n} WebSocket closes` });

// The received files as the page offers them: each download link's name and bytes.
const downloads = async () => (await page.evaluate(`Promise.all([...document.querySelectorAll('#received a')].map(async (a) => {
    const b = new Uint8Array(await (await fetch(a.href)).arrayBuffer());
    let s = ''; for (let i = 0; i < b.length; i += 0x8000) s += String.fromCharCode(...b.subarray(i, i + 0x8000));
    return [a.download, btoa(s)];
  }))`)).map(([name, b64]) => [name, new Uint8Array(Buffer.from(b64, 'base64'))]);

const same = (got, want, label) => {
  assert.equal(got.length, want.length, `${label}: size`);
  assert.ok(Buffer.from(got).equals(Buffer.from(want)), `${label}: bytes differ`);
};

test('the page sends and receives through websockify', { skip, timeout: 180_000 }, async () => {
  const dirs = { src: tempDir(), a: tempDir(), b: tempDir() };
  try {
    putFiles(dirs.src, FILES);
    const paths = FILES.map((f) => join(dirs.src, f.name));
    await openPage();
    await page.setFiles('#files', paths);
    await page.until(`document.querySelectorAll('#chosen li').length === ${FILES.length}`, { what: 'the files chosen' });

    // YMODEM to ktx recv, with a screenshot while the first file's bar is part way.
    let end = queuePeer(KTX, ['recv', '-P', 'ymodem', '-l', '-', '-q'], dirs.a);
    await choose('protocol', 'ymodem');
    await click('send');
    await page.until(`(() => { const b = document.querySelector('#progress tr[data-name="${FILES[0].name}"] progress'); return b && b.value >= b.max / 5 && b.value < b.max; })()`,
      { everyMs: 5, what: "the first bar a fifth of the way or more" });
    mkdirSync(SHOTS, { recursive: true });
    const shot = join(SHOTS, 'demo-page-transfer.png');
    writeFileSync(shot, await page.screenshot());
    assert.match(await settled(), /^done/);
    let peer = await end;
    assert.equal(peer.code, 0, peer.stderr);
    for (const f of FILES) same(readFile(dirs.a, f.name), f.data, `ktx recv ${f.name}`);
    await socketClosed(1);

    // ZMODEM to rz.
    end = queuePeer('rz', ['-q', '-y'], dirs.b);
    await choose('protocol', 'zmodem');
    await click('send');
    assert.match(await settled(), /^done/);
    peer = await end;
    assert.equal(peer.code, 0, peer.stderr);
    for (const f of FILES) same(readFile(dirs.b, f.name), f.data, `rz ${f.name}`);
    await socketClosed(2);

    // YMODEM from ktx send, then ZMODEM from sz: each file offered as a download.
    const rows = [
      ['ymodem', KTX, ['send', '-P', 'ymodem', '-l', '-', '-q']],
      ['zmodem', 'sz', ['-q']],
    ];
    for (const [i, [proto, cmd, args]] of rows.entries()) {
      end = queuePeer(cmd, [...args, ...FILES.map((f) => f.name)], dirs.src);
      await choose('protocol', proto);
      await click('receive');
      assert.match(await settled(), /^done/, `${proto} from ${cmd}`);
      peer = await end;
      assert.equal(peer.code, 0, peer.stderr);
      // The list keeps the earlier transfer's downloads: this one's follow them.
      const got = (await downloads()).slice(i * FILES.length);
      assert.deepEqual(got.map(([n]) => n), FILES.map((f) => f.name));
      FILES.forEach((f, k) => same(got[k][1], f.data, `${proto} from ${cmd}: ${f.name}`));
      await socketClosed(3 + i);
    }
    console.log(`screenshot of the page mid-transfer: ${shot}`);
  } finally {
    for (const d of Object.values(dirs)) removeDir(d);
  }
});

// The page's Cancel aborts the transfer's signal: the promise rejects with
// the library's code for it, and the peer ends on the cancel it was sent.
test('the page cancels a transfer, and the peer sees it', { skip, timeout: 60_000 }, async () => {
  const dir = tempDir();
  try {
    const big = { name: 'large.bin', data: pattern(64 << 20, 13) };
    putFiles(dir, [big]);
    await openPage();
    const end = queuePeer('sz', ['-q', big.name], dir);
    await choose('protocol', 'zmodem');
    await click('receive');
    await page.until(`(() => { const b = document.querySelector('#progress tr[data-name="${big.name}"] progress'); return b && b.value > 0; })()`,
      { everyMs: 5, what: 'the file under way' }).catch(async (e) => { throw new Error(`${e.message}; the page shows: ${await shown()}`); });
    await click('cancel');
    assert.match(await settled(), /^failed: .*Aborted by user \(-318\)/);
    const peer = await end;
    assert.notEqual(peer.code, 0, 'sz ended as if the file had gone through');
    assert.equal(await page.evaluate(`document.querySelectorAll('#received a').length`), 0);
  } finally { removeDir(dir); }
});

test('opened as a file, the page says how to serve it', { skip, timeout: 30_000 }, async () => {
  await page.navigate(pathToFileURL(join(PACKAGE, 'demo', 'index.html')).href);
  await page.until(`document.getElementById('status').dataset.state === 'unloaded'`, { what: 'the notice shown' });
  const text = await page.evaluate(`document.getElementById('unloaded').innerText`);
  assert.match(text, /file:\/\//);
  assert.match(text, /http\.server/);
});

// A stand-in for navigator.serial: the port it hands out, once opened, is a
// WebSocket to the bridge, so the page's serial branch meets a real peer. It
// keeps what each open() was asked.
const FAKE_SERIAL = `(() => {
  const opens = [];
  const port = {
    readable: null, writable: null,
    getInfo: () => ({ usbVendorId: 0x0483, usbProductId: 0x5740 }),
    async open(options) {
      if (this.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
      opens.push(options);
      const ws = new WebSocket(window.serialBridge);
      ws.binaryType = 'arraybuffer';
      await new Promise((resolve, reject) => { ws.onopen = resolve; ws.onerror = () => reject(new Error('no bridge')); });
      this.readable = new ReadableStream({ start(c) { ws.onmessage = (ev) => c.enqueue(new Uint8Array(ev.data)); ws.onclose = () => c.close(); } });
      this.writable = new WritableStream({ write(chunk) { ws.send(chunk); } });
    },
    async setSignals() {},
    async close() { this.readable = this.writable = null; },
  };
  Object.defineProperty(navigator, 'serial', { value: { requestPort: async () => port, getPorts: async () => [port] } });
  window.serialOpens = opens;
})();`;

// The file, this time, is dropped on the page rather than chosen.
test('the page sends a dropped file through a serial port at the speed chosen', { skip, timeout: 60_000 }, async () => {
  const dirs = { src: tempDir(), a: tempDir() };
  try {
    const f = FILES[1];
    putFiles(dirs.src, [f]);
    await page.beforeEachDocument(FAKE_SERIAL);
    await openPage();
    await page.evaluate(`window.serialBridge = 'ws://127.0.0.1:${wsPort}/'`);
    await click('pick');
    await page.until(`document.querySelector('input[value=serial]').checked`, { what: 'the serial port picked' });
    await choose('speed', '57600');
    await page.dropFiles('#drop', [join(dirs.src, f.name)]);
    await page.until(`document.querySelectorAll('#chosen li').length === 1`, { what: 'the file dropped' });
    const end = queuePeer(KTX, ['recv', '-P', 'xmodem-1k', '-l', '-', '-q', f.name], dirs.a);
    await choose('protocol', 'xmodem-1k');
    await click('send');
    assert.match(await settled(), /^done/);
    const peer = await end;
    assert.equal(peer.code, 0, peer.stderr);
    assert.deepEqual(await page.evaluate('window.serialOpens.map((o) => o.baudRate)'), [57600]);
    // XMODEM keeps the sender's fill: the file, then 0x1A to the packet's end.
    const got = readFile(dirs.a, f.name);
    same(got.subarray(0, f.data.length), f.data, 'ktx recv');
    assert.ok(got.length - f.data.length < 1024 && got.subarray(f.data.length).every((b) => b === 0x1a), 'the fill');
  } finally {
    for (const d of Object.values(dirs)) removeDir(d);
  }
});
