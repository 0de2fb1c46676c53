// The demo page: a line (a WebSocket or a Web Serial port), a protocol, files
// to send or a receive, a progress bar per file, the library's messages, and
// received files offered as downloads. Nothing here but the package's API.
import { sharedEngine, send, receive, webSocketLine, webSerialLine } from '../index.js';

const $ = (id) => document.getElementById(id);
const status = (state, text) => { $('status').dataset.state = state; $('status').textContent = text; };

let chosen = [];          // File objects to send
let serialPort = null;    // the Web Serial port picked
let socket = null;        // the WebSocket, kept open across transfers
let running = null;       // the AbortController of the transfer under way

const kind = () => document.querySelector('input[name=kind]:checked').value;

// ---- the line -------------------------------------------------------------

if (!('serial' in navigator)) {
  const radio = document.querySelector('input[value=serial]');
  radio.disabled = true;
  $('pick').disabled = true;
  $('port-name').textContent = window.isSecureContext
    ? 'this browser has no Web Serial (Chromium-based browsers do)'
    : 'Web Serial needs https:// or http://localhost';
}

$('pick').addEventListener('click', async () => {
  try {
    const port = await navigator.serial.requestPort();
    if (serialPort && serialPort !== port && serialPort.readable) await serialPort.close();
    serialPort = port;
    const info = port.getInfo?.() ?? {};
    $('port-name').textContent = info.usbVendorId !== undefined
      ? `USB ${hex4(info.usbVendorId)}:${hex4(info.usbProductId)}` : 'port chosen';
    document.querySelector('input[value=serial]').checked = true;
  } catch (e) {
    if (e.name !== 'NotFoundError') say(`port: ${e.message}`);  // NotFoundError: the chooser was dismissed
  }
});
const hex4 = (n) => n.toString(16).padStart(4, '0');

// The speed is set when the port opens: a port open at another speed is
// closed and opened again at the one asked.
let openSpeed = 0;
async function serialLine() {
  if (!serialPort) throw new Error('choose a serial port first');
  const speed = Number($('speed').value);
  if (serialPort.readable && openSpeed !== speed) await serialPort.close();
  if (!serialPort.readable) { await serialPort.open({ baudRate: speed, bufferSize: 65536 }); openSpeed = speed; }
  return webSerialLine(serialPort, { baudRate: speed });
}

