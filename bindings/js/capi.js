// The C API one to one over the WebAssembly build of the engine, and the host
// that answers the module's imports: the platform's files and clock, and the
// nine serial operations of each port's line. One instance serves up to 256
// ports, as the native library does; transfers on several lines share it.
import { codes, resultTexts, reasonTexts } from './dist/constants.js';

export { codes, resultTexts, reasonTexts };

const NO_DATA = codes.KT_RVX_NO_DATA;     // -100: nothing waiting
const IO_ERROR = codes.KT_PORT_IO_ERROR;  // -9: the line has gone
// The native component refuses a write past 4 MiB queued; so does this one.
const TX_LIMIT = 4 << 20;

/** The text of a result code, as the library words it. */
export function resultText(code) {
  return resultTexts[String(code)] ?? `Unknown code ${code}`;
}

/** The text of a file reason (ParFileReason). */
export function reasonText(reason) {
  return reasonTexts[String(reason)] ?? '';
}

const utf8 = new TextEncoder();
const fromUtf8 = new TextDecoder();

// Outgoing bytes of every port are copied into the current slab (see drainTx).
const SLAB = 64 * 1024;
let slab = new Uint8Array(SLAB);
let slabAt = 0;

// A port's line as the engine sees it: received chunks waiting to be read, and
// the bytes written since the host last handed them to the line.
class PortQueues {
  constructor() {
    this.rx = [];        // Uint8Array chunks, oldest first
    this.rxAt = 0;       // bytes of rx[0] already read
    this.rxCount = 0;
    this.tx = new Uint8Array(4096);
    this.txLen = 0;
    this.txPending = () => 0;  // bytes the line holds that have not gone out
    this.failed = false;       // hung up: reads and writes answer IO_ERROR
    this.cts = 1;
  }
  push(bytes) {
    if (bytes.length === 0) return;
    this.rx.push(bytes);
    this.rxCount += bytes.length;
  }
  take(dest, count) {
    let n = 0;
    while (n < count && this.rx.length) {
      const head = this.rx[0];
      const k = Math.min(count - n, head.length - this.rxAt);
      dest.set(head.subarray(this.rxAt, this.rxAt + k), n);
      n += k;
      this.rxAt += k;
      if (this.rxAt === head.length) { this.rx.shift(); this.rxAt = 0; }
    }
    this.rxCount -= n;
    return n;
  }
  put(bytes) {
    if (this.txLen + bytes.length > this.tx.length) {
      const grown = new Uint8Array(Math.max(this.tx.length * 2, this.txLen + bytes.length));
      grown.set(this.tx.subarray(0, this.txLen));
      this.tx = grown;
    }
    this.tx.set(bytes, this.txLen);
    this.txLen += bytes.length;
  }
  /**
   * The bytes written since the last call, as a copy the line may keep: a view
   * of a slab no later call writes over again. One slab serves many packets,
   * where a buffer of its own for each cost more than the packet's steps.
   */
  drainTx() {
    if (this.txLen === 0) return null;
    const n = this.txLen;
    this.txLen = 0;
    if (n > SLAB >> 2) return this.tx.slice(0, n);
    if (slabAt + n > SLAB) { slab = new Uint8Array(SLAB); slabAt = 0; }
    const out = slab.subarray(slabAt, slabAt + n);
    out.set(this.tx.subarray(0, n));
    slabAt += n;
    return out;
  }
}

// One open file of the in-memory file system: bytes, length, position.
class HostFile {
  constructor(port, name, data, mtime, writable) {
    this.port = port;
    this.name = name;
    this.data = data;
    this.size = data.length;
    this.pos = 0;
    this.mtime = mtime;   // seconds since 1970, 0 when unknown
    this.writable = writable;
  }
  write(src) {
    const end = this.pos + src.length;
    if (end > this.data.length) {
      const grown = new Uint8Array(Math.max(end, this.data.length * 2, 4096));
      grown.set(this.data.subarray(0, this.size));
      this.data = grown;
    }
    this.data.set(src, this.pos);
    this.pos = end;
    if (end > this.size) this.size = end;
  }
  bytes() { return this.data.slice(0, this.size); }
}

