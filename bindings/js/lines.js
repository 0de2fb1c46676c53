// Lines: anything with bytes in and out. A line is an object with
//   attach({data, close, drain}) -> detach   deliver received bytes to data(),
//                                            a hang-up to close(); detach()
//                                            stops and gives the line back
//   write(bytes) -> void | Promise           bytes to send (the line may keep them)
//   pending?() -> number                     bytes written that have not gone out
//   open?() -> Promise                       made ready before the transfer
// A terminal hands its line to a transfer and takes it back when the promise
// settles: between attach and detach no received byte reaches the terminal.

/** Node streams: a Duplex (a socket, a child's stdio pair) or a Readable and a Writable. */
export function nodeStreamLine(readable, writable = readable) {
  return {
    attach({ data, close, drain }) {
      const onEnd = () => close();
      const onError = (e) => close(e);
      // A stream destroyed on this side (a port or socket closed by the
      // program) says only 'close': no 'end', no 'error'. The readable's
      // alone: a writable that closes first (a peer that exits) may still
      // have its last bytes on their way in, and a write to it fails anyway.
      const onClose = () => close(new Error('the stream was closed'));
      readable.on('data', data);
      readable.on('end', onEnd);
      readable.on('error', onError);
      readable.on('close', onClose);
      writable.on('drain', drain);
      writable.on('error', onError);
      if (readable.isPaused?.()) readable.resume();
      return () => {
        readable.off('data', data);
        readable.off('end', onEnd);
        readable.off('error', onError);
        readable.off('close', onClose);
        writable.off('drain', drain);
        writable.off('error', onError);
        readable.pause?.();
      };
    },
    // Bytes the stream handed to the system at once (a pipe or a socket with
    // room) are gone: nothing to wait for. Bytes it had to keep make a
    // promise that settles once it has handed them on, so the engine's view
    // of its transmit queue (and its wake) follows the stream.
    // A write's failure that comes after the call reaches the transfer as the
    // stream's 'error' event.
    write(bytes) {
      let outcome = null, settle = null;   // outcome: true, or the write's error
      writable.write(bytes, (e) => { outcome = e ?? true; settle?.(); });
      if (outcome instanceof Error) throw outcome;
      if (outcome === true || !(writable.writableLength > 0)) return undefined;
      return new Promise((resolve, reject) => { settle = () => (outcome === true ? resolve() : reject(outcome)); });
    },
  };
}

/** The serialport package's port (a Duplex stream), opened at the rate asked if it is not open. */
export function serialPortLine(port) {
  const line = nodeStreamLine(port, port);
  line.open = () => (port.isOpen ? Promise.resolve()
    : new Promise((resolve, reject) => port.open((e) => (e ? reject(e) : resolve()))));
  return line;
}

// A WebSocket has no drain event: bufferedAmount only ever falls unseen. The
// socket may hold up to this many bytes (as a kernel's socket buffer would)
// before the engine sees a queue; past it a write's promise settles once the
// socket is back under it, looked at every few milliseconds while it is over.
const WS_SLACK = 64 * 1024;
const WS_LOOK_MS = 2;

/** A WebSocket (browser or Node's global): binary frames both ways; waits for it to open. */
export function webSocketLine(ws) {
  ws.binaryType = 'arraybuffer';
  let closed = false;
  let timer = null;
  const waiters = [];
  const look = () => {
    timer = null;
    if (closed || ws.readyState > 1 || (ws.bufferedAmount ?? 0) <= WS_SLACK) {
      for (const w of waiters.splice(0)) closed || ws.readyState > 1 ? w.reject(new Error('the WebSocket closed')) : w.resolve();
      return;
    }
    timer = setTimeout(look, WS_LOOK_MS);
  };
  return {
    open() {
      if (ws.readyState === 1) return Promise.resolve();
      if (ws.readyState > 1) return Promise.reject(new Error('the WebSocket is closed'));
      return new Promise((resolve, reject) => {
        const onOpen = () => { ws.removeEventListener('close', onClose); resolve(); };
        const onClose = () => { ws.removeEventListener('open', onOpen); reject(new Error('the WebSocket closed before it opened')); };
        ws.addEventListener('open', onOpen, { once: true });
        ws.addEventListener('close', onClose, { once: true });
      });
    },
    attach({ data, close }) {
      closed = false;
      const onMessage = (ev) => {
        if (ev.data instanceof ArrayBuffer) data(new Uint8Array(ev.data));
        else if (ArrayBuffer.isView(ev.data)) data(new Uint8Array(ev.data.buffer, ev.data.byteOffset, ev.data.byteLength));
        else if (typeof ev.data === 'string') data(new TextEncoder().encode(ev.data));
      };
      const onClose = (ev) => {
        closed = true;
        look();
        close(new Error(`the WebSocket closed (${ev?.code ?? 'no code'}${ev?.reason ? `: ${ev.reason}` : ''})`));
      };
      ws.addEventListener('message', onMessage);
      ws.addEventListener('close', onClose);
      if (ws.readyState > 1) onClose({ code: 'closed before the start' });
      return () => {
        ws.removeEventListener('message', onMessage);
        ws.removeEventListener('close', onClose);
        if (timer !== null) { clearTimeout(timer); timer = null; }
        for (const w of waiters.splice(0)) w.resolve();
      };
    },
    write(bytes) {
      if (ws.readyState !== 1) throw new Error('the WebSocket is not open');
      ws.send(bytes);
      if ((ws.bufferedAmount ?? 0) <= WS_SLACK) return undefined;
      return new Promise((resolve, reject) => {
        waiters.push({ resolve, reject });
        if (timer === null) timer = setTimeout(look, WS_LOOK_MS);
      });
    },
    pending() { return Math.max(0, (ws.bufferedAmount ?? 0) - WS_SLACK); },
  };
}

/**
 * A Web Serial port (navigator.serial). options.baudRate opens it at that rate
 * (115200 by default) when it is not open yet; an open port keeps its rate.
 */
export function webSerialLine(port, options = {}) {
  let writer = null;
  return {
    async open() {
      if (!port.readable) await port.open({ baudRate: options.baudRate ?? 115200, bufferSize: options.bufferSize ?? 65536 });
    },
    attach({ data, close }) {
      const reader = port.readable.getReader();
      writer = port.writable.getWriter();
      let stopped = false;
      (async () => {
        try {
          for (;;) {
            const { value, done } = await reader.read();
            if (done) break;
            if (value) data(value);
          }
          if (!stopped) close();
        } catch (e) {
          if (!stopped) close(e);
        }
      })();
      // Releasing the lock ends the read under way and leaves the stream
      // open with whatever it holds: bytes that come after the transfer (a
      // boot loader's prompt) are the terminal's. Cancelling would drop them.
      return () => {
        stopped = true;
        try { reader.releaseLock(); } catch { reader.cancel().catch(() => {}); }
        writer.releaseLock();
        writer = null;
      };
    },
    write(bytes) { return writer.write(bytes); },
  };
}
