// Output floods in a real browser: headless Chromium on a 1440x900 local terminal page of
// a real server. For each run, with the WebGL renderer and with the DOM renderer the page
// falls back to without WebGL, both with the page's flow control; with UNPACED=1 also the
// DOM renderer with its "flow:" texts dropped before they reach the socket ("unpaced", the
// page as it was before flow control):
//
//   cat     a CAT_MB file of numbered lines; the time until a marker after it is shown,
//           and whether every byte arrived (no skip to the screen on the way). Measured in
//           a browser without a test driver (bench/bare_browser.mjs), and once more in
//           the Playwright browser of the flood, whose DevTools reports slow the stream;
//   flood   `yes | head -c 300000000 | cat -n`, Ctrl+C after FLOOD_SECONDS; meanwhile the
//           latency of script calls into the page and the page's JS heap are sampled;
//           then the time from Ctrl+C until the prompt is on the cursor line.
//
// Prints one JSON line per run and the medians. Run through bench/browser.sh.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { startService, waitFor } from '../tests/e2e/support/service.mjs';
import { openBrowser, waitForShell } from '../tests/e2e/support/browser.mjs';
import { openBareBrowser } from './bare_browser.mjs';

const RUNS = Number(process.env.RUNS ?? 3);
const FLOOD_SECONDS = Number(process.env.FLOOD_SECONDS ?? 3);
const CAT_MB = Number(process.env.CAT_MB ?? 30);
const VIEWPORT = { width: 1440, height: 900 };
const PROMPT = 'bench-prompt> ';

// Counts the binary bytes and "restore_history:" frames the page receives; when `unpaced`,
// drops the page's "flow:" texts so the server streams as fast as tmux writes.
function instrumentSockets(unpaced) {
  window.benchReceived = { bytes: 0, screens: 0 };
  const addListener = WebSocket.prototype.addEventListener;
  WebSocket.prototype.addEventListener = function addEventListener(type, listener, options) {
    if (type !== 'message') return addListener.call(this, type, listener, options);
    return addListener.call(this, type, (event) => {
      if (typeof event.data === 'string') {
        if (event.data.startsWith('restore_history:')) window.benchReceived.screens += 1;
      } else {
        window.benchReceived.bytes += event.data.byteLength;
      }
      listener.call(this, event);
    }, options);
  };
  if (unpaced) {
    const send = WebSocket.prototype.send;
    WebSocket.prototype.send = function sendUnlessFlow(data) {
      if (typeof data === 'string' && data.startsWith('flow:')) return undefined;
      return send.call(this, data);
    };
  }
}

function median(values) {
  const sorted = [...values].sort((a, b) => a - b);
  const middle = Math.floor(sorted.length / 2);
  return sorted.length % 2 ? sorted[middle] : (sorted[middle - 1] + sorted[middle]) / 2;
}

function percentile(values, p) {
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
}

// The text of the line the cursor is on.
function cursorLine(page) {
  return page.evaluate(() => {
    const buffer = window.pelmoraTerminal.term.buffer.active;
    return buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '';
  });
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

async function openTerminal(page, service, name) {
  await page.goto(`${service.url}/`);
  await page.waitForSelector('#main-content:not([hidden])');
  await page.fill('#new-terminal-name', name);
  await page.click('#new-terminal-form button[type=submit]');
  await page.waitForURL(/\/terminal\/local\?session=/);
  await waitForShell(page);
  // A plain prompt that no flood line can look like.
  await typeLine(page, `PS1='${PROMPT}'; clear`);
  await page.waitForFunction((prompt) => {
    const buffer = window.pelmoraTerminal.term.buffer.active;
    return buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) === prompt;
  }, PROMPT, { timeout: 10000 });
}

