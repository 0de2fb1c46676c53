// Transfers as promises above the one-to-one module (capi.js): send(line,
// files, options) and receive(line, options). A transfer steps its port while
// the engine has work at hand, hands what it wrote to the line, and then sleeps
// with the event loop until a byte arrives or ParNextWake has passed.
import { loadModule, codes, resultText, reasonText, portDirectory, systemClock } from './capi.js';
import { nodeStreamLine, webSocketLine, webSerialLine, serialPortLine } from './lines.js';

export { loadModule, codes, resultText, reasonText, nodeStreamLine, webSocketLine, webSerialLine, serialPortLine };

const C = codes;
const NEVER = 2147483647;
// Steps run back to back before the loop lets the event loop in (the line's
// data and drain events), when the engine always has work at hand.
const BURST = 512;
const MID_PACKET = new Set([C.KT_TX_CLEAR_CHECK, C.KT_TX_SEND_DATA, C.KT_TX_SEND_CHECK]);
const CAN = 0x18, BS = 0x08;
// The states in which an end still waits for its peer to begin.
const WAITING = new Set([C.KT_TX_BEGIN, C.KT_TX_OPEN, C.KT_TX_AWAIT_START, C.KT_ZTX_BEGIN, C.KT_ZTX_INIT,
  C.KT_RX_BEGIN, C.KT_RX_SEND_NCG, C.KT_RX_AWAIT_FIRST, C.KT_ZRX_BEGIN, C.KT_ZRX_INIT, C.KT_ZRX_AWAIT_FRAME,
  C.KT_KTX_BEGIN, C.KT_KTX_INIT, C.KT_KRX_BEGIN, C.KT_KRX_INIT]);

/** The seven protocols as ktx names them: start character, 1024-byte packets, batch flag. */
export const PROTOCOLS = Object.freeze({
  'xmodem': { start: 0x15, oneK: 0, batch: 0 },             // 8-bit checksum, 128-byte packets
  'xmodem-crc': { start: 0x43, oneK: 0, batch: 0 },         // CRC-16
  'xmodem-1k': { start: 0x43, oneK: 1, batch: 0 },          // CRC-16, 1024-byte packets
  'ymodem': { start: 0x43, oneK: 1, batch: 1 },             // batch: names and sizes travel
  'ymodem-g': { start: 0x47, oneK: 1, batch: 1 },           // batch without acknowledgements
  'zmodem': { start: C.KT_ZMODEM, oneK: 1, batch: C.KT_ZMODEM },
  'kermit': { start: C.KT_KERMIT, oneK: 1, batch: C.KT_KERMIT },  // long packets, windows, prefixing
});

// A Kermit peer takes no CAN: it is told by an error packet ("Cancelled"),
// with the 1-byte check, sequence 0.
function kermitErrorPacket() {
  const body = [32 + 3 + 9, 32, 0x45, ...Array.from('Cancelled', (c) => c.charCodeAt(0))];
  const s = body.reduce((a, b) => a + b, 0);
  return [0x01, ...body, 32 + ((s + ((s & 192) >> 6)) & 63), 0x0d];
}

function protocolOf(name) {
  const key = String(name ?? 'zmodem').toLowerCase();
  const p = PROTOCOLS[key];
  if (!p) throw new TypeError(`unknown protocol ${JSON.stringify(name)} (one of: ${Object.keys(PROTOCOLS).join(', ')})`);
  return { name: key, ...p };
}

/** A transfer that ended without success: the library's code, its text and the state. */
export class TransferError extends Error {
  constructor(code, state, { messages = [], result = null, detail = '' } = {}) {
    let text = resultText(code);
    if (code === C.KT_NO_STARTUP && state >= C.KT_ZTX_BEGIN && state <= C.KT_ZTX_LAST) text = 'Expected ZRINIT not received';
    super(`${text} (${code}) in state ${state}${detail ? `: ${detail}` : ''}`);
    this.name = code === C.KT_ABORTED ? 'AbortError' : 'TransferError';
    this.code = code;
    this.text = text;
    this.state = state;
    this.messages = messages;
    this.result = result;
  }
}

