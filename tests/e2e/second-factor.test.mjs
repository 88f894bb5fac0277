// The second factor and the list of sign-ins in the browser: turning TOTP on with a code
// the test computes from the key the page shows, logging out and in again with a code,
// and signing another device out from the list.

import assert from 'node:assert/strict';
import { createHmac } from 'node:crypto';
import { after, before, describe, test } from 'node:test';
import { startService } from './support/service.mjs';
import { inBrowser } from './support/browser.mjs';

// RFC 4648 base32, as the page shows the key (spaces between groups).
function base32Decode(text) {
  const alphabet = 'ABCDEFGHIJKLMNOPQRSTUVWXYZ234567';
  let bits = 0;
  let value = 0;
  const bytes = [];
  for (const char of text.replace(/\s/g, '').toUpperCase()) {
    value = (value << 5) | alphabet.indexOf(char);
    bits += 5;
    if (bits >= 8) {
      bytes.push((value >>> (bits - 8)) & 0xff);
      bits -= 8;
    }
  }
  return Buffer.from(bytes);
}

// RFC 6238 with HMAC-SHA1, 30-second steps, 6 digits; `offset` in steps from now.
function totp(keyText, offset = 0) {
  const step = Math.floor(Date.now() / 1000 / 30) + offset;
  const counter = Buffer.alloc(8);
  counter.writeBigUInt64BE(BigInt(step));
  const digest = createHmac('sha1', base32Decode(keyText)).update(counter).digest();
  const start = digest[digest.length - 1] & 0x0f;
  return String((digest.readUInt32BE(start) & 0x7fffffff) % 1_000_000).padStart(6, '0');
}

const password = 'e2e-secret';

describe('second factor and sign-ins', () => {
  let service;

  before(async () => {
    service = await startService('second-factor');
  });

  after(async () => {
    await service?.dispose();
  });

  test('turning TOTP on ends other sign-ins; after logging out the login asks for the code', async (t) => {
    const token = await service.setUpPassword(password);
    const elsewhere = (await service.api('/api/auth/login', { method: 'POST', json: { password } })).body.token;

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.waitForSelector('#main-content:not([hidden])');
      await page.click('#open-security');
      await page.locator('#second-factor-state', { hasText: '未开启' }).waitFor();
      assert.equal(await page.locator('#sign-ins-body tr').count(), 2);

      await page.click('#second-factor-start');
      await page.locator('#second-factor-key').waitFor();
      const keyText = await page.textContent('#second-factor-key');
      await page.waitForFunction(() => {
        const image = /** @type {HTMLImageElement} */ (document.querySelector('#second-factor-qr'));
        return image.complete && image.naturalWidth > 0;
      });

      await page.fill('#second-factor-confirm-code', '000000' === totp(keyText) ? '111111' : '000000');
      await page.click('#second-factor-confirm');
      await page.locator('.security-dialog .status', { hasText: '两步验证码错误' }).waitFor();

      await page.fill('#second-factor-confirm-code', totp(keyText));
      await page.click('#second-factor-confirm');
      await page.locator('#second-factor-state', { hasText: '已开启' }).waitFor();
      const recoveryCodes = await page.locator('#recovery-codes code').allTextContents();
      assert.equal(recoveryCodes.length, 10);
      // Sign-ins with the password alone have ended; this page holds a new token.
      assert.equal((await service.api('/api/sessions', { token: elsewhere })).status, 401);
      const renewed = await page.evaluate(() => localStorage.getItem('pelmora.token'));
      assert.notEqual(renewed, token);
      assert.equal((await service.api('/api/sessions', { token: renewed })).status, 200);

      await page.keyboard.press('Escape');
      await page.click('#log-out');
      await page.locator('.auth-card h1', { hasText: '登录' }).waitFor();
      assert.equal((await service.api('/api/sessions', { token: renewed })).status, 401, 'logging out ends the token');

      await page.fill('#auth-password', password);
      await page.click('.auth-card button[type=submit]');
      await page.locator('.auth-card .status', { hasText: '请输入两步验证码' }).waitFor();
      await page.fill('#auth-code', '000000' === totp(keyText, 1) ? '111111' : '000000');
      await page.click('.auth-card button[type=submit]');
      await page.locator('.auth-card .status', { hasText: '两步验证码错误' }).waitFor();

      // The code of the next step: the current one may have been used to turn TOTP on.
      await page.fill('#auth-code', totp(keyText, 1));
      await page.click('.auth-card button[type=submit]');
      await page.waitForSelector('#main-content:not([hidden])');

      // Another device signs in with a recovery code, and is signed out from the list.
      const other = await service.api('/api/auth/login', { method: 'POST', json: { password, code: recoveryCodes[0] } });
      assert.equal(other.body.success, true, JSON.stringify(other.body));
      await page.click('#open-security');
      await page.locator('#second-factor-state', { hasText: '剩余 9 个恢复码' }).waitFor();
      await page.locator('#sign-ins-body tr').nth(1).waitFor();
      assert.equal(await page.locator('#sign-ins-body tr.current').count(), 1);
      assert.ok(await page.locator('#recent-logins-body tr').count() >= 3);
      await page.locator('#sign-ins-body tr:not(.current) button', { hasText: '退出此登录' }).click();
      await page.waitForFunction(() => document.querySelectorAll('#sign-ins-body tr').length === 1);
      assert.equal((await service.api('/api/sessions', { token: other.body.token })).status, 401);
      const own = await page.evaluate(() => localStorage.getItem('pelmora.token'));
      assert.equal((await service.api('/api/sessions', { token: own })).status, 200);
    });
  });
});