// One WebSocket for as long as it stays open and the URL stays the same.
async function socketLine() {
  const url = $('url').value.trim();
  if (!/^wss?:\/\//.test(url)) throw new Error('the URL must start with ws:// or wss://');
  if (!socket || socket.readyState > 1 || socket.url !== new URL(url).href) {
    if (socket && socket.readyState <= 1) socket.close();
    socket = new WebSocket(url);
    socket.addEventListener('close', (ev) => say(`WebSocket closed (${ev.code})`));
  }
  const line = webSocketLine(socket);
  await line.open();
  return line;
}

// ---- files to send ----------------------------------------------------------

function choose(list) {
  chosen = [...list];
  $('chosen').replaceChildren(...chosen.map((f) => {
    const li = document.createElement('li');
    li.textContent = `${f.name} (${f.size.toLocaleString()} bytes)`;
    return li;
  }));
  ready();
}
$('files').addEventListener('change', (e) => choose(e.target.files));
const drop = $('drop');
drop.addEventListener('dragover', (e) => { e.preventDefault(); drop.classList.add('over'); });
drop.addEventListener('dragleave', () => drop.classList.remove('over'));
drop.addEventListener('drop', (e) => {
  e.preventDefault();
  drop.classList.remove('over');
  if (e.dataTransfer?.files?.length) choose(e.dataTransfer.files);
});

// ---- progress, messages, downloads -----------------------------------------

const rows = new Map();   // file name -> its row's parts
function row(name, size) {
  let r = rows.get(name);
  if (!r) {
    const tr = document.createElement('tr');
    tr.dataset.name = name;
    const cell = (cls) => { const td = document.createElement('td'); td.className = cls; tr.append(td); return td; };
    cell('name').textContent = name || '(name not known yet)';
    const bar = document.createElement('progress');
    bar.max = 1; bar.removeAttribute('value');   // indeterminate until the size is known
    cell('bar').append(bar);
    r = { tr, bar, count: cell('count'), size: size || 0 };
    $('progress').tBodies[0].append(tr);
    rows.set(name, r);
  }
  if (size) r.size = size;
  return r;
}
function showBytes(r, bytes) {
  if (r.size > 0) { r.bar.max = r.size; r.bar.value = Math.min(bytes, r.size); }
  r.count.textContent = r.size > 0
    ? `${bytes.toLocaleString()} / ${r.size.toLocaleString()} bytes (${Math.floor((100 * Math.min(bytes, r.size)) / r.size)}%)`
    : `${bytes.toLocaleString()} bytes`;
}

function say(text) {
  const m = $('messages');
  m.textContent += `${new Date().toLocaleTimeString()}  ${text}\n`;
  m.scrollTop = m.scrollHeight;
}

function offer(file) {
  const list = $('received');
  list.querySelector('.quiet')?.remove();
  const a = document.createElement('a');
  a.href = URL.createObjectURL(new Blob([file.data], { type: 'application/octet-stream' }));
  a.download = file.name;
  a.textContent = file.name;
  const li = document.createElement('li');
  li.append(a, ` ${file.size.toLocaleString()} bytes${file.mtime ? `, ${file.mtime.toLocaleString()}` : ''}${file.complete ? '' : ` (${file.status}: ${file.reason})`}`);
  list.append(li);
}

// ---- the transfer -----------------------------------------------------------

function ready() {
  const busy = running !== null;
  $('send').disabled = busy || chosen.length === 0;
  $('receive').disabled = busy;
  $('cancel').disabled = !busy;
}

async function transfer(sending) {
  const protocol = $('protocol').value;
  running = new AbortController();
  ready();
  rows.clear();
  $('progress').tBodies[0].replaceChildren();
  status('running', sending ? `sending (${protocol})…` : `receiving (${protocol})…`);
  if (sending) for (const f of chosen) showBytes(row(f.name, f.size), 0);
  const options = {
    protocol,
    signal: running.signal,
    onMessage: say,
    onProgress: ({ name, bytes, size }) => showBytes(row(name, size), bytes),
    onFile: (f) => {
      const r = row(f.name, f.size);
      showBytes(r, f.size);
      r.count.textContent += ` ${f.status}${f.reason ? `: ${f.reason}` : ''}`;
      r.tr.dataset.status = f.status;
      if (!sending && f.data) offer(f);
    },
  };
  try {
    const line = kind() === 'serial' ? await serialLine() : await socketLine();
    const r = sending ? await send(line, chosen, options)
      : await receive(line, { ...options, name: $('rxname').value.trim() || 'received.bin' });
    const n = r.files.filter((f) => f.complete).length;
    status('done', `${sending ? 'sent' : 'received'} ${n} file${n === 1 ? '' : 's'} in ${r.seconds.toFixed(1)} s`);
  } catch (e) {
    // A TransferError carries the library's code, its text and the state.
    const text = e.code !== undefined ? `${e.text} (${e.code})` : e.message;
    status('failed', `failed: ${text}`);
    say(`failed: ${e.message}`);
  } finally {
    running = null;
    ready();
  }
}

$('send').addEventListener('click', () => transfer(true));
$('receive').addEventListener('click', () => transfer(false));
$('cancel').addEventListener('click', () => running?.abort());

try {
  await sharedEngine();
  status('idle', 'ready');
  ready();
} catch (e) {
  window.ktvUnloaded(`The engine (../dist/ktv32.wasm) did not load: ${e.message}.`);
}
