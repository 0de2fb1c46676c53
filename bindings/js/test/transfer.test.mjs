// The package against ktx and lrzsz over pipes: every protocol both ways, every
// byte compared; cancel by AbortSignal; a silent peer; two lines at once.
import { describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { send, receive, codes, Engine } from '../index.js';
import { FILES, KTX, tempDir, removeDir, putFiles, readFile, peer, pattern, virtualTime, silentLine } from './helpers.mjs';

const BATCH = ['ymodem', 'ymodem-g', 'zmodem', 'kermit'];
const filesFor = (proto) => (BATCH.includes(proto) ? FILES : FILES.slice(0, 1));
const XMODEM_NAME = 'alpha.bin';

// An XMODEM receiver keeps the sender's fill: the file, then 0x1A up to a
// multiple of 128.
function assertSame(got, want, proto, label) {
  if (BATCH.includes(proto)) {
    assert.equal(got.length, want.length, `${label}: size`);
    assert.ok(Buffer.from(got).equals(Buffer.from(want)), `${label}: bytes differ`);
    return;
  }
  assert.ok(got.length >= want.length && got.length - want.length < 1024, `${label}: size ${got.length}`);
  assert.ok(Buffer.from(got.subarray(0, want.length)).equals(Buffer.from(want)), `${label}: bytes differ`);
  assert.ok(got.subarray(want.length).every((b) => b === 0x1a), `${label}: fill`);
}

// The peer that receives what the package sends: program and arguments.
const RECEIVERS = [
  ['ktx', 'xmodem', () => [KTX, ['recv', '-P', 'xmodem', '-l', '-', '-q', XMODEM_NAME]]],
  ['ktx', 'xmodem-crc', () => [KTX, ['recv', '-P', 'xmodem-crc', '-l', '-', '-q', XMODEM_NAME]]],
  ['ktx', 'xmodem-1k', () => [KTX, ['recv', '-P', 'xmodem-1k', '-l', '-', '-q', XMODEM_NAME]]],
  ['ktx', 'ymodem', () => [KTX, ['recv', '-P', 'ymodem', '-l', '-', '-q']]],
  ['ktx', 'ymodem-g', () => [KTX, ['recv', '-P', 'ymodem-g', '-l', '-', '-q']]],
  ['ktx', 'zmodem', () => [KTX, ['recv', '-P', 'zmodem', '-l', '-', '-q']]],
  ['ktx', 'kermit', () => [KTX, ['recv', '-P', 'kermit', '-l', '-', '-q']]],
  ['lrzsz', 'xmodem', () => ['rx', ['-q', XMODEM_NAME]]],
  ['lrzsz', 'xmodem-crc', () => ['rx', ['-q', '-c', XMODEM_NAME]]],
  ['lrzsz', 'xmodem-1k', () => ['rx', ['-q', '-c', XMODEM_NAME]]],
  ['lrzsz', 'ymodem', () => ['rb', ['-q', '-y']]],
  ['lrzsz', 'zmodem', () => ['rz', ['-q', '-y']]],
];

// The peer that sends to the package; the names are appended.
const SENDERS = [
  ['ktx', 'xmodem', () => [KTX, ['send', '-P', 'xmodem', '-l', '-', '-q']]],
  ['ktx', 'xmodem-crc', () => [KTX, ['send', '-P', 'xmodem-crc', '-l', '-', '-q']]],
  ['ktx', 'xmodem-1k', () => [KTX, ['send', '-P', 'xmodem-1k', '-l', '-', '-q']]],
  ['ktx', 'ymodem', () => [KTX, ['send', '-P', 'ymodem', '-l', '-', '-q']]],
  ['ktx', 'ymodem-g', () => [KTX, ['send', '-P', 'ymodem-g', '-l', '-', '-q']]],
  ['ktx', 'zmodem', () => [KTX, ['send', '-P', 'zmodem', '-l', '-', '-q']]],
  ['ktx', 'kermit', () => [KTX, ['send', '-P', 'kermit', '-l', '-', '-q']]],
  ['lrzsz', 'xmodem', () => ['sx', ['-q']]],
  ['lrzsz', 'xmodem-crc', () => ['sx', ['-q']]],
  ['lrzsz', 'xmodem-1k', () => ['sx', ['-q', '-k']]],
  ['lrzsz', 'ymodem', () => ['sb', ['-q', '-k']]],
  ['lrzsz', 'ymodem-g', () => ['sb', ['-q']]],
  ['lrzsz', 'zmodem', () => ['sz', ['-q']]],
];

// The rows run at once: they share the one engine, each on a port of its own.
describe('send to a peer', { concurrency: true }, () => {
  for (const [who, proto, cmd] of RECEIVERS) {
    test(`${proto} to ${who}`, async () => {
      const dir = tempDir();
      try {
        const files = filesFor(proto);
        const [prog, args] = cmd();
        const p = peer(prog, args, dir);
        const seen = [];
        const r = await send(p.line, files, { protocol: proto, onFile: (f) => seen.push(f.name) });
        const end = await p.exited;
        assert.equal(end.code, 0, `${who}: ${end.stderr}`);
        assert.deepEqual(seen, files.map((f) => f.name));
        assert.deepEqual(r.files.map((f) => [f.name, f.status]), files.map((f) => [f.name, 'done']));
        for (const f of files) assertSame(readFile(dir, f.name), f.data, proto, f.name);
      } finally { removeDir(dir); }
    });
  }
});

describe('receive from a peer', { concurrency: true }, () => {
  for (const [who, proto, cmd] of SENDERS) {
    test(`${proto} from ${who}`, async () => {
      const dir = tempDir();
      try {
        const files = filesFor(proto);
        putFiles(dir, files);
        const [prog, args] = cmd();
        const p = peer(prog, [...args, ...files.map((f) => f.name)], dir);
        const handed = [];
        const r = await receive(p.line, { protocol: proto, name: XMODEM_NAME, onFile: (f) => handed.push(f) });
        const end = await p.exited;
        assert.equal(end.code, 0, `${who}: ${end.stderr}`);
        assert.deepEqual(handed.map((f) => f.name), files.map((f) => f.name));
        assert.equal(r.files.length, files.length);
        files.forEach((f, i) => {
          assertSame(handed[i].data, f.data, proto, f.name);
          assert.equal(handed[i].size, handed[i].data.length);
          assert.ok(handed[i].complete);
        });
      } finally { removeDir(dir); }
    });
  }

  test('a ZMODEM file keeps its time', async () => {
    const dir = tempDir();
    try {
      const f = FILES[1];
      putFiles(dir, [f]);
      const { utimesSync } = await import('node:fs');
      utimesSync(`${dir}/${f.name}`, f.mtime, f.mtime);
      const p = peer('sz', ['-q', f.name], dir);
      const r = await receive(p.line, { protocol: 'zmodem' });
      await p.exited;
      assert.equal(r.files[0].mtime?.getTime(), f.mtime.getTime());
    } finally { removeDir(dir); }
  });
});

// Aborting ends the promise with the library's code for it, and the peer ends
// too, on the cancel it was sent, not on a timeout of its own.
describe('cancel by AbortSignal', { concurrency: true, timeout: 30_000 }, () => {
  const big = [{ name: 'big.bin', data: pattern(8 << 20, 3) }];
  const cases = [
    ['zmodem', 'send', 'rz', ['-q', '-y']],
    ['ymodem', 'send', 'rb', ['-q', '-y']],
    ['ymodem', 'send', KTX, ['recv', '-P', 'ymodem', '-l', '-', '-q']],
    ['zmodem', 'receive', 'sz', ['-q', 'big.bin']],
    ['ymodem', 'receive', KTX, ['send', '-P', 'ymodem', '-l', '-', '-q', 'big.bin']],
    ['kermit', 'send', KTX, ['recv', '-P', 'kermit', '-l', '-', '-q']],
    ['kermit', 'receive', KTX, ['send', '-P', 'kermit', '-l', '-', '-q', 'big.bin']],
  ];
  for (const [proto, dirn, prog, args] of cases) {
    test(`${proto} ${dirn} with ${prog.split('/').pop()}`, async () => {
      const dir = tempDir();
      try {
        if (dirn === 'receive') putFiles(dir, big);
        const p = peer(prog, args, dir);
        const ac = new AbortController();
        const options = {
          protocol: proto,
          signal: ac.signal,
          onProgress: (x) => { if (x.bytes > 100_000) ac.abort(); },
        };
        const started = Date.now();
        const job = dirn === 'send' ? send(p.line, big, options) : receive(p.line, options);
        await assert.rejects(job, (e) => e.code === codes.KT_ABORTED && e.name === 'AbortError');
        const end = await p.exited;
        assert.notEqual(end.code, 0, 'the peer saw no cancel');
        // The peers' own give-up waits are 10 s and more.
        assert.ok(Date.now() - started < 8000, `the peer took ${Date.now() - started} ms to end`);
      } finally { removeDir(dir); }
    });
  }

  test('an aborted signal before the start rejects at once', async () => {
    const ac = new AbortController();
    ac.abort();
    const line = silentLine();
    await assert.rejects(send(line, FILES, { protocol: 'zmodem', signal: ac.signal }), (e) => e.code === codes.KT_ABORTED);
    assert.equal(line.written.length, 0);
  });
});

// On virtual time: the library's own waits (60 s to start by default) pass at once.
describe('a silent peer', () => {
  // Whether the end that waits speaks first: a receiver asks, a ZMODEM sender
  // asks the receiver to start, an X/YMODEM sender only listens.
  const cases = [
    ['send', 'zmodem', codes.KT_NO_STARTUP, true],
    ['send', 'ymodem', codes.KT_NO_STARTUP, false],
    ['send', 'xmodem', codes.KT_NO_STARTUP, false],
    ['receive', 'zmodem', codes.KT_TIMED_OUT, true],
    ['receive', 'ymodem', codes.KT_TIMED_OUT, true],
  ];
  for (const [dirn, proto, code, asks] of cases) {
    test(`${dirn} ${proto} rejects with ${code}`, async () => {
      const vt = virtualTime();
      const engine = await Engine.create(vt);
      const line = silentLine();
      const job = dirn === 'send' ? engine.send(line, filesFor(proto), { protocol: proto }) : engine.receive(line, { protocol: proto });
      await assert.rejects(job, (e) => {
        assert.equal(e.code, code, e.message);
        assert.equal(e.name, 'TransferError');
        return true;
      });
      assert.ok(vt.clock() >= (dirn === 'send' ? 60_000 : 10_000), `gave up after ${vt.clock()} ms`);
      assert.equal(line.written.length > 0, asks, `${line.written.length} bytes written`);
    });
  }
});

test('two lines at once', async () => {
  const a = tempDir(), b = tempDir();
  try {
    putFiles(b, FILES);
    const out = peer('rz', ['-q', '-y'], a);
    const inp = peer(KTX, ['send', '-P', 'ymodem', '-l', '-', '-q', ...FILES.map((f) => f.name)], b);
    const [sent, got] = await Promise.all([
      send(out.line, FILES, { protocol: 'zmodem' }),
      receive(inp.line, { protocol: 'ymodem' }),
    ]);
    assert.equal((await out.exited).code, 0);
    assert.equal((await inp.exited).code, 0);
    assert.equal(sent.files.length, 2);
    FILES.forEach((f, i) => {
      assertSame(readFile(a, f.name), f.data, 'zmodem', f.name);
      assertSame(got.files[i].data, f.data, 'ymodem', f.name);
    });
  } finally { removeDir(a); removeDir(b); }
});

describe('arguments', () => {
  const line = silentLine();
  const cases = [
    ['an unknown protocol', () => send(line, FILES, { protocol: 'hydra' }), /unknown protocol/],
    ['XMODEM with two files', () => send(line, FILES, { protocol: 'xmodem' }), /sends one file/],
    ['a name with a comma', () => send(line, [{ name: 'a,b', data: 'x' }], { protocol: 'zmodem' }), /without ','/],
    ['a name given twice', () => send(line, [FILES[0], FILES[0]], { protocol: 'zmodem' }), /twice/],
    ['no files', () => send(line, [], { protocol: 'zmodem' }), /no files/],
  ];
  for (const [what, call, re] of cases) test(what, () => assert.rejects(call(), re));
});