// The directory each port is given (StrDirectory): "p<port>", to which the
// library adds a backslash. Every path of a port's files starts with it, which
// is how the host knows whose file a call names.
export function portDirectory(port) { return `p${port}`; }
const PATH = /^p(\d+)[\\/](.*)$/;

/**
 * The host side of one module instance. `files(port)` answers the port's file
 * system: { read(name) -> {data, mtime} | undefined, created(name, file),
 * exists(name) }. `clock` gives milliseconds.
 */
class Host {
  constructor(clock) {
    this.clock = clock;
    this.ports = new Map();      // port -> PortQueues
    this.fileSystems = new Map(); // port -> file system of its transfer
    this.open = new Map();       // handle -> HostFile
    this.nextHandle = 1;
    this.memory = null;
    this.log = [];               // the diagnostic log's lines (StrLogFile)
    this.stderr = (text) => { if (typeof console !== 'undefined') console.error(text); };
  }
  queues(port) {
    let q = this.ports.get(port);
    if (!q) { q = new PortQueues(); this.ports.set(port, q); }
    return q;
  }
  bytes(ptr, len) { return new Uint8Array(this.memory.buffer, ptr, len); }
  string(ptr) {
    const m = new Uint8Array(this.memory.buffer);
    let end = ptr;
    while (m[end]) end++;
    return fromUtf8.decode(m.subarray(ptr, end));
  }
  resolve(path) {
    const m = PATH.exec(path);
    if (!m) return null;
    const fs = this.fileSystems.get(Number(m[1]));
    return fs ? { port: Number(m[1]), name: m[2], fs } : null;
  }
  handleFor(file) {
    const h = this.nextHandle++;
    if (this.nextHandle > 0x7fffffff) this.nextHandle = 1;
    this.open.set(h, file);
    return h;
  }