const macrotask = typeof setImmediate === 'function'
  ? (fn) => setImmediate(fn)
  : (() => {
      const ch = new MessageChannel();
      const queue = [];
      ch.port1.onmessage = () => queue.shift()();
      return (fn) => { queue.push(fn); ch.port2.postMessage(0); };
    })();

async function fileBytes(f) {
  const d = f.data ?? f;
  if (d instanceof Uint8Array) return d;
  if (d instanceof ArrayBuffer) return new Uint8Array(d);
  if (ArrayBuffer.isView(d)) return new Uint8Array(d.buffer, d.byteOffset, d.byteLength);
  if (typeof d === 'string') return new TextEncoder().encode(d);
  if (d && typeof d.arrayBuffer === 'function') return new Uint8Array(await d.arrayBuffer());
  throw new TypeError(`file ${f.name}: data must be bytes, a string or a Blob`);
}

function mtimeOf(f) {
  const t = f.mtime ?? f.lastModified;
  if (t instanceof Date) return Math.floor(t.getTime() / 1000);
  if (typeof t === 'number') return Math.floor(t > 1e11 ? t / 1000 : t);  // ms (Blob) or s
  return 0;
}

/**
 * One instance of the engine and the ports it serves. The functions send and
 * receive below use one shared engine; create another for a fake clock.
 */
export class Engine {
  static async create(options = {}) {
    return new Engine(await loadModule(options), options);
  }

  constructor(capi, options = {}) {
    this.capi = capi;
    this.clock = options.clock ?? systemClock;
    this.timers = options.timers ?? { setTimeout: (f, ms) => setTimeout(f, ms), clearTimeout: (h) => clearTimeout(h) };
    const rc = capi.ktAcquire(0, 255);
    if (rc < 0) throw new TransferError(rc, 0, { detail: 'ktAcquire(0, 255)' });
    this.free = Array.from({ length: 256 }, (_, i) => 255 - i);
    // The loop sleeps with the event loop: the library's yield after each step
    // would only cost. A packet goes out up to 10 times, as lrzsz does.
    capi.ktSetParameter(0, C.ParStepYield, 0);
    capi.ktSetParameter(0, C.ParRetryLimit, 10);
    // As ktx: no pause before a file's first check value unless asked (hold).
    capi.ktSetParameter(0, C.ParFirstHold, 0);
  }

  /**
   * Library-wide settings (every port): timeUnitMs, startTimeout (s), padChar,
   * waitFactor, retries, holdMs (pause before a file's first check value, for
   * receivers that need one; default 0 as ktx), debug (0..3), existing ('replace' | 'keep'), resume,
   * window, escapeControl. Throws RangeError for a value the library refuses.
   */
  configure(settings = {}) {
    const put = (name, code, value) => {
      const rc = this.capi.ktSetParameter(0, code, value);
      if (rc < 0 && code !== C.ParPadChar) throw new RangeError(`${name} = ${value} refused: ${resultText(rc)} (${rc})`);
    };
    const s = settings;
    if (s.timeUnitMs !== undefined) {
      if (!(s.timeUnitMs >= 1)) throw new RangeError('timeUnitMs must be 1 or more');
      put('timeUnitMs', C.ParTimeUnit, s.timeUnitMs | 0);
    }
    if (s.startTimeout !== undefined) {
      if (!(s.startTimeout >= 1)) throw new RangeError('startTimeout must be 1 or more seconds');
      put('startTimeout', C.ParStartTimeout, s.startTimeout | 0);
    }
    if (s.padChar !== undefined) put('padChar', C.ParPadChar, s.padChar & 0xff);
    if (s.waitFactor !== undefined) put('waitFactor', C.ParWaitFactor, s.waitFactor | 0);
    if (s.retries !== undefined) put('retries', C.ParRetryLimit, s.retries | 0);
    if (s.holdMs !== undefined) put('holdMs', C.ParFirstHold, s.holdMs | 0);
    if (s.existing !== undefined) {
      if (s.existing !== 'replace' && s.existing !== 'keep') throw new RangeError("existing must be 'replace' or 'keep'");
      put('existing', C.ParExisting, s.existing === 'keep' ? C.KT_EXISTING_KEEP : C.KT_EXISTING_REPLACE);
    }
    if (s.resume !== undefined) put('resume', C.ParZResume, s.resume ? 1 : 0);
    if (s.window !== undefined) put('window', C.ParZWindow, s.window | 0);
    if (s.escapeControl !== undefined) put('escapeControl', C.ParZEscapeCtl, s.escapeControl ? 1 : 0);
    if (s.debug !== undefined) this.capi.ktDebug(s.debug | 0);
  }

