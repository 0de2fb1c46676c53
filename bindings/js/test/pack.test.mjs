// npm pack makes a tarball that installs offline into a fresh project, and the
// installed package moves a file between two of its own lines.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync, readdirSync } from 'node:fs';
import { join, dirname, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { tempDir, removeDir } from './helpers.mjs';

const pkg = resolve(dirname(fileURLToPath(import.meta.url)), '..');

test('the packed tarball installs offline and runs', () => {
  const dir = tempDir();
  try {
    const env = { ...process.env, npm_config_cache: join(dir, 'cache'), npm_config_update_notifier: 'false' };
    execFileSync('npm', ['pack', '--silent', '--pack-destination', dir], { cwd: pkg, env, stdio: ['ignore', 'pipe', 'inherit'] });
    const tarball = readdirSync(dir).find((f) => f.endsWith('.tgz'));
    assert.ok(tarball, 'npm pack made no tarball');
    const app = join(dir, 'app');
    execFileSync('mkdir', ['-p', app]);
    writeFileSync(join(app, 'package.json'), '{"name":"app","version":"1.0.0","type":"module"}');
    execFileSync('npm', ['install', '--offline', '--no-audit', '--no-fund', '--silent', join(dir, tarball)], { cwd: app, env, stdio: ['ignore', 'pipe', 'inherit'] });
    writeFileSync(join(app, 'main.js'), `
import { send, receive } from 'ktv32';
// Two lines joined back to back: what one writes, the other receives.
function pair() {
  const ends = [{}, {}];
  for (const [me, other] of [[0, 1], [1, 0]]) {
    ends[me].attach = (h) => { ends[me].h = h; return () => { ends[me].h = null; }; };
    ends[me].write = (b) => { queueMicrotask(() => ends[other].h?.data(b)); };
  }
  return ends;
}
const [a, b] = pair();
const data = new Uint8Array(50000).map((_, i) => (i * 31) & 255);
const [, got] = await Promise.all([
  send(a, [{ name: 'x.bin', data }], { protocol: 'zmodem' }),
  receive(b, { protocol: 'zmodem' }),
]);
const f = got.files[0];
console.log(f.name, f.size, Buffer.from(f.data).equals(Buffer.from(data)));
`);
    const out = execFileSync('node', ['main.js'], { cwd: app, encoding: 'utf8' });
    assert.equal(out.trim(), 'x.bin 50000 true');
  } finally { removeDir(dir); }
});