  imports() {
    const platform = {
      tick: () => (Math.floor(this.clock()) >>> 0),
      local_time: (ptr) => {
        const d = new Date(this.clock.wall ? this.clock.wall() : Date.now());
        const v = new DataView(this.memory.buffer, ptr, 16);
        v.setInt32(0, d.getHours(), true);
        v.setInt32(4, d.getMinutes(), true);
        v.setInt32(8, d.getSeconds(), true);
        v.setInt32(12, d.getMilliseconds(), true);
      },
      // Seconds east of UTC at that instant, as the host's zone had it.
      utc_offset: (seconds) => -new Date((seconds >>> 0) * 1000).getTimezoneOffset() * 60,
      open_read: (p) => {
        const at = this.resolve(this.string(p));
        const found = at && at.fs.read(at.name);
        if (!found) return -1;
        return this.handleFor(new HostFile(at.port, at.name, found.data, found.mtime || 0, false));
      },
      create: (p) => {
        const path = this.string(p);
        const at = this.resolve(path);
        if (!at) {
          // The diagnostic log is the one file outside every port's directory.
          const f = new HostFile(-1, path, new Uint8Array(0), 0, true);
          f.log = true;
          return this.handleFor(f);
        }
        if (!at.fs.writable) return -1;
        const f = new HostFile(at.port, at.name, new Uint8Array(0), 0, true);
        at.fs.created(at.name, f);
        return this.handleFor(f);
      },
      open_append: (p) => {
        const at = this.resolve(this.string(p));
        const f = at && at.fs.writable && at.fs.partial(at.name);
        if (!f) return -1;
        f.pos = f.size;
        return this.handleFor(f);
      },
      read: (h, ptr, count) => {
        const f = this.open.get(h);
        if (!f || count < 0) return -1;
        const n = Math.max(0, Math.min(count, f.size - f.pos));
        this.bytes(ptr, n).set(f.data.subarray(f.pos, f.pos + n));
        f.pos += n;
        return n;
      },
      write: (h, ptr, count) => {
        const f = this.open.get(h);
        if (!f || !f.writable || count < 0) return -1;
        if (f.log) {
          this.log.push(fromUtf8.decode(this.bytes(ptr, count)));
          return count;
        }
        f.write(this.bytes(ptr, count));
        return count;
      },
      seek: (h, offset, origin) => {
        const f = this.open.get(h);
        if (!f) return -1;
        const base = origin === 0 ? 0 : origin === 1 ? f.pos : f.size;
        const pos = base + offset;
        if (pos < 0 || pos > 0x7fffffff) return -1;
        f.pos = pos;
        return pos;
      },
      close: (h) => (this.open.delete(h) ? 0 : -1),
      file_time: (h) => {
        const f = this.open.get(h);
        return f ? f.mtime >>> 0 : 0;
      },
      set_time: (p, seconds) => {
        const at = this.resolve(this.string(p));
        const f = at && at.fs.partial(at.name);
        if (!f) return -1;
        f.mtime = seconds >>> 0;
        return 0;
      },
      exists: (p) => {
        const at = this.resolve(this.string(p));
        return at && at.fs.exists(at.name) ? 1 : 0;
      },
    };
    const q = (port) => this.queues(port);
    const line = {
      cts: (port) => q(port).cts,
      get_char: (port) => {
        const s = q(port);
        if (s.rxCount === 0) return s.failed ? IO_ERROR : NO_DATA;
        const head = s.rx[0];
        const b = head[s.rxAt++];
        s.rxCount--;
        if (s.rxAt === head.length) { s.rx.shift(); s.rxAt = 0; }
        return b;
      },
      get_buffer: (port, ptr, count) => {
        const s = q(port);
        if (s.rxCount === 0 && s.failed) return IO_ERROR;
        if (count <= 0) return 0;
        return s.take(this.bytes(ptr, count), count);
      },
      put_char: (port, byte) => {
        const s = q(port);
        if (s.failed) return IO_ERROR;
        s.put([byte & 0xff]);
        return byte & 0xff;
      },
      put_buffer: (port, ptr, count) => {
        const s = q(port);
        if (s.failed) return IO_ERROR;
        if (count < 0) return codes.KT_RVX_RANGE;
        if (s.txLen + s.txPending() + count > TX_LIMIT) return codes.KT_RVX_BUFFERS;
        s.put(this.bytes(ptr, count));
        return count;
      },
      rx_flush: (port) => {
        const s = q(port);
        s.rx = []; s.rxAt = 0; s.rxCount = 0;
        return 0;
      },
      rx_que: (port) => {
        const s = q(port);
        return s.rxCount === 0 && s.failed ? IO_ERROR : s.rxCount;
      },
      tx_flush: (port) => { q(port).txLen = 0; return 0; },
      tx_que: (port) => {
        const s = q(port);
        return s.failed ? IO_ERROR : s.txLen + s.txPending();
      },
    };
    // The C library's standard streams: only the engine's report of a broken
    // invariant writes there, before it stops.
    const wasi = {
      fd_write: (fd, iovs, iovcnt, written) => {
        const v = new DataView(this.memory.buffer);
        let text = '', n = 0;
        for (let i = 0; i < iovcnt; i++) {
          const p = v.getUint32(iovs + 8 * i, true), l = v.getUint32(iovs + 8 * i + 4, true);
          text += fromUtf8.decode(this.bytes(p, l));
          n += l;
        }
        this.stderr(text);
        v.setUint32(written, n, true);
        return 0;
      },
      fd_seek: () => 70,   // ESPIPE: the streams are no files
      fd_close: () => 0,
    };
    return { ktv32_platform: platform, ktv32_line: line, wasi_snapshot_preview1: wasi };
  }
}

