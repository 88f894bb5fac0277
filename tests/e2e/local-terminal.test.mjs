// Local terminals in the browser against real tmux: typing, resuming after a reload and
// after a dropped connection, the session list, and deleting a session.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import {
  inBrowser, terminalLines, uniqueMarker, waitForConnectionState, waitForShell, waitForTerminalLine,
} from './support/browser.mjs';

async function openNewTerminal(page, service, name) {
  await page.goto(`${service.url}/`);
  await page.waitForSelector('#main-content:not([hidden])');
  await page.fill('#new-terminal-name', name);
  await page.click('#new-terminal-form button[type=submit]');
  await page.waitForURL(/\/terminal\/local\?session=pelmora_/);
  await waitForShell(page);
  return new URL(page.url()).searchParams.get('session');
}

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

describe('local terminal', () => {
  let service;
  let token;

  before(async () => {
    service = await startService('local-terminal');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  test('typed input reaches the shell at the browser size, and a reload resumes it with its history', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      const sessionId = await openNewTerminal(page, service, 'e2e typing');
      const marker = uniqueMarker('typed');

      await typeLine(page, `echo ${marker}`);
      await waitForTerminalLine(page, marker);

      // The first frame was the browser's size, so tmux's window matches the terminal.
      const size = await page.evaluate(() => ({ cols: window.pelmoraTerminal.term.cols, rows: window.pelmoraTerminal.term.rows }));
      await waitFor(() => service.tmux('display-message', '-p', '-t', `=${sessionId}:`, '#{window_width}x#{window_height}')
        .stdout.trim() === `${size.cols}x${size.rows}`, { what: `tmux window of ${size.cols}x${size.rows}` });

      await page.reload();
      await waitForConnectionState(page, 'open');
      assert.equal(new URL(page.url()).searchParams.get('session'), sessionId);
      await waitForTerminalLine(page, marker);

      const second = uniqueMarker('after-reload');
      await typeLine(page, `echo ${second}`);
      await waitForTerminalLine(page, second);
    });
  });

  test('pasted text that begins like a socket command reaches the program verbatim, in one binary frame', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await openNewTerminal(page, service, 'e2e paste');
      await page.evaluate(() => {
        window.sentFrames = [];
        const send = WebSocket.prototype.send;
        WebSocket.prototype.send = function recordedSend(data) {
          window.sentFrames.push(typeof data === 'string' ? `text:${data}` : `binary:${new TextDecoder().decode(data)}`);
          return send.call(this, data);
        };
      });
      // `read` takes raw lines: once the loop runs, bash has turned bracketed paste off.
      await typeLine(page, 'echo paste-$((1+1))-ready; for i in 1 2 3; do IFS= read -r l; printf \'got<%s>\\n\' "$l"; done');
      await waitForTerminalLine(page, 'paste-2-ready');
      const pastes = ['resize:80,24', 'flow:pause', 'close_terminal'];
      for (const text of pastes) await page.evaluate((pasted) => window.pelmoraTerminal.term.paste(`${pasted}\r`), text);
      for (const text of pastes) await waitForTerminalLine(page, `got<${text}>`);
      const frames = await page.evaluate(() => window.sentFrames);
      for (const text of pastes) assert.ok(frames.includes(`binary:${text}\r`), `one binary frame for ${text}: ${JSON.stringify(frames)}`);
      await waitForConnectionState(page, 'open');
    });
  });

  test('Ctrl+C in an output flood reaches the prompt at once, and the page then shows what tmux shows', async (t) => {
    await inBrowser(t, { token, viewport: { width: 1440, height: 900 } }, async (page) => {
      const sessionId = await openNewTerminal(page, service, 'e2e flood');
      await typeLine(page, "PS1='flood-prompt> '; clear");
      const cursorLine = () => page.evaluate(() => {
        const buffer = window.pelmoraTerminal.term.buffer.active;
        return buffer.getLine(buffer.baseY + buffer.cursorY)?.translateToString(true) ?? '';
      });
      await waitFor(async () => (await cursorLine()) === 'flood-prompt> ', { what: 'the plain prompt' });
      await typeLine(page, 'yes | head -c 300000000 | cat -n');
      await waitFor(async () => (await terminalLines(page)).some((line) => /^\s+\d{4,}\s+y$/.test(line)), { what: 'the flood' });
      await page.waitForTimeout(2000);

      const interrupted = Date.now();
      await page.keyboard.press('Control+C');
      await waitFor(async () => (await cursorLine()) === 'flood-prompt> ', { timeout: 20000, interval: 10, what: 'the prompt after Ctrl+C' });
      const promptMs = Date.now() - interrupted;
      // A few hundred ms on a quiet machine (bench/browser.sh); the bound leaves room for a
      // two-core machine busy compiling beside the browser (2.6 s seen). The whole flood
      // would take minutes.
      assert.ok(promptMs < 3000, `prompt ${promptMs} ms after Ctrl+C`);

      const visibleRows = () => page.evaluate(() => {
        const buffer = window.pelmoraTerminal.term.buffer.active;
        const rows = [];
        for (let i = 0; i < window.pelmoraTerminal.term.rows; i += 1) rows.push(buffer.getLine(buffer.viewportY + i)?.translateToString(true) ?? '');
        return rows.join('\n').trimEnd();
      });
      const tmuxScreen = () => service.tmux('capture-pane', '-p', '-t', `=${sessionId}:`).stdout
        .split('\n').map((line) => line.trimEnd()).join('\n').trimEnd();
      await waitFor(async () => (await visibleRows()) === tmuxScreen(), { timeout: 10000, what: 'the page showing the pane as tmux does' })
        .catch(async (error) => {
          assert.equal(await visibleRows(), tmuxScreen(), error.message);
        });
    });
  });

  test('the session list shows the terminal, and deleting it ends the tmux session and tells the open page', async (t) => {
    await inBrowser(t, { token }, async (page, browser) => {
      const sessionId = await openNewTerminal(page, service, 'e2e to delete');

      const list = await browser.context.newPage();
      await list.goto(`${service.url}/`);
      const row = list.locator(`#sessions-list .session-row[data-id="${sessionId}"]`);
      await row.waitFor();
      // A live terminal is listed once, under the name it was given.
      assert.match(await row.innerText(), /e2e to delete/);
      assert.equal(await list.locator(`#sessions-list .session-row[data-id="${sessionId}"]`).count(), 1);
      assert.match(await row.innerText(), /使用中/);

      await row.locator('button', { hasText: '删除' }).click();
      await list.locator('.confirm-dialog button', { hasText: '删除' }).click();
      await row.waitFor({ state: 'detached' });
      assert.notEqual(service.tmux('has-session', '-t', `=${sessionId}`).status, 0);

      // The terminal page that still shows the session gets a clear notice, not silence.
      await waitForConnectionState(page, 'exited');
      await page.locator('#banner', { hasText: '会话已结束' }).waitFor();
    });
  });

  test('a service restart keeps the open shell running, and the page resumes it by itself', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await openNewTerminal(page, service, 'e2e restart');
      const before = uniqueMarker('before-restart');
      const finished = uniqueMarker('finished');
      // The resumed page puts its cursor where tmux has it (below the command line), so the
      // line printed after the restart starts at its first column.
      await typeLine(page, `echo ${before}; sleep 4; echo ${finished}`);
      await waitForTerminalLine(page, before);

      await service.stop();
      await waitForConnectionState(page, 'reconnecting');
      await service.start();
      await waitForConnectionState(page, 'open', 40000);
      await waitForTerminalLine(page, before);
      await waitForTerminalLine(page, finished);
    });
  });

  test('a page whose session has gone says so and offers a new terminal', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      const session = await openNewTerminal(page, service, 'e2e gone');
      await service.crash();
      await waitForConnectionState(page, 'reconnecting');
      service.tmux('kill-session', '-t', `=${session}`);
      await service.start();
      await waitForConnectionState(page, 'gone', 40000);
      await page.locator('#banner', { hasText: '已不存在' }).waitFor();
      assert.equal(await page.locator('#banner button', { hasText: '重试' }).count(), 0);
      await page.locator('#banner a', { hasText: '打开新终端' }).click();
      await page.waitForURL(/\/terminal\/local\?session=pelmora_/);
      await waitForShell(page);
    });
  });

  test('a dropped connection reconnects by itself and resumes the same shell', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await openNewTerminal(page, service, 'e2e reconnect');
      const before = uniqueMarker('before-drop');
      await typeLine(page, `echo ${before}`);
      await waitForTerminalLine(page, before);

      await service.crash();
      await waitForConnectionState(page, 'reconnecting');
      await page.locator('#banner', { hasText: '重新连接' }).waitFor();

      await service.start();
      await waitForConnectionState(page, 'open', 40000);
      await waitForTerminalLine(page, before);

      const afterDrop = uniqueMarker('after-drop');
      await typeLine(page, `echo ${afterDrop}`);
      await waitForTerminalLine(page, afterDrop);
      const lines = await terminalLines(page);
      assert.equal(lines.filter((line) => line.trim() === afterDrop).length, 1);
    });
  });
});
