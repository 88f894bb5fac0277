// Sign-in in the browser: first-use setup, login, logout, refused tokens, password change.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startService } from './support/service.mjs';
import { inBrowser } from './support/browser.mjs';

describe('sign-in', () => {
  let service;

  before(async () => {
    service = await startService('auth');
  });

  after(async () => {
    await service?.dispose();
  });

  test('first visit offers the setup, shows the server refusing a short password, then opens the main page', async (t) => {
    await inBrowser(t, {}, async (page) => {
      await page.goto(`${service.url}/`);
      await page.locator('.auth-card h1', { hasText: '设置管理员密码' }).waitFor();

      await page.fill('#auth-password', 'abcde');
      await page.fill('#auth-confirm', 'abcde');
      await page.click('.auth-card button[type=submit]');
      await page.locator('.auth-card .status', { hasText: '密码长度至少6位' }).waitFor();
      assert.equal(await page.isHidden('#main-content'), true);

      await page.fill('#auth-password', 'first-secret');
      await page.fill('#auth-confirm', 'first-secret');
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');

      const token = await page.evaluate(() => localStorage.getItem('pelmora.token'));
      const validation = await service.api('/api/auth/validate', { method: 'POST', json: { token } });
      assert.deepEqual(validation.body, { success: true, valid: true });
    });
  });

  test('logging out shows the login form, a wrong password the server message, the right one the main page', async (t) => {
    await inBrowser(t, {}, async (page) => {
      await page.goto(`${service.url}/`);
      await page.locator('.auth-card h1', { hasText: '登录' }).waitFor();
      assert.equal(await page.isHidden('#auth-confirm'), true);

      await page.fill('#auth-password', 'not-the-password');
      await page.click('.auth-card button[type=submit]');
      await page.locator('.auth-card .status', { hasText: '密码错误' }).waitFor();

      await page.fill('#auth-password', 'first-secret');
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');

      await page.click('#log-out');
      await page.locator('.auth-card h1', { hasText: '登录' }).waitFor();
      assert.equal(await page.evaluate(() => localStorage.getItem('pelmora.token')), null);
    });
  });

  test('a token the server refuses returns the user to the login form with the server text', async (t) => {
    await inBrowser(t, { token: 'not-a-token' }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.locator('.auth-card h1', { hasText: '登录' }).waitFor();

      // A token that lapses while the page is open: the next API call is refused (401)
      // and the login form shows the guard's text.
      await page.fill('#auth-password', 'first-secret');
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');
      await page.evaluate(() => localStorage.setItem('pelmora.token', 'lapsed'));
      await page.click('#open-commands');
      await page.locator('.auth-card .status', { hasText: '认证令牌无效' }).waitFor();
      assert.equal(await page.locator('dialog[open]').count(), 0);
    });
  });

  test('a password change reports a wrong old password, and afterwards the new password logs in', async (t) => {
    await inBrowser(t, {}, async (page) => {
      await page.goto(`${service.url}/`);
      await page.fill('#auth-password', 'first-secret');
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');

      await page.click('#open-password');
      await page.fill('#old-password', 'wrong-old');
      await page.fill('#new-password', 'second-secret');
      await page.fill('#new-password-confirm', 'second-secret');
      await page.click('.password-dialog button[type=submit]');
      await page.locator('.password-dialog .status', { hasText: '原密码错误或密码修改失败' }).waitFor();

      await page.fill('#old-password', 'first-secret');
      await page.fill('#new-password', 'second-secret');
      await page.fill('#new-password-confirm', 'second-secret');
      await page.click('.password-dialog button[type=submit]');
      await page.locator('.password-dialog .status', { hasText: '密码修改成功' }).waitFor();
      await page.keyboard.press('Escape');

      await page.click('#log-out');
      await page.fill('#auth-password', 'second-secret');
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');
    });
  });
});
