// Saved remote connections in the browser against the OpenSSH server that run.sh starts on
// 127.0.0.1 (PELMORA_E2E_SSH_PORT, _USER, _PASSWORD): create, test, connect, run a command.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startService, trustTestSshServer } from './support/service.mjs';
import { inBrowser, waitForConnectionState, waitForTerminalLine } from './support/browser.mjs';

const ssh = {
  port: process.env.PELMORA_E2E_SSH_PORT,
  user: process.env.PELMORA_E2E_SSH_USER,
  password: process.env.PELMORA_E2E_SSH_PASSWORD,
  fingerprint: process.env.PELMORA_E2E_SSH_FINGERPRINT,
};
const skip = ssh.port && ssh.user && ssh.password ? false : 'needs the test OpenSSH server of run.sh';

describe('remote terminal', { skip }, () => {
  let service;
  let token;

  before(async () => {
    service = await startService('remote-terminal');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  test('a saved connection is created, its first test asks to trust the host, then it connects and runs whoami', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#new-remote');
      await page.fill('#remote-name', 'e2e sshd');
      await page.fill('#remote-host', '127.0.0.1');
      await page.fill('#remote-port', ssh.port);
      await page.fill('#remote-username', ssh.user);
      await page.fill('#remote-password', ssh.password);
      await page.click('.remote-dialog button[type=submit]');

      const item = page.locator('.remote-item', { hasText: 'e2e sshd' });
      await item.waitFor();
      assert.match(await item.innerText(), new RegExp(`${ssh.user}@127\\.0\\.0\\.1:${ssh.port}`));

      // First contact: the fingerprint is shown, and nothing is sent before it is trusted.
      await item.locator('button', { hasText: '测试' }).click();
      const question = item.locator('.status[data-tone="warning"]');
      await question.waitFor({ timeout: 30000 });
      assert.match(await question.innerText(), new RegExp(`ssh-ed25519 ${ssh.fingerprint.replace(/[+/]/g, '\\$&')}`));
      await question.locator('button', { hasText: '信任并重试' }).click();
      const result = item.locator('.status[data-tone="ok"]');
      await result.waitFor({ timeout: 30000 });
      const text = await result.innerText();
      assert.match(text, new RegExp(`成功连接到 127\\.0\\.0\\.1:${ssh.port}`));
      assert.match(text, /登录耗时 [\d.]+ 秒/);
      assert.match(text, /Connection Test/);

      await item.locator('a', { hasText: '连接' }).click();
      await page.waitForURL(/\/terminal\/remote\?config=/);
      await waitForConnectionState(page, 'open', 30000);
      await page.waitForFunction(() => window.pelmoraTerminal.connection?.sessionId?.startsWith('remote_'));
      // The remote shell may still be starting after the pane showed its first text.
      await page.waitForTimeout(500);
      await page.keyboard.type('whoami');
      await page.keyboard.press('Enter');
      await waitForTerminalLine(page, ssh.user, 20000);

      const sessionId = await page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
      await page.goto(`${service.url}/`);
      const row = page.locator(`#sessions-list .session-row[data-id="${sessionId}"]`);
      await row.waitFor();
      assert.match(await row.innerText(), /远程/);
      assert.match(await row.innerText(), /SSH 已连接/);
    });
  });

  test('a connection the server refuses shows its message as a banner', async (t) => {
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e bad host', host: 'no-such-host.invalid', port: 22, username: ssh.user, password: ssh.password },
    });
    assert.equal(created.body.success, true);

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(created.body.config.id)}`);
      await waitForConnectionState(page, 'failed');
      await page.locator('#banner', { hasText: "连接失败: 主机名 'no-such-host.invalid' 无法解析" }).waitFor();

      // The banner can be put away, and leads to the connection's dialog.
      await page.locator('#banner a', { hasText: '编辑连接' }).click();
      await page.locator('.remote-dialog[open]').waitFor();
      assert.equal(await page.inputValue('#remote-host'), 'no-such-host.invalid');
      assert.doesNotMatch(page.url(), /edit=/);
    });
  });

  test('a wrong password in the connection test is told in plain words, the library text under details', async (t) => {
    await trustTestSshServer(service, token);
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e wrong password', host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: 'not-the-password' },
    });
    assert.equal(created.body.success, true);

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      const item = page.locator('.remote-item', { hasText: 'e2e wrong password' });
      await item.locator('button', { hasText: '测试' }).click();
      const result = item.locator('.status[data-tone="error"]');
      await result.locator('.failure-summary', { hasText: '用户名或密码错误' }).waitFor({ timeout: 30000 });
      assert.match(await result.locator('.failure-summary').innerText(), /编辑这个连接/);
      await result.locator('details summary').click();
      assert.match(await result.locator('details pre').innerText(), /SSH连接失败: .*[A-Za-z]/);
    });
  });

  test('a host forgotten in the known-hosts list is asked about again, by the test and by the terminal', async (t) => {
    await trustTestSshServer(service, token);
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e host key', host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: ssh.password },
    });
    assert.equal(created.body.success, true);
    const forget = async (page) => {
      await page.goto(`${service.url}/?known-hosts`);
      const entry = page.locator('.known-host', { hasText: `[127.0.0.1]:${ssh.port}` });
      await entry.waitFor();
      assert.match(await entry.innerText(), new RegExp(ssh.fingerprint.replace(/[+/]/g, '\\$&')));
      await entry.locator('button', { hasText: '删除' }).click();
      await page.locator('.confirm-dialog button', { hasText: '删除' }).click();
      await entry.waitFor({ state: 'detached' });
      await page.keyboard.press('Escape');
    };

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      const item = page.locator('.remote-item', { hasText: 'e2e host key' });
      await item.locator('button', { hasText: '测试' }).click();
      await item.locator('.status[data-tone="ok"] .host-key', { hasText: `主机密钥 ssh-ed25519 ${ssh.fingerprint}（已知）` })
        .waitFor({ timeout: 30000 });

      await forget(page);
      await item.locator('button', { hasText: '测试' }).click();
      await item.locator('.status[data-tone="warning"] .host-key', { hasText: ssh.fingerprint }).waitFor({ timeout: 30000 });

      // The terminal asks too, and connects once the key is trusted.
      await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(created.body.config.id)}`);
      const banner = page.locator('#banner', { hasText: ssh.fingerprint });
      await banner.waitFor({ timeout: 30000 });
      assert.match(await banner.innerText(), new RegExp(`\\[127\\.0\\.0\\.1\\]:${ssh.port}`));
      await banner.locator('button', { hasText: '信任并连接' }).click();
      await waitForConnectionState(page, 'open', 30000);
      const known = await service.api('/api/known-hosts', { token });
      assert.equal(known.body.entries.filter((entry) => entry.fingerprint === ssh.fingerprint).length, 1);
    });
  });

  test('the dialog makes a key pair, keeps the private half and offers the public one to copy', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#new-remote');
      await page.fill('#remote-name', 'e2e generated key');
      await page.fill('#remote-host', '127.0.0.1');
      await page.fill('#remote-port', ssh.port);
      await page.fill('#remote-username', ssh.user);
      await page.selectOption('#remote-auth-type', 'key');
      assert.equal(await page.isVisible('#remote-password'), false);
      await page.click('#remote-generate-key');
      await page.locator('#remote-public-key:visible').waitFor();
      assert.match(await page.inputValue('#remote-public-key'), /^ssh-ed25519 AAAA[A-Za-z0-9+/=]+ pelmora$/);
      await page.click('#remote-copy-public-key');
      await page.locator('#remote-copy-public-key', { hasText: /已复制|请手动复制/ }).waitFor();

      const item = page.locator('.remote-item', { hasText: 'e2e generated key' });
      await item.waitFor();
      assert.match(await item.innerText(), /（密钥）/);
      const listed = await service.api('/api/remote-configs', { token });
      const saved = Object.values(listed.body.configs).find((config) => config.name === 'e2e generated key');
      assert.equal(saved.auth_type, 'key');
      assert.equal(saved.has_private_key, true);
      assert.equal(saved.private_key, undefined);

      // Saving the dialog without pasting a key keeps the generated one.
      await page.click('.remote-dialog button[type=submit]');
      await page.locator('.remote-dialog[open]').waitFor({ state: 'detached' });
      const again = await service.api('/api/remote-configs', { token });
      assert.equal(again.body.configs[saved.id].has_private_key, true);
    });
  });
  test('SSH tabs keep their own names across a reload and when resumed from the session list', async (t) => {
    await trustTestSshServer(service, token);
    const ids = [];
    for (const name of ['e2e tab one', 'e2e tab two']) {
      const created = await service.api('/api/remote-configs', {
        method: 'POST',
        token,
        json: { name, host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: ssh.password },
      });
      assert.equal(created.body.success, true);
      ids.push(created.body.config.id);
    }
    const tabNames = (page) => page.locator('#tab-strip .tab .tab-name').allInnerTexts();
    await inBrowser(t, { token }, async (page) => {
      const sessions = [];
      for (const id of ids) {
        await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(id)}`);
        await waitForConnectionState(page, 'open', 30000);
        sessions.push(await page.evaluate(() => window.pelmoraTerminal.connection.sessionId));
      }
      await page.reload();
      await waitForConnectionState(page, 'open', 30000);
      await page.waitForFunction(() => document.querySelectorAll('#tab-strip .tab').length === 2);
      assert.deepEqual(await tabNames(page), ['e2e tab one', 'e2e tab two']);

      // A fresh browser tab resumes a remote session from the list under its connection's name.
      const fresh = await page.context().newPage();
      await fresh.goto(`${service.url}/terminal/remote?session=${encodeURIComponent(sessions[1])}`);
      await waitForConnectionState(fresh, 'open', 30000);
      assert.deepEqual(await tabNames(fresh), ['e2e tab two']);
      await fresh.reload();
      await waitForConnectionState(fresh, 'open', 30000);
      assert.deepEqual(await tabNames(fresh), ['e2e tab two']);
      await fresh.close();
    });
  });
});
