// The pages in daily use: the session list (most recent first, compact rows, ending the
// detached sessions), the terminal page on a phone (one bar, the actions behind "⋯", at
// least 20 rows with the on-screen keyboard open), and the small things around them.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService, trustTestSshServer, waitFor } from './support/service.mjs';
import { inBrowser, waitForShell } from './support/browser.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true } };
// A 390x844 phone with its on-screen keyboard open: Chrome for Android resizes the page
// (interactive-widget=resizes-content) to what the keyboard and the browser's bars leave,
// about 490 px; window.innerHeight and visualViewport.height both shrink to it. (The page
// before this layout kept 14 rows at that height.)
const KEYBOARD_OPEN = { width: 390, height: 490 };

const sessionIds = async (service, token) => (await service.api('/api/sessions', { token })).body.sessions.map((s) => s.id);

// Opens a local terminal named `name` and gives its session id.
async function openTerminal(page, service, name) {
  await page.goto(`${service.url}/terminal/local?name=${encodeURIComponent(name)}`);
  await waitForShell(page);
  await page.waitForURL(/session=pelmora_/);
  return page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
}

describe('daily use', () => {
  let service;
  let token;
  const password = 'e2e-secret';

  before(async () => {
    service = await startService('daily-use');
    token = await service.setUpPassword(password);
  });

  after(async () => {
    await service?.dispose();
  });

  test('the session list shows the latest first in compact rows, and ends the detached ones after listing them', async (t) => {
    await inBrowser(t, { token }, async (page, browser) => {
      // Three terminals left in turn (oldest first), and one still open in another page.
      const detached = [];
      for (const name of ['e2e-first', 'e2e-second', 'e2e-third']) {
        detached.push(await openTerminal(page, service, name));
        await Promise.all([page.waitForURL(`${service.url}/`), page.click('#detach')]);
      }
      const livePage = await browser.context.newPage();
      const live = await openTerminal(livePage, service, 'e2e-live');

      await page.goto(`${service.url}/`);
      const rows = page.locator('#sessions-list .session-row');
      await waitFor(async () => (await rows.count()) === 4, { what: 'four sessions listed' });
      const listed = await rows.evaluateAll((nodes) => nodes.map((node) => ({
        id: node.dataset.id,
        mark: node.querySelector('.live-mark').dataset.state,
        text: node.innerText,
        height: node.getBoundingClientRect().height,
      })));
      assert.deepEqual(listed.map((row) => row.id), [live, ...detached.slice().reverse()]);
      assert.deepEqual(listed.map((row) => row.mark), ['live', 'detached', 'detached', 'detached']);
      for (const row of listed) {
        assert.match(row.text, /本地/);
        assert.match(row.text, /刚刚|\d+ 分钟前/, row.text);
        assert.ok(row.text.includes(row.id), `the whole id is shown: ${row.text}`);
        assert.ok(row.height <= 64, `a compact row: ${row.height} px`);
      }

      await page.click('#clean-detached');
      const confirmation = page.locator('.confirm-dialog[open]');
      const names = await confirmation.locator('.cleanup-list li strong').allInnerTexts();
      assert.deepEqual(names.sort(), ['e2e-first', 'e2e-second', 'e2e-third']);
      await confirmation.locator('button', { hasText: '全部结束' }).click();
      await page.locator('#sessions-status[data-tone="ok"]', { hasText: '已结束 3 个会话' }).waitFor();
      assert.deepEqual(await sessionIds(service, token), [live]);
      for (const id of detached) assert.notEqual(service.tmux('has-session', '-t', `=${id}`).status, 0, id);
      assert.equal(service.tmux('has-session', '-t', `=${live}`).status, 0);
      assert.equal(await page.locator('#clean-detached').isHidden(), true);
      await livePage.close();
    });
  });

  test('on a phone the connections come before the sessions, within the first screen', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.locator('#main-content:not([hidden])').waitFor();
      const newRemote = await page.locator('#new-remote').boundingBox();
      const sessions = await page.locator('#sessions-card').boundingBox();
      assert.ok(newRemote.y + newRemote.height <= 844, `"新建连接" at ${newRemote.y}`);
      assert.ok(sessions.y > newRemote.y, 'the session list below the connections');
    });
  });

  test('on a phone the terminal bar is one line with the tabs, the actions behind "⋯", and 20 rows stay with the keyboard open', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page) => {
      await openTerminal(page, service, 'e2e-phone-one');
      await page.click('#new-tab');
      await page.click('.new-tab-dialog button[type=submit]');
      await waitFor(() => page.evaluate(() => window.pelmoraTerminal.tabs.length === 2
        && window.pelmoraTerminal.connection?.state === 'open'), { what: 'a second tab' });

      const bar = await page.locator('.terminal-bar').boundingBox();
      const tabs = await page.locator('#tab-strip').boundingBox();
      assert.ok(bar.height <= 56, `one line: ${bar.height} px`);
      assert.ok(tabs.y >= bar.y && tabs.y + tabs.height <= bar.y + bar.height, 'the tabs inside the bar');
      assert.equal(await page.locator('#open-search').isVisible(), false, 'the actions wait in the menu');
      const active = await page.locator('.tab[aria-selected="true"]').boundingBox();
      assert.ok(active.x >= tabs.x - 1 && active.x + active.width <= tabs.x + tabs.width + 1, 'the active tab is in view');

      // The menu opens, and a choice closes it again.
      await page.click('#bar-menu-toggle');
      assert.equal(await page.getAttribute('#bar-menu-toggle', 'aria-expanded'), 'true');
      await page.click('#open-search');
      await page.locator('#search-bar:not([hidden])').waitFor();
      assert.equal(await page.locator('#bar-actions').isVisible(), false);
      assert.equal(await page.getAttribute('#bar-menu-toggle', 'aria-expanded'), 'false');
      const searchBar = await page.locator('#search-bar').boundingBox();
      assert.ok(searchBar.height <= 56, `the search bar is one line: ${searchBar.height} px`);
      await page.click('#search-close');

      // The keyboard opens: the terminal keeps 20 rows, the extra keys stay on screen.
      await page.locator('.terminal-pane:not(.inactive) .xterm-helper-textarea').focus();
      await page.setViewportSize(KEYBOARD_OPEN);
      await waitFor(() => page.evaluate(() => window.innerHeight === 490), { what: 'the smaller viewport' });
      await page.waitForTimeout(300); // the fit follows on the next frame
      const rows = await page.evaluate(() => window.pelmoraTerminal.term.rows);
      assert.ok(rows >= 20, `${rows} rows with the keyboard open`);
      const keys = await page.locator('#extra-keys').boundingBox();
      assert.ok(keys.y + keys.height <= KEYBOARD_OPEN.height + 0.5, `extra keys end at ${keys.y + keys.height}`);
    });
  });

  test('on a desktop every action of the terminal bar is in sight, without a menu', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await openTerminal(page, service, 'e2e-desktop-bar');
      assert.equal(await page.locator('#bar-menu-toggle').isVisible(), false);
      for (const id of ['#open-search', '#open-palette', '#open-appearance', '#save-output', '#open-settings', '#detach', '#end-session']) {
        assert.equal(await page.locator(id).isVisible(), true, id);
      }
      assert.ok((await page.locator('.terminal-bar').boundingBox()).height <= 50);
    });
  });

  test('a key pair for a connection without its fields asks for them instead of the server\'s raw refusal', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#new-remote');
      await page.selectOption('#remote-auth-type', 'key');
      await page.click('#remote-generate-key');
      const status = page.locator('.remote-dialog .status[data-tone="error"]');
      await status.waitFor();
      assert.match(await status.innerText(), /请先填写名称、主机和用户名/);
      assert.doesNotMatch(await status.innerText(), /缺少必填字段/);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'remote-name');
      assert.deepEqual((await service.api('/api/remote-configs', { token })).body.configs, {});
    });
  });

  test('a wrong password in the dialog of a new connection is not answered with "edit this connection"', async (t) => {
    const port = process.env.PELMORA_E2E_SSH_PORT;
    if (!port) {
      t.skip('needs the test SSH server of run.sh');
      return;
    }
    await trustTestSshServer(service, token);
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#new-remote');
      await page.fill('#remote-name', 'e2e unsaved');
      await page.fill('#remote-host', '127.0.0.1');
      await page.fill('#remote-port', port);
      await page.fill('#remote-username', process.env.PELMORA_E2E_SSH_USER);
      await page.fill('#remote-password', 'not-the-password');
      await page.click('.remote-dialog button:has-text("测试连接")');
      const summary = page.locator('.remote-dialog .status .failure-summary');
      await summary.waitFor({ timeout: 30000 });
      assert.match(await summary.innerText(), /用户名或密码错误/);
      assert.doesNotMatch(await summary.innerText(), /编辑这个连接/);
    });
  });

  test('in an English browser both pages speak English, and the language switch brings Chinese back', async (t) => {
    // Every text of the page (hidden dialogs included) and every title, label and
    // placeholder; the terminal's own output and the switch's own "中文" aside.
    const chineseOnPage = (page) => page.evaluate(() => {
      const chinese = /[\u3400-\u9fff]/;
      const found = [];
      const skip = (node) => node.closest('noscript, script, .xterm-rows, .xterm-accessibility, [lang="zh-CN"]');
      const walker = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
      for (let node = walker.nextNode(); node; node = walker.nextNode()) {
        if (chinese.test(node.textContent) && !skip(node.parentElement)) found.push(node.textContent.trim());
      }
      for (const element of document.querySelectorAll('[title], [aria-label], [placeholder]')) {
        for (const name of ['title', 'aria-label', 'placeholder']) {
          const value = element.getAttribute(name);
          if (value && chinese.test(value) && !skip(element)) found.push(`${name}: ${value}`);
        }
      }
      if (chinese.test(document.title)) found.push(`title: ${document.title}`);
      return found;
    });
    // Names that earlier tests gave their sessions are the user's words, not the page's.
    for (const id of await sessionIds(service, token)) await service.api(`/api/sessions/${id}`, { method: 'DELETE', token });
    await inBrowser(t, { token, device: { locale: 'en-US' } }, async (page) => {
      await openTerminal(page, service, 'e2e-english');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
      assert.equal(await page.locator('#detach').innerText(), 'Detach');
      assert.deepEqual(await chineseOnPage(page), []);

      await Promise.all([page.waitForURL(`${service.url}/`), page.click('#detach')]);
      await page.locator('#sessions-list .session-row', { hasText: 'e2e-english' }).waitFor();
      assert.match(await page.locator('.session-row', { hasText: 'e2e-english' }).innerText(), /Local[\s\S]*just now/);
      assert.equal(await page.locator('#open-appearance').innerText(), 'Appearance');
      assert.deepEqual(await chineseOnPage(page), []);

      await Promise.all([page.waitForEvent('load'), page.selectOption('#language', 'zh')]);
      await page.locator('#main-content:not([hidden])').waitFor();
      assert.equal(await page.locator('#open-appearance').innerText(), '外观');
      assert.equal(await page.evaluate(() => document.documentElement.lang), 'zh-CN');
    });
  });

  test('keys typed while the connection is down are said to be lost, until it is back', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await openTerminal(page, service, 'e2e-keys-lost');
      await service.crash();
      const banner = page.locator('#banner:not([hidden])');
      await banner.waitFor();
      assert.doesNotMatch(await banner.innerText(), /没有发送/);
      await page.locator('.terminal-pane:not(.inactive) .xterm-helper-textarea').focus();
      await page.keyboard.type('echo lost');
      await banner.locator('.keys-lost', { hasText: '连接断开时键入的内容没有发送' }).waitFor();
      await service.start();
      await page.locator('#connection-state[data-state="open"]').waitFor({ timeout: 30000 });
      assert.equal(await page.locator('#banner .keys-lost').count(), 0);
    });
  });

  test('a backup import in one page changes the theme of a terminal page open beside it', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-daily-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    // A backup with the Dracula theme; then the default theme again.
    await service.api('/api/theme/save', { method: 'POST', token, json: { theme: 'dracula', fontSize: 14 } });
    const exported = await fetch(`${service.url}/api/backup/export`, {
      method: 'POST',
      headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
      body: JSON.stringify({ password }),
    });
    assert.equal(exported.status, 200);
    const archive = path.join(folder, 'dracula.tar.gz');
    fs.writeFileSync(archive, Buffer.from(await exported.arrayBuffer()));
    await service.api('/api/theme/reset', { method: 'DELETE', token });

    await inBrowser(t, { token }, async (terminalPage, browser) => {
      await openTerminal(terminalPage, service, 'e2e-theme-follows');
      const background = () => terminalPage.evaluate(() => window.pelmoraTerminal.term.options.theme.background);
      assert.equal(await background(), '#282c34');

      const listPage = await browser.context.newPage();
      await listPage.goto(`${service.url}/`);
      await listPage.click('#open-backup');
      await listPage.setInputFiles('#backup-file', archive);
      await listPage.fill('#backup-import-password', password);
      await listPage.click('#backup-import');
      await listPage.locator('.confirm-dialog button', { hasText: '导入并替换' }).click();
      await listPage.locator('.backup-dialog .status[data-tone="ok"]').waitFor();

      await waitFor(async () => (await background()) === '#282a36', { what: 'the Dracula background without a reload' });
      await listPage.close();
    });
  });
});