async function wasmBytes(source) {
  if (source instanceof WebAssembly.Module) return source;
  if (source instanceof ArrayBuffer || ArrayBuffer.isView(source)) return source;
  const url = source ?? new URL('./dist/ktv32.wasm', import.meta.url);
  const u = url instanceof URL ? url : new URL(String(url), import.meta.url);
  if (u.protocol === 'file:' && typeof process !== 'undefined' && process.versions?.node) {
    const { readFile } = await import('node:fs/promises');
    return readFile(u);
  }
  const r = await fetch(u);
  if (!r.ok) throw new Error(`ktv32: cannot load ${u}: HTTP ${r.status}`);
  return r.arrayBuffer();
}

/** Milliseconds of a monotonic clock: performance.now where there is one. */
// The engine reads the clock some twenty times a packet: the object is looked
// up once, as Node's global performance is a getter that costs more than now().
const perf = globalThis.performance;
export const systemClock = perf ? () => perf.now() : () => Date.now();

/**
 * Instantiate the engine. options.wasm: the module's bytes, a URL or a
 * WebAssembly.Module (default: dist/ktv32.wasm beside this file); options.clock:
 * a function answering milliseconds (a test's fake clock).
 */
export async function loadModule(options = {}) {
  const host = new Host(options.clock ?? systemClock);
  const src = await wasmBytes(options.wasm);
  const imports = host.imports();
  const instance = src instanceof WebAssembly.Module
    ? await WebAssembly.instantiate(src, imports)
    : (await WebAssembly.instantiate(src, imports)).instance;
  host.memory = instance.exports.memory;
  instance.exports._initialize?.();
  return new Capi(instance.exports, host);
}

/** The exports one to one, with strings and buffers marshalled. */
export class Capi {
  constructor(exports, host) {
    this.x = exports;
    this.host = host;
    this.scratch = exports.malloc(512);
  }
  withString(text, fn) {
    const b = utf8.encode(String(text));
    const p = this.x.malloc(b.length + 1);
    if (!p) return codes.KT_NO_MEMORY;
    const m = new Uint8Array(this.x.memory.buffer, p, b.length + 1);
    m.set(b);
    m[b.length] = 0;
    try { return fn(p); } finally { this.x.free(p); }
  }
  readString(n) {
    const m = new Uint8Array(this.x.memory.buffer, this.scratch, 512);
    const end = m.indexOf(0);
    return fromUtf8.decode(m.subarray(0, end < 0 ? Math.min(n, 512) : end));
  }
  ktAcquire(first, last) { return this.x.ktAcquire(first, last); }
  ktRelease() { return this.x.ktRelease(); }
  ktAbort(port) { return this.x.ktAbort(port); }
  ktGetParameter(port, code) { return this.x.ktGetParameter(port, code); }
  ktSetParameter(port, code, value) { return this.x.ktSetParameter(port, code, value); }
  ktSetString(port, code, text) { return this.withString(text, (p) => this.x.ktSetString(port, code, p)); }
  /** The port's current file name (ktGetFileName), or "" */
  ktGetFileName(port) {
    const n = this.x.ktGetFileName(port, this.scratch, 512);
    return n > 0 ? this.readString(n) : '';
  }
  ktDriver(port) { return this.x.ktDriver(port); }
  ktStartTx(port, fileName, oneKflag, batchFlag) {
    return this.withString(fileName, (p) => this.x.ktStartTx(port, p, oneKflag, batchFlag));
  }
  ktStartRx(port, fileName, start, batchFlag) {
    return this.withString(fileName, (p) => this.x.ktStartRx(port, p, start, batchFlag));
  }
  ktDebug(level) { return this.x.ktDebug(level); }
  /** The oldest message of the port's ring, or null when it is empty. */
  ktGetMessage(port) {
    return this.x.ktGetMessage(port, this.scratch, 512) === 1 ? this.readString(512) : null;
  }
}
