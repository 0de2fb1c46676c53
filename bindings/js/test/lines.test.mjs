// The line adapters (lines.js) against small fakes of what they wrap: a Web
// Serial port, a WebSocket, the serialport package's port, and a real socket.
// The far end of each is the engine receiving on a plain line.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { EventEmitter } from 'node:events';
import { createServer, connect } from 'node:net';
import { send, receive, codes, Engine, webSerialLine, webSocketLine, serialPortLine, nodeStreamLine } from '../index.js';
import { pattern } from './helpers.mjs';

const FILE = { name: 'image.bin', data: pattern(200_003, 21) };
const same = (got, want) => assert.ok(Buffer.from(got).equals(Buffer.from(want)), 'bytes differ');

/** A plain line: received bytes come from feed(); written bytes go to out(). */
function plainLine(out) {
  const line = {
    handlers: null,
    attach(h) { line.handlers = h; return () => { line.handlers = null; }; },
    write(b) { const copy = b.slice(); setImmediate(() => out(copy)); },
    feed(b) { line.handlers?.data(b); },
    hangUp() { line.handlers?.close(new Error('hung up')); },
  };
  return line;
}

// ---- Web Serial -----------------------------------------------------------

/** navigator.serial's port: open({baudRate}), readable and writable streams, setSignals. */
function fakeWebSerialPort() {
  const port = {
    readable: null, writable: null, opened: [], signals: [], controller: null, sink: () => {},
    async open(options) {
      if (port.readable) throw new DOMException('The port is already open.', 'InvalidStateError');
      port.opened.push(options);
      port.readable = new ReadableStream({ start: (c) => { port.controller = c; } });
      port.writable = new WritableStream({ write: (chunk) => port.sink(chunk) });
    },
    async setSignals(s) { port.signals.push(s); },
    async close() { port.readable = port.writable = null; },
  };
  return port;
}

describe('Web Serial', () => {
  test('opens at the speed asked, moves the file, and gives the port back', async () => {
    const port = fakeWebSerialPort();
    const far = plainLine((b) => port.controller.enqueue(b));
    port.sink = (chunk) => far.feed(chunk.slice());
    const [sent, got] = await Promise.all([
      send(webSerialLine(port, { baudRate: 57600 }), [FILE], { protocol: 'ymodem' }),
      receive(far, { protocol: 'ymodem' }),
    ]);
    assert.equal(port.opened.length, 1);
    assert.equal(port.opened[0].baudRate, 57600);
    assert.equal(sent.files[0].status, 'done');
    same(got.files[0].data, FILE.data);
    // The terminal takes the line back: no lock left on either stream, and
    // what the device says next reaches the terminal's own reader.
    assert.equal(port.readable.locked, false, 'the reader is still locked');
    assert.equal(port.writable.locked, false, 'the writer is still locked');
    await new Promise((r) => setTimeout(r, 20));   // the far end's last answers
    port.controller.enqueue(new TextEncoder().encode('=> '));
    const { value } = await port.readable.getReader().read();
    assert.equal(new TextDecoder().decode(value), '=> ');
  });

  test('an open port keeps its speed', async () => {
    const port = fakeWebSerialPort();
    await port.open({ baudRate: 9600 });
    await webSerialLine(port, { baudRate: 115200 }).open();
    assert.deepEqual(port.opened.map((o) => o.baudRate), [9600]);
  });

  test('a port that goes away mid-transfer rejects with the line error', async () => {
    const port = fakeWebSerialPort();
    let sentBytes = 0, lost = false;
    const far = plainLine((b) => { if (!lost) port.controller.enqueue(b); });
    port.sink = (chunk) => {
      far.feed(chunk.slice());
      sentBytes += chunk.length;
      if (sentBytes > 50_000 && !lost) {
        lost = true;
        port.controller.error(new DOMException('The device has been lost.', 'NetworkError'));
      }
    };
    const job = send(webSerialLine(port), [FILE], { protocol: 'ymodem' });
    receive(far, { protocol: 'ymodem', timeout: 0 }).catch(() => {});
    await assert.rejects(job, (e) => {
      assert.equal(e.code, codes.KT_PORT_IO_ERROR, e.message);
      assert.match(e.message, /device has been lost/);
      return true;
    });
    far.hangUp();
  });
});