  /** Send files ([{name, data, mtime?}] or Blobs/Files) over line. */
  async send(line, files, options = {}) {
    const proto = protocolOf(options.protocol);
    const list = Array.isArray(files) ? files : [files];
    if (list.length === 0) throw new TypeError('no files to send');
    if (!proto.batch && list.length !== 1) throw new TypeError(`${proto.name} sends one file; use ymodem or zmodem for several`);
    const table = new Map();
    for (const f of list) {
      const name = String(f.name ?? '');
      // The library takes the list comma-separated and sends base names.
      if (!name || /[,/\\]/.test(name)) throw new TypeError(`file name ${JSON.stringify(name)}: a base name without ',' is needed`);
      if (table.has(name)) throw new TypeError(`file ${name} is given twice`);
      table.set(name, { data: await fileBytes(f), mtime: mtimeOf(f) });
    }
    const fs = {
      writable: false,
      read: (name) => table.get(name),
      exists: (name) => table.has(name),
      partial: () => null,
      created: () => {},
    };
    return this.run(line, proto, true, fs, options, (port) =>
      this.capi.ktStartTx(port, [...table.keys()].join(','), proto.oneK, proto.batch));
  }

  /** Receive files over line; each is handed to options.onFile as it completes. */
  async receive(line, options = {}) {
    const proto = protocolOf(options.protocol);
    const name = String(options.name ?? 'received.bin');
    if (!proto.batch && (!name || /[/\\]/.test(name))) throw new TypeError(`name ${JSON.stringify(name)}: a base name is needed`);
    const made = new Map();
    const fs = {
      writable: true,
      read: (n) => { const f = made.get(n); return f && { data: f.bytes(), mtime: f.mtime }; },
      exists: (n) => made.has(n),
      partial: (n) => made.get(n) ?? null,
      created: (n, f) => made.set(n, f),
    };
    // A receiver asks again and again for as long as nobody sends: like ktx it
    // gives up after 60 s unless told otherwise (0: never).
    options = { timeout: 60, ...options };
    return this.run(line, proto, false, fs, options, (port) =>
      this.capi.ktStartRx(port, name, proto.start, proto.batch), made);
  }

