// Headless Chromium driven over a bare DevTools socket, for figures that a test driver
// would distort. Playwright turns on DevTools' network reports for its pages, and then
// every socket frame of the page also travels, base64-encoded, to the driver: in a 30 MB
// `cat` the browser process and the driver took about half a core of this 2-core machine,
// which the stream then lacked. This client speaks only the Page, Runtime and Emulation
// domains, so the page's socket runs as in a user's browser.
//
// Needs node's WebSocket client (node --experimental-websocket on node 20).

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromiumArgs } from '../tests/e2e/support/browser.mjs';

async function devtoolsPort(browser) {
  return new Promise((resolve, reject) => {
    let text = '';
    const read = (data) => {
      text += data;
      const found = /DevTools listening on ws:\/\/127\.0\.0\.1:(\d+)\//.exec(text);
      if (!found) return;
      // The rest of the browser's messages are read and dropped, so that it never blocks.
      browser.stderr.off('data', read);
      browser.stderr.resume();
      resolve(found[1]);
    };
    browser.stderr.on('data', read);
    browser.on('exit', (code) => reject(new Error(`chromium ended (${code}) before DevTools listened:\n${text}`)));
  });
}

/**
 * A fresh browser with one page of `viewport` size. `initScripts` (source texts) run in
 * every document the page loads, before its own scripts.
 */
export async function openBareBrowser({ webgl, viewport, initScripts = [] }) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-bench-chromium-'));
  const browser = spawn(process.env.PELMORA_CHROMIUM ?? '/usr/bin/chromium', [
    ...chromiumArgs(webgl), '--headless', '--remote-debugging-port=0', `--user-data-dir=${profile}`,
    `--window-size=${viewport.width},${viewport.height}`, 'about:blank',
  ], { stdio: ['ignore', 'ignore', 'pipe'], detached: true }); // a process group of its own
  const ended = new Promise((resolve) => browser.on('exit', resolve));
  // The browser's group (the browser and its helper processes) ends at once, so that none
  // writes to the profile while it is removed.
  const close = async () => {
    if (browser.exitCode === null) process.kill(-browser.pid, 'SIGTERM');
    await ended;
    fs.rmSync(profile, { recursive: true, force: true, maxRetries: 10, retryDelay: 100 });
  };
  try {
    const port = await devtoolsPort(browser);
    const targets = await (await fetch(`http://127.0.0.1:${port}/json/list`)).json();
    const socket = new WebSocket(targets.find((target) => target.type === 'page').webSocketDebuggerUrl);
    await new Promise((resolve, reject) => {
      socket.addEventListener('open', resolve);
      socket.addEventListener('error', () => reject(new Error('no DevTools connection')));
    });
    let lastId = 0;
    const answers = new Map();
    socket.addEventListener('message', (event) => {
      const message = JSON.parse(event.data);
      answers.get(message.id)?.(message);
      answers.delete(message.id);
    });
    const call = (method, params = {}) => new Promise((resolve, reject) => {
      lastId += 1;
      answers.set(lastId, (message) => (message.error ? reject(new Error(`${method}: ${message.error.message}`)) : resolve(message.result)));
      socket.send(JSON.stringify({ id: lastId, method, params }));
    });
    await call('Emulation.setDeviceMetricsOverride', { ...viewport, deviceScaleFactor: 1, mobile: false });
    await call('Page.enable');
    for (const source of initScripts) await call('Page.addScriptToEvaluateOnNewDocument', { source });
    return {
      /** The value of a page expression, awaited when it is a promise. */
      async evaluate(expression) {
        const { result, exceptionDetails } = await call('Runtime.evaluate', { expression, awaitPromise: true, returnByValue: true });
        if (exceptionDetails) throw new Error(`${expression.slice(0, 80)}: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
        return result.value;
      },
      navigate: (url) => call('Page.navigate', { url }),
      async close() {
        socket.close();
        await close();
      },
    };
  } catch (error) {
    await close();
    throw error;
  }
}