// ---- WebSocket ----------------------------------------------------------------

/** A WebSocket as browsers have it: readyState, binaryType, bufferedAmount, send, events. */
class FakeWebSocket extends EventTarget {
  constructor() {
    super();
    this.readyState = 0;
    this.binaryType = 'blob';
    this.bufferedAmount = 0;
    this.frames = [];
    this.onSend = () => {};
  }
  opened() { this.readyState = 1; this.dispatchEvent(new Event('open')); }
  send(b) { if (this.readyState !== 1) throw new Error('not open'); this.frames.push(b); this.onSend(b); }
  receive(bytes) {
    const ev = new Event('message');
    ev.data = bytes.buffer.slice(bytes.byteOffset, bytes.byteOffset + bytes.byteLength);
    this.dispatchEvent(ev);
  }
  closed(code) {
    this.readyState = 3;
    const ev = new Event('close');
    ev.code = code;
    ev.reason = '';
    this.dispatchEvent(ev);
  }
}

describe('WebSocket', () => {
  test('waits for the socket to open; binary frames both ways', async () => {
    const ws = new FakeWebSocket();
    const far = plainLine((b) => ws.receive(b));
    ws.onSend = (b) => { assert.ok(b instanceof Uint8Array); far.feed(b.slice()); };
    setTimeout(() => ws.opened(), 5);
    const [, got] = await Promise.all([
      send(webSocketLine(ws), [FILE], { protocol: 'zmodem' }),
      receive(far, { protocol: 'zmodem' }),
    ]);
    assert.equal(ws.binaryType, 'arraybuffer');
    same(got.files[0].data, FILE.data);
  });

  test('a socket that closes mid-transfer rejects with the line error and the close code', async () => {
    const ws = new FakeWebSocket();
    ws.opened();
    let n = 0;
    const far = plainLine((b) => ws.readyState === 1 && ws.receive(b));
    ws.onSend = (b) => { far.feed(b.slice()); if ((n += b.length) > 60_000) setImmediate(() => ws.closed(1006)); };
    const job = send(webSocketLine(ws), [FILE], { protocol: 'ymodem' });
    receive(far, { protocol: 'ymodem', timeout: 0 }).catch(() => {});
    await assert.rejects(job, (e) => {
      assert.equal(e.code, codes.KT_PORT_IO_ERROR, e.message);
      assert.match(e.message, /WebSocket closed \(1006/);
      return true;
    });
    far.hangUp();
  });

  test('a socket closed before it opens rejects', async () => {
    const ws = new FakeWebSocket();
    setTimeout(() => ws.closed(1006), 5);
    await assert.rejects(send(webSocketLine(ws), [FILE], { protocol: 'zmodem' }), /closed before it opened/);
  });

  // bufferedAmount only falls, with no event: past the slack the line holds
  // the writer back until the socket has sent its bytes.
  test('a socket that holds many bytes holds the writer back until they go', async () => {
    const ws = new FakeWebSocket();
    ws.opened();
    const line = webSocketLine(ws);
    line.attach({ data() {}, close() {}, drain() {} });
    assert.equal(line.write(new Uint8Array(10)), undefined);
    ws.bufferedAmount = 200_000;
    assert.equal(line.pending(), 200_000 - 64 * 1024);
    let settled = false;
    const p = line.write(new Uint8Array(10)).then(() => { settled = true; });
    await new Promise((r) => setTimeout(r, 20));
    assert.equal(settled, false, 'the write settled while the socket was full');
    ws.bufferedAmount = 1000;
    await p;
    assert.equal(line.pending(), 0);
  });
});

// ---- serialport ------------------------------------------------------------------

/** The serialport package's port as the adapter uses it: a stream with isOpen and open(cb). */
class FakeSerialPort extends EventEmitter {
  constructor({ openError = null } = {}) {
    super();
    this.isOpen = false;
    this.openError = openError;
    this.onWrite = () => {};
    this.paused = false;
  }
  open(cb) { setImmediate(() => { if (!this.openError) this.isOpen = true; cb(this.openError); }); }
  write(data, cb) { this.onWrite(data); setImmediate(() => cb?.(null)); return true; }
  isPaused() { return this.paused; }
  pause() { this.paused = true; return this; }
  resume() { this.paused = false; return this; }
}

describe('serialport', () => {
  test('opens the port and moves the file', async () => {
    const port = new FakeSerialPort();
    const far = plainLine((b) => port.emit('data', Buffer.from(b)));
    port.onWrite = (b) => far.feed(new Uint8Array(b));
    const [, got] = await Promise.all([
      send(serialPortLine(port), [FILE], { protocol: 'xmodem-1k' }),
      receive(far, { protocol: 'xmodem-1k', name: FILE.name }),
    ]);
    assert.ok(port.isOpen);
    same(got.files[0].data.subarray(0, FILE.data.length), FILE.data);
    assert.equal(port.listenerCount('data'), 0, 'a data listener is left behind');
  });

  test('a port that cannot open rejects with its error', async () => {
    const port = new FakeSerialPort({ openError: new Error('Error: No such file or directory, cannot open /dev/ttyUSB9') });
    await assert.rejects(send(serialPortLine(port), [FILE], { protocol: 'ymodem' }), /cannot open \/dev\/ttyUSB9/);
  });
});

// ---- Node streams: a socket ------------------------------------------------------

describe('a socket', () => {
  async function socketPair() {
    const server = createServer();
    await new Promise((r) => server.listen(0, '127.0.0.1', r));
    const accepted = new Promise((r) => server.once('connection', r));
    const client = connect(server.address().port, '127.0.0.1');
    const [a] = await Promise.all([accepted, new Promise((r) => client.once('connect', r))]);
    server.close();
    return [a, client];
  }

  test('moves a file, then the other way on the same sockets', async () => {
    const [a, b] = await socketPair();
    try {
      const [, there] = await Promise.all([
        send(nodeStreamLine(a), [FILE], { protocol: 'zmodem' }),
        receive(nodeStreamLine(b), { protocol: 'zmodem' }),
      ]);
      same(there.files[0].data, FILE.data);
      // The lines were given back: the same sockets carry the next transfer.
      const other = { name: 'back.bin', data: pattern(90_001, 22) };
      const [, back] = await Promise.all([
        send(nodeStreamLine(b), [other], { protocol: 'ymodem' }),
        receive(nodeStreamLine(a), { protocol: 'ymodem' }),
      ]);
      same(back.files[0].data, other.data);
      assert.equal(a.listenerCount('data'), 0);
    } finally { a.destroy(); b.destroy(); }
  });

  // One end closes its socket mid-transfer: both transfers end on the line's
  // error, the closing end's as much as the other's, not on a timeout.
  test('a socket closed mid-transfer ends both ends with the line error', async () => {
    const [a, b] = await socketPair();
    let n = 0;
    b.on('data', (d) => { if ((n += d.length) > 40_000) b.destroy(); });
    const ends = await Promise.allSettled([
      send(nodeStreamLine(a), [FILE], { protocol: 'zmodem' }),
      receive(nodeStreamLine(b), { protocol: 'zmodem', timeout: 0 }),
    ]);
    ends.forEach((r, i) => {
      assert.equal(r.status, 'rejected', `${i ? 'receiver' : 'sender'} ended well`);
      assert.equal(r.reason.code, codes.KT_PORT_IO_ERROR, `${i ? 'receiver' : 'sender'}: ${r.reason.message}`);
    });
    a.destroy();
  });
});

// A line that takes its bytes at once (no promise, no drain event) must not
// leave the engine asleep on a wake reckoned from a queue it has since handed
// over. Such a sleep ends by its timer: counted here, none should fire while
// the bytes flow (the ones armed are the peer's answer waits, seconds long).
test('a line whose write returns nothing is stepped again at once', { timeout: 120_000 }, async () => {
  let fired = 0;
  const timers = {
    setTimeout: (fn, ms) => setTimeout(() => { fired++; fn(); }, ms),
    clearTimeout: (h) => clearTimeout(h),
  };
  const engine = await Engine.create({ timers });
  const data = pattern(256 << 10, 23);
  const a = plainLine((bytes) => b.feed(bytes));
  const b = plainLine((bytes) => a.feed(bytes));
  const [, got] = await Promise.all([
    engine.send(a, [{ name: 'm.bin', data }], { protocol: 'zmodem' }),
    engine.receive(b, { protocol: 'zmodem' }),
  ]);
  same(got.files[0].data, data);
  assert.ok(fired <= 2, `${fired} waits ended by their timer`);
});