  async run(line, proto, sending, fs, options, arm, made = null) {
    const { signal } = options;
    if (signal?.aborted) throw new TransferError(C.KT_ABORTED, 0, { detail: 'aborted before the start' });
    const port = this.free.pop();
    if (port === undefined) throw new TransferError(C.KT_PORT_RANGE, 0, { detail: 'all 256 ports are busy' });
    const capi = this.capi;
    const host = capi.host;
    host.ports.delete(port);
    const q = host.queues(port);
    host.fileSystems.set(port, fs);
    capi.ktSetString(port, C.StrDirectory, portDirectory(port));
    let inFlight = 0;  // bytes of writes whose promise has not settled
    q.txPending = () => inFlight + (line.pending ? line.pending() : 0);

    let wakeUp = null;
    const wake = () => { if (wakeUp) { const w = wakeUp; wakeUp = null; w(); } };
    let lineError = null;
    // A line whose write takes the bytes at once (no promise) empties the
    // queue that the engine's wake was reckoned from.
    let handedOver = false;
    const flush = () => {
      const out = q.drainTx();
      if (!out) return null;
      let r;
      try { r = line.write(out); } catch (e) { lineError = e; q.failed = true; return null; }
      if (!r || typeof r.then !== 'function') { handedOver = true; return null; }
      inFlight += out.length;
      return r.then(() => { inFlight -= out.length; wake(); },
        (e) => { inFlight -= out.length; lineError = e; q.failed = true; wake(); });
    };

    const messages = [];
    const drainMessages = () => {
      for (let m; (m = capi.ktGetMessage(port)) !== null;) {
        messages.push(m);
        if (messages.length > 20) messages.shift();
        options.onMessage?.(m);
      }
    };

    const result = { protocol: proto.name, sending, files: [], skipped: [], seconds: 0 };
    const t0 = this.clock();
    const baseName = (n) => n.replace(/^p\d+[\\/]/, '');
    const fileEvent = () => {
      const ev = capi.ktGetParameter(port, C.ParFileEvent);
      if (ev === C.KT_FILE_NONE) return;
      started = true;
      const name = baseName(capi.ktGetFileName(port)) || (proto.batch ? '' : options.name ?? 'received.bin');
      const reason = capi.ktGetParameter(port, C.ParFileReason);
      const bytes = capi.ktGetParameter(port, C.ParFileBytes);
      const info = {
        name,
        size: bytes,
        status: ev === C.KT_FILE_DONE ? 'done' : ev === C.KT_FILE_SKIPPED ? 'skipped' : 'incomplete',
        complete: ev === C.KT_FILE_DONE,
        reason: reason ? reasonText(reason) : '',
        mtime: null,
      };
      if (made && ev !== C.KT_FILE_SKIPPED) {
        const f = made.get(name);
        if (f) {
          info.data = f.bytes();
          info.size = f.size;
          info.mtime = f.mtime ? new Date(f.mtime * 1000) : null;
          made.delete(name);  // handed over: the engine is done with it
          made.set(name, { bytes: () => new Uint8Array(0), size: 0, mtime: f.mtime, handedOver: true });
        }
      } else if (!made) {
        const f = fs.read(name);
        if (f) info.mtime = f.mtime ? new Date(f.mtime * 1000) : null;
      }
      (ev === C.KT_FILE_SKIPPED ? result.skipped : result.files).push(info);
      try { options.onFile?.(info); } catch (e) { callbackError = callbackError ?? e; }
    };

    let lastProgress = -1, lastKey = '', callbackError = null, expired = '';
    const progress = (force) => {
      if (!options.onProgress) return;
      const now = this.clock();
      const bytes = capi.ktGetParameter(port, sending ? C.ParBytesSent : C.ParBytesReceived);
      const size = capi.ktGetParameter(port, C.ParFileSize);
      const name = baseName(capi.ktGetFileName(port));
      // No file yet: a receiver has no name before the file's header, and a
      // sender's name is the whole list before its first file.
      if (!name || (sending && name.includes(','))) return;
      const key = `${name}:${bytes}`;
      if (key === lastKey || (!force && now - lastProgress < 50)) return;
      lastKey = key; lastProgress = now;
      try { options.onProgress({ name, bytes, size, state: capi.ktGetParameter(port, C.ParState) }); }
      catch (e) { callbackError = callbackError ?? e; }
    };

    let aborted = false, started = false;
    let timer = null, timerDue = 0;
    const timeoutMs = options.timeout ? options.timeout * 1000 : 0;
    const onAbort = () => { aborted = true; wake(); };
    signal?.addEventListener('abort', onAbort, { once: true });
    let detach = () => {};
    try {
      if (line.open) await line.open();
      detach = line.attach({
        data: (b) => { q.push(b instanceof Uint8Array ? b : new Uint8Array(b)); wake(); },
        close: (e) => { lineError = lineError ?? e ?? null; q.failed = true; wake(); },
        drain: () => wake(),
      }) ?? (() => {});
      const armed = arm(port);
      if (armed < 0) throw new TransferError(armed, 0, { messages });
      let code = null, state = 0;
      for (;;) {
        let next = 0;
        for (let i = 0; i < BURST; i++) {
          const r = capi.ktDriver(port);
          fileEvent();
          if (r <= 0) {
            code = r < 0 ? r : capi.ktGetParameter(port, C.ParErrorCode);
            state = capi.ktGetParameter(port, C.ParErrorState);
            break;
          }
          if (aborted || callbackError) break;
          next = capi.ktGetParameter(port, C.ParNextWake);
          if (next > 0) break;
        }
        if (!started && code === null) {
          started = capi.ktGetParameter(port, sending ? C.ParBytesSent : C.ParBytesReceived) > 0 ||
            !WAITING.has(capi.ktGetParameter(port, C.ParState));
          if (!started && timeoutMs) {
            const left = timeoutMs - (this.clock() - t0);
            if (left <= 0) {
              state = await this.cancel(port, q, sending, proto, flush);
              code = sending ? C.KT_NO_STARTUP : C.KT_TIMED_OUT;
              expired = `nothing started within ${options.timeout} s`;
              drainMessages();
              break;
            }
            if (next > left) next = Math.ceil(left);
          }
        }
        drainMessages();
        handedOver = false;
        const pending = flush();
        if (code !== null) {
          if (pending) await pending;
          break;
        }
        if (handedOver && next > 0) next = capi.ktGetParameter(port, C.ParNextWake);
        if (aborted || callbackError) {
          state = await this.cancel(port, q, sending, proto, flush, aborted ? 'aborted' : 'callback');
          code = C.KT_ABORTED;
          drainMessages();
          break;
        }
        progress(false);
        await new Promise((resolve) => {
          wakeUp = resolve;
          if (q.rxCount > 0 && next > 0) { wake(); return; }
          if (next === 0) { macrotask(wake); return; }
          if (next >= NEVER) return;
          // One timer stays armed across waits: most waits end early, by a
          // byte, and a timer made and cleared for each packet costs more than
          // the packet. A timer due sooner than needed only adds a step.
          const due = this.clock() + next;
          if (timer !== null && timerDue <= due) return;
          if (timer !== null) this.timers.clearTimeout(timer);
          timerDue = due;
          timer = this.timers.setTimeout(() => { timer = null; wake(); }, next);
        });
      }
      progress(true);
      result.seconds = (this.clock() - t0) / 1000;
      if (callbackError) throw callbackError;
      if (code !== 0) {
        const detail = expired || (lineError ? String(lineError.message ?? lineError) : aborted ? 'aborted by the signal' : '');
        const err = new TransferError(code, state, { messages: [...messages], result, detail });
        if (aborted && signal.reason !== undefined) err.cause = signal.reason;
        throw err;
      }
      return result;
    } finally {
      if (timer !== null) this.timers.clearTimeout(timer);
      signal?.removeEventListener('abort', onAbort);
      try { detach(); } catch { /* the line is given back as it is */ }
      capi.ktAbort(port);
      host.fileSystems.delete(port);
      host.ports.delete(port);
      this.free.push(port);
    }
  }

