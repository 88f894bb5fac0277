// Backup in the browser: the export asks for the password again and arrives as a file (encrypted
// with a passphrase when one is given), and importing it reports success.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService } from './support/service.mjs';
import { inBrowser } from './support/browser.mjs';

describe('backup', () => {
  let service;
  let token;
  const password = 'e2e-secret';

  before(async () => {
    service = await startService('backup');
    token = await service.setUpPassword(password);
  });

  after(async () => {
    await service?.dispose();
  });

  test('the export downloads an archive, and importing it back reports success', async (t) => {
    const saved = await service.api('/api/custom-commands', { method: 'POST', token, json: { name: 'kept', code: 'ls' } });
    assert.equal(saved.status, 200);
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-backup-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#open-backup');
      // The export asks for the password again.
      await page.fill('#backup-password', 'not-the-password');
      await page.click('#backup-export');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '密码错误' }).waitFor();
      await page.fill('#backup-password', password);
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#backup-export')]);
      assert.match(download.suggestedFilename(), /^pelmora_backup_\d{8}_\d{6}\.tar\.gz$/);
      const archive = path.join(folder, download.suggestedFilename());
      await download.saveAs(archive);
      const bytes = fs.readFileSync(archive);
      assert.deepEqual([...bytes.subarray(0, 2)], [0x1f, 0x8b], 'a gzip stream');
      await page.locator('.backup-dialog .status[data-tone="ok"]', { hasText: '已导出' }).waitFor();

      await page.setInputFiles('#backup-file', archive);
      // The import, too, asks for the current password again.
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '请输入当前密码' }).waitFor();
      await page.fill('#backup-import-password', 'not-the-password');
      await page.click('#backup-import');
      await page.locator('.confirm-dialog button', { hasText: '导入并替换' }).click();
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '密码错误' }).waitFor();
      await page.fill('#backup-import-password', password);
      await page.click('#backup-import');
      // Nothing is replaced before the confirmation, which names what will be.
      const confirmation = page.locator('.confirm-dialog');
      assert.match(await confirmation.innerText(), /外观设置.*快捷命令.*远程连接/s);
      await confirmation.locator('button', { hasText: '导入并替换' }).click();
      await page.locator('.backup-dialog .status', { hasText: '备份导入成功' }).waitFor();
      assert.equal(await page.inputValue('#backup-import-password'), '', 'the password is not kept');

      // With a passphrase the archive is encrypted, and its import needs the passphrase.
      await page.fill('#backup-password', password);
      await page.fill('#backup-passphrase', 'e2e passphrase');
      const [sealed] = await Promise.all([page.waitForEvent('download'), page.click('#backup-export')]);
      assert.match(sealed.suggestedFilename(), /^pelmora_backup_\d{8}_\d{6}\.tar\.gz\.enc$/);
      const encrypted = path.join(folder, sealed.suggestedFilename());
      await sealed.saveAs(encrypted);
      assert.equal(fs.readFileSync(encrypted).subarray(0, 8).toString(), 'Salted__');
      await page.setInputFiles('#backup-file', encrypted);
      await page.fill('#backup-import-password', password);
      // The button comes after the fields it needs, and the passphrase is checked before
      // anything is confirmed.
      const below = await page.evaluate(() => ['#backup-import-password', '#backup-import-passphrase']
        .every((field) => document.querySelector(field).getBoundingClientRect().bottom <= document.querySelector('#backup-import').getBoundingClientRect().top));
      assert.ok(below, 'the import button stands below the password and passphrase');
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '请输入导出时设置的密码短语' }).waitFor();
      assert.equal(await page.locator('.confirm-dialog[open]').count(), 0, 'no confirmation without the passphrase');
      await page.fill('#backup-import-passphrase', 'not the passphrase');
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '密码短语错误' }).waitFor();
      assert.equal(await page.locator('.confirm-dialog[open]').count(), 0, 'no confirmation with a wrong passphrase');
      await page.fill('#backup-import-passphrase', 'e2e passphrase');
      await page.click('#backup-import');
      await page.locator('.confirm-dialog button', { hasText: '导入并替换' }).click();
      await page.locator('.backup-dialog .status[data-tone="ok"]', { hasText: '备份导入成功' }).waitFor();

      const misnamed = path.join(folder, 'backup.zip');
      fs.copyFileSync(archive, misnamed);
      await page.setInputFiles('#backup-file', misnamed);
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '无效的备份文件格式' }).waitFor();

      // An archive tar cannot read: a plain sentence, tar's own words under the details.
      const broken = path.join(folder, 'broken.tar.gz');
      fs.writeFileSync(broken, 'this is not an archive\n');
      await page.setInputFiles('#backup-file', broken);
      await page.fill('#backup-import-password', password);
      await page.click('#backup-import');
      await page.locator('.confirm-dialog button', { hasText: '导入并替换' }).click();
      const failure = page.locator('.backup-dialog .status[data-tone="error"]');
      await failure.locator('.failure-summary', { hasText: '不是本服务导出的备份文件' }).waitFor();
      assert.equal(await failure.locator('details').getAttribute('open'), null);
      assert.match(await failure.locator('details pre').textContent(), /tar|gzip/);
    });
  });
  test('a command of two lines is listed on two lines', async (t) => {
    const saved = await service.api('/api/custom-commands', { method: 'POST', token, json: { name: 'two lines', code: 'cd /tmp\nls -la' } });
    assert.equal(saved.status, 200);
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#open-commands');
      const code = page.locator('.command-item', { hasText: 'two lines' }).locator('.command-code');
      await code.waitFor();
      const lines = await code.evaluate((node) => {
        const range = document.createRange();
        range.selectNodeContents(node);
        return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
      });
      assert.equal(lines, 2);
      assert.equal(await code.innerText(), 'cd /tmp\nls -la');
    });
  });
});
