// Backup in the browser: the export arrives as a file, and importing it reports success.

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

  before(async () => {
    service = await startService('backup');
    token = await service.setUpPassword();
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
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#backup-export')]);
      assert.match(download.suggestedFilename(), /^pelmora_backup_\d{8}_\d{6}\.tar\.gz$/);
      const archive = path.join(folder, download.suggestedFilename());
      await download.saveAs(archive);
      const bytes = fs.readFileSync(archive);
      assert.deepEqual([...bytes.subarray(0, 2)], [0x1f, 0x8b], 'a gzip stream');
      await page.locator('.backup-dialog .status[data-tone="ok"]', { hasText: '已导出' }).waitFor();

      await page.setInputFiles('#backup-file', archive);
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status', { hasText: '备份导入成功' }).waitFor();

      const misnamed = path.join(folder, 'backup.zip');
      fs.copyFileSync(archive, misnamed);
      await page.setInputFiles('#backup-file', misnamed);
      await page.click('#backup-import');
      await page.locator('.backup-dialog .status[data-tone="error"]', { hasText: '无效的备份文件格式' }).waitFor();
    });
  });
});