  // Ends the port's transfer and tells the peer: three CANs (ZMODEM: eight,
  // then ten backspaces that erase them from a terminal; Kermit: an error
  // packet). A sender first lets
  // a packet half written go out whole, or the receiver would take the CANs as
  // its rest. Answers the state the transfer was in.
  async cancel(port, q, sending, proto, flush) {
    const capi = this.capi;
    for (let i = 0; sending && i < 4096 && MID_PACKET.has(capi.ktGetParameter(port, C.ParState)); i++) capi.ktDriver(port);
    const state = capi.ktGetParameter(port, C.ParState);
    capi.ktAbort(port);
    q.txLen = 0;
    const seq = proto.batch === C.KT_ZMODEM ? [...Array(8).fill(CAN), ...Array(10).fill(BS)]
      : proto.batch === C.KT_KERMIT ? kermitErrorPacket() : [CAN, CAN, CAN];
    q.put(seq);
    const p = flush();
    if (p) await Promise.race([p, new Promise((r) => this.timers.setTimeout(r, 1000))]);
    return state;
  }
}

let shared = null;
/** The engine that send and receive use, loaded on first use. */
export function sharedEngine(options) {
  shared ??= Engine.create(options);
  return shared;
}

/** Library-wide settings of the shared engine (see Engine.configure). */
export async function configure(settings) { (await sharedEngine()).configure(settings); }

/** Send files over line; resolves with the result, rejects with a TransferError. */
export async function send(line, files, options) { return (await sharedEngine()).send(line, files, options); }

/** Receive files over line; resolves with the result, rejects with a TransferError. */
export async function receive(line, options) { return (await sharedEngine()).receive(line, options); }
