// Headless Chromium driven over its DevTools protocol on a pipe
// (--remote-debugging-pipe: the browser reads commands on its fd 3 and writes
// answers and events on its fd 4, each a JSON text ended by a NUL byte).
import { spawn, execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

/** The system browser's path, or null when there is none. */
export function findChromium() {
  for (const name of [process.env.CHROMIUM, 'chromium', 'chromium-browser'].filter(Boolean)) {
    try {
      return execFileSync('sh', ['-c', `command -v "${name}"`], { encoding: 'utf8' }).trim() || null;
    } catch { /* not on PATH */ }
  }
  return null;
}

export async function launch(executable, { width = 1000, height = 1200 } = {}) {
  const profile = mkdtempSync(join(tmpdir(), 'ktv32-chromium-'));
  const args = ['--headless=new', '--remote-debugging-pipe', `--user-data-dir=${profile}`,
    '--no-first-run', '--no-default-browser-check', '--disable-gpu', `--window-size=${width},${height}`];
  // As root the browser runs only without its sandbox.
  if (process.getuid?.() === 0) args.push('--no-sandbox');
  const child = spawn(executable, [...args, 'about:blank'], { stdio: ['ignore', 'ignore', 'pipe', 'pipe', 'pipe'] });
  let stderr = '';
  child.stdio[2].on('data', (b) => { stderr = (stderr + b).slice(-4000); });
  const toBrowser = child.stdio[3], fromBrowser = child.stdio[4];
  let nextId = 1;
  const waiting = new Map();      // id -> {resolve, reject, method}
  const listeners = new Set();    // (message) => void, for events
  let buffered = Buffer.alloc(0);
  fromBrowser.on('data', (chunk) => {
    buffered = Buffer.concat([buffered, chunk]);
    for (let end; (end = buffered.indexOf(0)) >= 0;) {
      const msg = JSON.parse(buffered.subarray(0, end).toString('utf8'));
      buffered = buffered.subarray(end + 1);
      if (msg.id !== undefined && waiting.has(msg.id)) {
        const w = waiting.get(msg.id);
        waiting.delete(msg.id);
        if (msg.error) w.reject(new Error(`${w.method}: ${msg.error.message}`));
        else w.resolve(msg.result);
      } else {
        for (const l of listeners) l(msg);
      }
    }
  });
  const exited = new Promise((res) => child.on('exit', (code, sig) => {
    for (const w of waiting.values()) w.reject(new Error(`the browser ended (${code ?? sig}): ${stderr}`));
    waiting.clear();
    res();
  }));
  const command = (method, params = {}, sessionId) => new Promise((resolve, reject) => {
    const id = nextId++;
    waiting.set(id, { resolve, reject, method });
    toBrowser.write(JSON.stringify({ id, method, params, ...(sessionId ? { sessionId } : {}) }) + '\0');
  });

  /** A new tab: its commands, and a wait for one of its events. */
  async function newPage() {
    const { targetId } = await command('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await command('Target.attachToTarget', { targetId, flatten: true });
    const page = {
      command: (method, params) => command(method, params, sessionId),
      event(method, timeoutMs = 15_000) {
        return new Promise((resolve, reject) => {
          const t = setTimeout(() => { listeners.delete(l); reject(new Error(`no ${method} within ${timeoutMs} ms`)); }, timeoutMs);
          const l = (m) => {
            if (m.sessionId === sessionId && m.method === method) { clearTimeout(t); listeners.delete(l); resolve(m.params); }
          };
          listeners.add(l);
        });
      },
      /** The value of a JavaScript expression in the page (promises awaited). */
      async evaluate(expression) {
        const r = await page.command('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (r.exceptionDetails) throw new Error(`in the page: ${r.exceptionDetails.exception?.description ?? r.exceptionDetails.text}`);
        return r.result.value;
      },
      async navigate(url) {
        const loaded = page.event('Page.loadEventFired');
        const r = await page.command('Page.navigate', { url });
        if (r.errorText) throw new Error(`${url}: ${r.errorText}`);
        await loaded;
      },
      /** Polls expression until it is truthy; answers its value. */
      async until(expression, { timeoutMs = 30_000, everyMs = 10, what = expression } = {}) {
        const end = Date.now() + timeoutMs;
        for (;;) {
          const v = await page.evaluate(expression);
          if (v) return v;
          if (Date.now() > end) throw new Error(`the page did not come to: ${what}`);
          await new Promise((r) => setTimeout(r, everyMs));
        }
      },
      async setFiles(selector, files) {
        const { root } = await page.command('DOM.getDocument', {});
        const { nodeId } = await page.command('DOM.querySelector', { nodeId: root.nodeId, selector });
        await page.command('DOM.setFileInputFiles', { nodeId, files });
      },
      /** Drags files from outside the browser and drops them on the middle of the element. */
      async dropFiles(selector, files) {
        const [x, y] = await page.evaluate(`(() => { const r = document.querySelector(${JSON.stringify(selector)}).getBoundingClientRect(); return [r.x + r.width / 2, r.y + r.height / 2]; })()`);
        const data = { items: [], files, dragOperationsMask: 1 };   // 1: copy
        for (const type of ['dragEnter', 'dragOver', 'drop']) await page.command('Input.dispatchDragEvent', { type, x, y, data });
      },
      /** Runs source in every document the tab opens from now on, before its own scripts. */
      beforeEachDocument(source) {
        return page.command('Page.addScriptToEvaluateOnNewDocument', { source });
      },
      async screenshot() {
        const { data } = await page.command('Page.captureScreenshot', { format: 'png', captureBeyondViewport: true });
        return Buffer.from(data, 'base64');
      },
    };
    await page.command('Page.enable');
    await page.command('Runtime.enable');
    return page;
  }

  async function close() {
    command('Browser.close').catch(() => {});
    const killer = setTimeout(() => child.kill('SIGKILL'), 5000);
    await exited;
    clearTimeout(killer);
    rmSync(profile, { recursive: true, force: true });
  }

  return { newPage, close };
}
