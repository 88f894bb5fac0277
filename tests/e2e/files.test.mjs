// Files of a local terminal in the browser: a file dropped on the terminal lands in the
// shell's folder, owned by the account; a name that exists asks before anything is
// replaced; the file panel lists the folder and its link downloads the file with a
// ticket for that one download in place of the token.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import { inBrowser, uniqueMarker, waitForShell } from './support/browser.mjs';

// Drops files (name -> text) on the terminal as a user's drag from the desktop would.
async function dropFiles(page, files) {
  await page.evaluate((entries) => {
    const transfer = new DataTransfer();
    for (const [name, text] of Object.entries(entries)) transfer.items.add(new File([text], name));
    const target = document.querySelector('#terminal-panes');
    for (const type of ['dragover', 'drop']) {
      target.dispatchEvent(new DragEvent(type, { dataTransfer: transfer, bubbles: true, cancelable: true }));
    }
  }, files);
}

describe('files of a local terminal', () => {
  let service;
  let token;
  let folder;

  before(async () => {
    service = await startService('files');
    token = await service.setUpPassword();
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-files-'));
    fs.chmodSync(folder, 0o755);
    fs.chownSync(folder, 1000, 1000);
  });

  after(async () => {
    await service?.dispose();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('the file panel fits its dialog: each row\'s download on a desktop, the footer\'s buttons on a phone', async (t) => {
    fs.writeFileSync(path.join(folder, 'a-rather-long-file-name-for-the-panel-row.txt'), 'x');
    const inside = (box, frame) => box.x >= frame.x - 0.5 && box.x + box.width <= frame.x + frame.width + 0.5;
    for (const viewport of [{ width: 1280, height: 800 }, { width: 390, height: 844 }]) {
      await inBrowser(t, { token, viewport }, async (page) => {
        await page.goto(`${service.url}/terminal/local?name=files-fit`);
        await waitForShell(page);
        await page.keyboard.type(`cd '${folder}'`);
        await page.keyboard.press('Enter');
        const session = await page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
        await waitFor(() => service.tmux('display-message', '-p', '-t', `=${session}:`, '#{pane_current_path}').stdout.trim() === folder,
          { what: 'the shell in the test folder' });
        if (viewport.width < 600) await page.click('#bar-menu-toggle');
        await page.click('#open-files');
        const dialog = page.locator('.file-dialog[open]');
        await dialog.locator('.file-entry', { hasText: 'a-rather-long' }).waitFor();
        const frame = await dialog.boundingBox();
        assert.ok(inside(frame, { x: 0, width: viewport.width }), `the dialog on screen: ${JSON.stringify(frame)}`);
        for (const button of await dialog.locator('button[data-action="download"], .dialog-actions button').all()) {
          const box = await button.boundingBox();
          assert.ok(inside(box, frame), `${await button.innerText()} at ${box.x}..${box.x + box.width}, dialog ${frame.x}..${frame.x + frame.width} (${viewport.width} px)`);
        }
        assert.equal(await dialog.locator('.dialog-body').evaluate((body) => body.scrollWidth <= body.clientWidth), true, 'nothing to scroll sideways');
      });
    }
  });

  test('a slow upload shows its size and percent, and its "取消" above the panel\'s backdrop stops it', async (t) => {
    const picked = path.join(folder, '..', `${path.basename(folder)}-big.bin`);
    fs.writeFileSync(picked, Buffer.alloc(4 * 1024 * 1024, 7));
    t.after(() => fs.rmSync(picked, { force: true }));
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=files-cancel`);
      await waitForShell(page);
      await page.keyboard.type(`cd '${folder}'`);
      await page.keyboard.press('Enter');
      const session = await page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
      await waitFor(() => service.tmux('display-message', '-p', '-t', `=${session}:`, '#{pane_current_path}').stdout.trim() === folder,
        { what: 'the shell in the test folder' });
      // A slow line (256 KB/s up), so that the upload is still running when it is cancelled.
      const cdp = await page.context().newCDPSession(page);
      await cdp.send('Network.emulateNetworkConditions', { offline: false, latency: 0, downloadThroughput: -1, uploadThroughput: 256 * 1024 });
      await page.click('#open-files');
      const dialog = page.locator('.file-dialog[open]');
      await dialog.locator('code.file-folder', { hasText: folder }).waitFor();
      await dialog.locator('input[type=file]:not([webkitdirectory])').setInputFiles(picked);
      const transfer = page.locator('.transfer');
      await page.locator('.transfer-rate', { hasText: /%/ }).waitFor();
      assert.match(await transfer.innerText(), /\/ 4\.0 MB \(\d+%\)/);
      // A real click: the button must be the topmost element at its place.
      await transfer.locator('button', { hasText: '取消' }).click({ timeout: 5000 });
      await transfer.waitFor({ state: 'detached' });
      assert.equal(fs.existsSync(path.join(folder, path.basename(picked))), false, 'nothing of the cancelled upload stays');
    });
  });

  test('a dropped file lands in the shell folder and the panel downloads it', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=files`);
      await page.waitForURL(/session=pelmora_/);
      await waitForShell(page);
      await page.keyboard.type(`cd '${folder}'`);
      await page.keyboard.press('Enter');
      const session = new URL(page.url()).searchParams.get('session');
      await waitFor(() => service.tmux('display-message', '-p', '-t', `=${session}:`, '#{pane_current_path}').stdout.trim() === folder,
        { what: 'the shell in the test folder' });

      const marker = uniqueMarker('dropped');
      await dropFiles(page, { 'notes with space.txt': marker });
      const landed = path.join(folder, 'notes with space.txt');
      await waitFor(() => fs.existsSync(landed) && fs.readFileSync(landed, 'utf8') === marker, { what: 'the dropped file' });
      assert.equal(fs.statSync(landed).uid, 1000);

      // The same name again: the page asks, and "keep both" keeps the first file as it was.
      await dropFiles(page, { 'notes with space.txt': 'second' });
      await page.locator('.conflict-dialog button[data-conflict="keep_both"]').click();
      const kept = path.join(folder, 'notes with space (1).txt');
      await waitFor(() => fs.existsSync(kept), { what: 'the second copy' });
      assert.equal(fs.readFileSync(landed, 'utf8'), marker);
      assert.equal(fs.readFileSync(kept, 'utf8'), 'second');

      await page.click('#open-files');
      const entry = page.locator('.file-dialog .file-entry', { hasText: 'notes with space.txt' }).first();
      await entry.waitFor();
      const [download] = await Promise.all([page.waitForEvent('download'), entry.locator('button[data-action="download"]').click()]);
      assert.equal(download.suggestedFilename(), 'notes with space.txt');
      const saved = await download.path();
      assert.equal(fs.readFileSync(saved, 'utf8'), marker);
      // The link opened the download with a ticket, never the token; the ticket resumes
      // that download with a range and opens no other.
      const link = new URL(download.url());
      assert.match(link.searchParams.get('ticket') ?? '', /^[0-9a-f]{32}$/);
      assert.ok(!download.url().includes(token), 'the link carries no token');
      const resumed = await fetch(link, { headers: { Range: 'bytes=0-3' } });
      assert.equal(resumed.status, 206);
      assert.equal(await resumed.text(), marker.slice(0, 4));
      const other = new URL(link);
      other.searchParams.set('path', 'kept.txt');
      assert.equal((await fetch(other)).status, 401);
    });
  });
});
