// Jump hosts and port forwards in the browser, against the OpenSSH server of run.sh: a
// connection reached through another one, a forward started and stopped from its dialog,
// and the question before deleting a connection that another one goes through.

import assert from 'node:assert/strict';
import net from 'node:net';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import { inBrowser } from './support/browser.mjs';

const ssh = {
  port: process.env.PELMORA_E2E_SSH_PORT,
  user: process.env.PELMORA_E2E_SSH_USER,
  password: process.env.PELMORA_E2E_SSH_PASSWORD,
};
const skip = ssh.port && ssh.user && ssh.password ? false : 'needs the test OpenSSH server of run.sh';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.once('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

describe('jump hosts and port forwards', { skip }, () => {
  let service;
  let token;

  before(async () => {
    service = await startService('jump-and-forwards');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  test('a connection through a jump host, a forward, and deleting the jump host', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      const save = async (name, jumpHost) => {
        await page.click('#new-remote');
        await page.fill('#remote-name', name);
        await page.fill('#remote-host', '127.0.0.1');
        await page.fill('#remote-port', ssh.port);
        await page.fill('#remote-username', ssh.user);
        await page.fill('#remote-password', ssh.password);
        if (jumpHost) await page.selectOption('#remote-jump-host', { label: `${jumpHost} (127.0.0.1:${ssh.port})` });
        await page.click('.remote-dialog button[type=submit]');
        await page.locator('.remote-item', { hasText: name }).waitFor();
      };
      await save('hop');
      await save('box', 'hop');

      const box = page.locator('.remote-item', { hasText: 'box' });
      assert.match(await box.innerText(), /经由 hop/);
      // "hop" may not go through "box", which goes through "hop": that choice is not offered.
      await page.locator('.remote-item', { hasText: 'hop' }).first().locator('button', { hasText: '编辑' }).click();
      const choices = await page.locator('#remote-jump-host option').allInnerTexts();
      assert.deepEqual(choices, ['无（直接连接）']);
      await page.keyboard.press('Escape');
      // The jump host is met for the first time: its key is shown and trusted first.
      await box.locator('button', { hasText: '测试' }).click();
      const trustQuestion = box.locator('.status[data-tone="warning"]', { hasText: `127.0.0.1:${ssh.port}` });
      await trustQuestion.waitFor({ timeout: 30000 });
      await trustQuestion.locator('button', { hasText: '信任并重试' }).click();
      const result = box.locator('.status[data-tone="ok"]');
      await result.waitFor({ timeout: 30000 });
      assert.match(await result.innerText(), /Connection Test/);

      // A forward of "hop" to this service's own port, reached from outside the browser.
      const nasPort = await freePort();
      const hop = page.locator('.remote-item', { hasText: 'hop' }).first();
      await hop.locator('button', { hasText: '端口转发' }).click();
      await page.fill('#forward-listen-port', String(nasPort));
      await page.fill('#forward-target-host', '127.0.0.1');
      await page.fill('#forward-target-port', String(service.port));
      // The target host is the wide field, the ports the short ones.
      const width = async (id) => (await page.locator(id).boundingBox()).width;
      assert.ok(await width('#forward-target-host') > 2 * await width('#forward-target-port'),
        `host ${await width('#forward-target-host')} px, port ${await width('#forward-target-port')} px`);
      await page.check('#forward-all-interfaces');
      assert.match(await page.locator('.forwards-dialog').innerText(), /局域网中的任何设备/);
      await page.uncheck('#forward-all-interfaces');
      await page.click('.forwards-dialog button[type=submit]');
      const forward = page.locator('.forward-item');
      await forward.locator('.forward-state', { hasText: '已停止' }).waitFor();
      await forward.locator('button', { hasText: '启动' }).click();
      await forward.locator('.forward-state', { hasText: '运行中' }).waitFor({ timeout: 30000 });
      const answer = await fetch(`http://127.0.0.1:${nasPort}/api/auth/check`);
      assert.equal(answer.status, 200);
      await forward.locator('button', { hasText: '停止' }).click();
      await forward.locator('.forward-state', { hasText: '已停止' }).waitFor();
      await waitFor(async () => {
        try {
          await fetch(`http://127.0.0.1:${nasPort}/`);
          return false;
        } catch {
          return true;
        }
      }, { what: 'the forward to close its port' });
      await page.keyboard.press('Escape');

      // Deleting "hop" names "box" first; confirmed, "box" connects directly.
      await hop.locator('button', { hasText: '删除' }).click();
      await page.locator('.confirm-dialog button', { hasText: '删除' }).click();
      const question = page.locator('.confirm-dialog', { hasText: 'box' });
      await question.waitFor();
      assert.match(await question.innerText(), /跳板机/);
      await question.locator('button', { hasText: '仍然删除' }).click();
      await waitFor(async () => (await page.locator('.remote-item').count()) === 1, { what: 'hop to go' });
      assert.doesNotMatch(await box.innerText(), /经由/);
    });
  });
});
