// Fixtures of the package's tests: peers run as child processes whose standard
// input and output are the line, files made here, and a virtual clock.
import { spawn } from 'node:child_process';
import { mkdtempSync, writeFileSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { nodeStreamLine } from '../index.js';

const here = dirname(fileURLToPath(import.meta.url));
export const KTX = process.env.KTX ?? resolve(here, '../../../build/tools/ktx/ktx');

/** Bytes that a line must carry untouched: every value, the protocols' control bytes among them. */
export function pattern(length, seed) {
  const out = new Uint8Array(length);
  let x = seed >>> 0 || 1;
  for (let i = 0; i < length; i++) {
    x ^= x << 13; x >>>= 0; x ^= x >>> 17; x ^= x << 5; x >>>= 0;
    out[i] = x & 0xff;
  }
  // Runs of the bytes that a careless escape or a cancel check would eat.
  out.set([0x18, 0x18, 0x11, 0x13, 0x10, 0x0d, 0x40, 0x0d, 0xff, 0x00], Math.min(100, length - 10));
  return out;
}

// Sizes that end inside a packet, so the last packet is short and the fill or
// the announced size has to cut it right.
export const FILES = [
  { name: 'alpha.bin', data: pattern(70_003, 1), mtime: new Date('2024-03-01T12:00:00Z') },
  { name: 'beta.txt', data: pattern(1_000, 2), mtime: new Date('2023-07-15T08:30:00Z') },
];

export function tempDir() { return mkdtempSync(join(tmpdir(), 'ktv32-js-')); }
export function removeDir(dir) { rmSync(dir, { recursive: true, force: true }); }

export function putFiles(dir, files) {
  for (const f of files) writeFileSync(join(dir, f.name), f.data);
}
export function readFile(dir, name) { return new Uint8Array(readFileSync(join(dir, name))); }

/** A peer on pipes: its line for the package, and its end. */
export function peer(cmd, args, cwd) {
  const child = spawn(cmd, args, { cwd, stdio: ['pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (b) => { stderr += b; });
  child.stdin.on('error', () => {});  // a peer that ends first closes its input
  const exited = new Promise((res) => child.on('close', (code, sig) => res({ code, signal: sig, stderr })));
  return { child, line: nodeStreamLine(child.stdout, child.stdin), exited };
}

/**
 * Virtual time for a silent line: the clock stands still while anything else
 * can run, and jumps to the earliest timer when only timers are left.
 */
export function virtualTime() {
  let now = 0;
  const timers = new Set();
  const advance = () => setImmediate(() => {
    if (timers.size === 0) return;
    let first = null;
    for (const t of timers) if (!first || t.at < first.at) first = t;
    timers.delete(first);
    now = first.at;
    first.fn();
  });
  return {
    clock: () => now,
    timers: {
      setTimeout(fn, ms) { const t = { at: now + ms, fn }; timers.add(t); advance(); return t; },
      clearTimeout(t) { timers.delete(t); },
    },
  };
}

/** A line that takes every byte and never answers. */
export function silentLine() {
  const written = [];
  return { written, attach() { return () => {}; }, write(b) { written.push(...b); } };
}
