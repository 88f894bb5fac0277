// Files of a saved connection in the browser, over SFTP to the OpenSSH server of run.sh: the
// panel asks to trust an unknown host first, then lists the account's home; a picked file is
// uploaded there, a folder made, a file renamed, downloaded and deleted; an SSH terminal of
// the connection opens the same panel.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService, trustTestSshServer, waitFor } from './support/service.mjs';
import { inBrowser, uniqueMarker, waitForConnectionState } from './support/browser.mjs';

const ssh = {
  port: process.env.PELMORA_E2E_SSH_PORT,
  user: process.env.PELMORA_E2E_SSH_USER,
  password: process.env.PELMORA_E2E_SSH_PASSWORD,
};
const skip = ssh.port && ssh.user && ssh.password ? false : 'needs the test OpenSSH server of run.sh';

describe('files of a saved connection', { skip }, () => {
  let service;
  let token;
  let home;
  let local;

  before(async () => {
    service = await startService('remote-files');
    token = await service.setUpPassword();
    home = path.join('/home', ssh.user);
    local = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-remote-files-'));
  });

  after(async () => {
    await service?.dispose();
    for (const name of ['e2e-upload.txt', 'e2e-renamed.txt', 'e2e-folder']) fs.rmSync(path.join(home, name), { recursive: true, force: true });
    if (local) fs.rmSync(local, { recursive: true, force: true });
  });

  test('on the terminal page, a host key forgotten meanwhile is asked about, with the uploads held back until then', async (t) => {
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e forgotten key', host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: ssh.password },
    });
    assert.equal(created.body.success, true);
    await trustTestSshServer(service, token);
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(created.body.config.id)}`);
      await waitForConnectionState(page, 'open', 30000);
      for (const entry of (await service.api('/api/known-hosts', { token })).body.entries) {
        await service.api(`/api/known-hosts/${encodeURIComponent(entry.id)}`, { method: 'DELETE', token });
      }
      await page.locator('#open-files').click();
      const panel = page.locator('.file-dialog[open]');
      const question = panel.locator('.status[data-tone="warning"]');
      await question.waitFor({ timeout: 30000 });
      assert.match(await question.innerText(), new RegExp(process.env.PELMORA_E2E_SSH_FINGERPRINT.replace(/[+/]/g, '\\$&')));
      for (const action of ['upload-files', 'upload-folder', 'download-folder', 'mkdir']) {
        assert.equal(await panel.locator(`button[data-action="${action}"]`).isDisabled(), true, action);
      }
      await question.locator('button', { hasText: '信任并重试' }).click();
      await panel.locator('code.file-folder', { hasText: home }).waitFor({ timeout: 30000 });
      assert.equal(await panel.locator('button[data-action="upload-files"]').isEnabled(), true);
    });
    await service.api(`/api/remote-configs/${created.body.config.id}`, { method: 'DELETE', token });
    for (const entry of (await service.api('/api/known-hosts', { token })).body.entries) {
      await service.api(`/api/known-hosts/${encodeURIComponent(entry.id)}`, { method: 'DELETE', token });
    }
  });

  test('the panel trusts the host, uploads, makes a folder, renames, downloads and deletes', async (t) => {
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e files', host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: ssh.password },
    });
    assert.equal(created.body.success, true);
    const marker = uniqueMarker('remote-upload');
    const picked = path.join(local, 'e2e-upload.txt');
    fs.writeFileSync(picked, marker);

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      const item = page.locator('.remote-item', { hasText: 'e2e files' });
      await item.locator('button.open-files').click();
      const panel = page.locator('.file-dialog[open]');

      // First contact: nothing is listed before the host key is trusted.
      const question = panel.locator('.status[data-tone="warning"]');
      await question.waitFor({ timeout: 30000 });
      await question.locator('button', { hasText: '信任并重试' }).click();
      await panel.locator('code.file-folder', { hasText: home }).waitFor({ timeout: 30000 });

      await panel.locator('input[type=file]:not([webkitdirectory])').setInputFiles(picked);
      const uploaded = path.join(home, 'e2e-upload.txt');
      await waitFor(() => fs.existsSync(uploaded) && fs.readFileSync(uploaded, 'utf8') === marker, { what: 'the uploaded file' });
      const entry = panel.locator('.file-entry', { hasText: 'e2e-upload.txt' });
      await entry.waitFor();

      await panel.locator('button[data-action="mkdir"]').click();
      await page.locator('.name-dialog .name-input').fill('e2e-folder');
      await page.locator('.name-dialog button[data-action="confirm-name"]').click();
      await panel.locator('.file-entry.file-folder', { hasText: 'e2e-folder' }).waitFor();
      assert.ok(fs.statSync(path.join(home, 'e2e-folder')).isDirectory());

      await entry.locator('button[data-action="rename"]').click();
      await page.locator('.name-dialog .name-input').fill('e2e-renamed.txt');
      await page.locator('.name-dialog button[data-action="confirm-name"]').click();
      const renamed = panel.locator('.file-entry', { hasText: 'e2e-renamed.txt' });
      await renamed.waitFor();
      assert.ok(!fs.existsSync(uploaded));

      const [download] = await Promise.all([page.waitForEvent('download'), renamed.locator('button[data-action="download"]').click()]);
      assert.equal(download.suggestedFilename(), 'e2e-renamed.txt');
      assert.match(download.url(), /[?&]ticket=[0-9a-f]{32}$/);
      assert.ok(!download.url().includes(token), 'the link carries no token');
      assert.equal(fs.readFileSync(await download.path(), 'utf8'), marker);

      await renamed.locator('button[data-action="delete"]').click();
      await page.locator('.confirm-dialog button.danger').click();
      await renamed.waitFor({ state: 'detached' });
      assert.ok(!fs.existsSync(path.join(home, 'e2e-renamed.txt')));

      // An SSH terminal of the connection opens the same files from its "文件" button.
      await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(created.body.config.id)}`);
      await waitForConnectionState(page, 'open', 30000);
      await page.locator('#open-files').click();
      const terminalPanel = page.locator('.file-dialog[open]');
      await terminalPanel.locator('code.file-folder', { hasText: home }).waitFor({ timeout: 30000 });
      await terminalPanel.locator('.file-entry.file-folder', { hasText: 'e2e-folder' }).waitFor();
    });
  });
});