async function measureFlood(page, cdp) {
  await typeLine(page, 'yes | head -c 300000000 | cat -n');
  const latencies = [];
  let heapPeak = 0;
  const end = Date.now() + FLOOD_SECONDS * 1000;
  while (Date.now() < end) {
    const started = performance.now();
    await page.evaluate(() => 1);
    latencies.push(performance.now() - started);
    const { usedSize } = await cdp.send('Runtime.getHeapUsage');
    heapPeak = Math.max(heapPeak, usedSize);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
  const interrupted = performance.now();
  await page.keyboard.press('Control+C');
  for (;;) {
    if ((await cursorLine(page)) === PROMPT) break;
    if (performance.now() - interrupted > 60000) throw new Error('no prompt within 60 s of Ctrl+C');
    await new Promise((resolve) => setTimeout(resolve, 5));
  }
  const promptMs = performance.now() - interrupted;
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  return {
    ctrlCToPromptMs: promptMs,
    scriptCallP50Ms: percentile(latencies, 50),
    scriptCallMaxMs: Math.max(...latencies),
    scriptCalls: latencies.length,
    heapPeakMB: Math.max(heapPeak, usedSize) / 1e6,
  };
}

// In the page: types the `cat` and resolves, once the marker after it is parsed, with the
// seconds it took and the output bytes and screens that arrived meanwhile.
function timeCatInPage(file) {
  return new Promise((resolve) => {
    const { term, connection } = window.pelmoraTerminal;
    const before = { ...window.benchReceived };
    const started = performance.now();
    const watch = term.onWriteParsed(() => {
      const buffer = term.buffer.active;
      const cursor = buffer.baseY + buffer.cursorY;
      for (let i = Math.max(0, cursor - 3); i <= cursor; i += 1) {
        if (buffer.getLine(i)?.translateToString(true) === 'cat-done-42') {
          watch.dispose();
          resolve({
            seconds: (performance.now() - started) / 1000,
            bytes: window.benchReceived.bytes - before.bytes,
            screens: window.benchReceived.screens - before.screens,
          });
          return;
        }
      }
    });
    connection.send(`cat ${file}; echo cat-done-$((40+2))\r`);
  });
}

function catFigures(file, { seconds, bytes, screens }) {
  const size = fs.statSync(file).size;
  // tmux turns each "\n" into "\r\n", so a whole stream is at least the file's size.
  return { catSeconds: seconds, catMBps: size / 1e6 / seconds, catWhole: bytes >= size && screens === 0 };
}

async function measureCat(page, file) {
  await typeLine(page, 'clear');
  await page.waitForTimeout(300);
  const timed = await page.evaluate(timeCatInPage, file);
  const { catMBps } = catFigures(file, timed);
  return { catDriverMBps: catMBps };
}

// The `cat` in a browser that no test driver instruments.
async function measureBareCat(service, token, file, { renderer, unpaced }, run) {
  const browser = await openBareBrowser({
    webgl: renderer === 'webgl',
    viewport: VIEWPORT,
    initScripts: [`localStorage.setItem('pelmora.token', ${JSON.stringify(token)})`, `(${instrumentSockets})(${unpaced})`],
  });
  try {
    const name = encodeURIComponent(`bench bare ${modeName({ renderer, unpaced })} ${run}`);
    await browser.navigate(`${service.url}/terminal/local?name=${name}`);
    const cursorLineIs = (pattern) => browser.evaluate(`(() => {
      const terminal = window.pelmoraTerminal;
      if (terminal?.connection?.state !== 'open') return false;
      const buffer = terminal.term.buffer.active;
      return ${pattern}.test(buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '');
    })()`);
    await waitFor(() => cursorLineIs(/[$#>]\s*$/), { timeout: 20000, what: 'the shell' });
    const used = await browser.evaluate('window.pelmoraTerminal.renderer');
    if (used !== renderer) throw new Error(`the bare page uses the ${used} renderer, not ${renderer}`);
    await browser.evaluate(`window.pelmoraTerminal.connection.send("PS1='${PROMPT}'; clear\\r")`);
    await waitFor(() => cursorLineIs(new RegExp(`^${PROMPT}$`)), { what: 'the bench prompt' });
    await new Promise((resolve) => setTimeout(resolve, 300));
    return catFigures(file, await browser.evaluate(`(${timeCatInPage})(${JSON.stringify(file)})`));
  } finally {
    await browser.close();
  }
}

async function oneRun(service, token, file, { renderer, unpaced }, run) {
  const bareCat = await measureBareCat(service, token, file, { renderer, unpaced }, run);
  const browser = await openBrowser({ token, webgl: renderer === 'webgl', viewport: VIEWPORT });
  try {
    await browser.context.addInitScript(instrumentSockets, unpaced);
    const { page } = browser;
    await openTerminal(page, service, `bench ${renderer} ${unpaced ? 'unpaced' : 'paced'} ${run}`);
    const used = await page.evaluate(() => window.pelmoraTerminal.renderer);
    if (used !== renderer) throw new Error(`the page uses the ${used} renderer, not ${renderer}`);
    const cdp = await browser.context.newCDPSession(page);
    // The cat first: the output file then starts empty, and the whole of it fits in the
    // file's bound even when the page falls behind.
    const cat = await measureCat(page, file);
    const flood = await measureFlood(page, cdp);
    return { mode: modeName({ renderer, unpaced }), run, ...flood, ...bareCat, ...cat };
  } finally {
    await browser.close();
  }
}

function writeNumberedFile(megabytes) {
  const file = path.join(fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-bench-cat-')), 'numbers.txt');
  const target = megabytes * 1e6;
  const lines = [];
  let size = 0;
  for (let n = 1; size < target; n += 1) {
    const line = `${String(n).padStart(9, '0')} the quick brown fox jumps over the lazy dog\n`;
    lines.push(line);
    size += line.length;
  }
  fs.writeFileSync(file, lines.join(''));
  fs.chmodSync(path.dirname(file), 0o755);
  return file;
}

const MODES = [{ renderer: 'webgl', unpaced: false }, { renderer: 'dom', unpaced: false }];
if (process.env.UNPACED === '1') MODES.push({ renderer: 'dom', unpaced: true });
function modeName({ renderer, unpaced }) {
  return `${renderer}${unpaced ? '-unpaced' : ''}`;
}

const service = await startService('browser-flood-bench');
const file = writeNumberedFile(CAT_MB);
const results = [];
try {
  const token = await service.setUpPassword();
  for (let run = 1; run <= RUNS; run += 1) {
    for (const mode of MODES) {
      const result = await oneRun(service, token, file, mode, run);
      console.log(JSON.stringify(result));
      results.push(result);
    }
  }
} finally {
  await service.dispose();
  fs.rmSync(path.dirname(file), { recursive: true, force: true });
}

const figures = ['ctrlCToPromptMs', 'scriptCallP50Ms', 'scriptCallMaxMs', 'heapPeakMB', 'catMBps', 'catDriverMBps'];
const medians = {};
for (const mode of MODES.map(modeName)) {
  const rows = results.filter((row) => row.mode === mode);
  medians[mode] = Object.fromEntries(figures.map((name) => [name, Number(median(rows.map((row) => row[name])).toFixed(2))]));
  medians[mode].catWhole = rows.every((row) => row.catWhole);
}
console.log(`medians of ${RUNS} runs:`);
console.log(JSON.stringify(medians, null, 2));
if (medians['dom-unpaced']) console.log(`cat rate paced/unpaced (DOM): ${(medians.dom.catMBps / medians['dom-unpaced'].catMBps).toFixed(2)}`);
console.log('targets (both renderers): Ctrl+C to prompt <= 300 ms, script call p50 <= 20 ms, heap < 30 MB, '
  + 'cat >= 20 MB/s and whole (catMBps: without a test driver; catDriverMBps: in the Playwright browser)');
