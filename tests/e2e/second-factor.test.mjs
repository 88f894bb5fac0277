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
      // The two sections of the dialog load apart: wait for the list, then count it.
      await page.locator('#sign-ins-body tr[data-token-id]').first().waitFor();
      assert.equal(await page.locator('#sign-ins-body tr').count(), 2);

      // A token alone sets up nothing: the current password is asked for first.
      await page.click('#second-factor-start');
      await page.locator('.security-dialog .status', { hasText: '请输入当前密码' }).waitFor();
      await page.fill('#second-factor-password', 'not-the-password');
      await page.click('#second-factor-start');
      await page.locator('.security-dialog .status', { hasText: '密码错误' }).waitFor();
      assert.equal(await page.locator('#second-factor-key').isVisible(), false);
      await page.fill('#second-factor-password', password);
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

describe('the 登录与安全 dialog on a phone in English', () => {
  let service;

  before(async () => {
    service = await startService('second-factor-phone');
  });

  after(async () => {
    await service?.dispose();
  });

  // The page's own texts in the dialog (and in its confirmations): text, alt, title, aria-label.
  const chineseIn = (page, selector) => page.locator(selector).evaluate((root) => {
    const chinese = /[\u3400-\u9fff]/;
    const found = [];
    const walker = document.createTreeWalker(root, NodeFilter.SHOW_TEXT);
    for (let node = walker.nextNode(); node; node = walker.nextNode()) {
      if (chinese.test(node.textContent)) found.push(node.textContent.trim());
    }
    for (const element of root.querySelectorAll('[alt], [title], [aria-label]')) {
      for (const name of ['alt', 'title', 'aria-label']) {
        const value = element.getAttribute(name);
        if (value && chinese.test(value)) found.push(`${name}: ${value}`);
      }
    }
    return found;
  });

  test('the top bar opens it, every part fits the screen in English, and TOTP goes on and off', async (t) => {
    const token = await service.setUpPassword(password);
    const elsewhere = (await service.api('/api/auth/login', { method: 'POST', json: { password } })).body.token;
    const phone = { viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true, locale: 'en-US' } };

    await inBrowser(t, { token, ...phone }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.waitForSelector('#main-content:not([hidden])');
      const button = page.locator('#open-security');
      assert.equal(await button.innerText(), 'Sign-in & security');
      const box = await button.boundingBox();
      assert.ok(box.x >= 0 && box.x + box.width <= 390 && box.y + box.height <= 844, `the button on screen: ${JSON.stringify(box)}`);
      await button.click();

      const dialog = page.locator('.security-dialog[open]');
      await dialog.locator('#second-factor-state', { hasText: 'Off.' }).waitFor();
      await page.locator('#sign-ins-body tr').nth(1).waitFor();
      const fits = () => page.evaluate(() => {
        const body = document.querySelector('.security-dialog .dialog-body');
        return { page: document.documentElement.scrollWidth, body: body.scrollWidth, bodyWidth: body.clientWidth };
      });
      // One card per sign-in: the column headers are hidden, each cell names its value.
      const layout = await page.evaluate(() => ({
        head: getComputedStyle(document.querySelector('.sign-ins-table thead')).display,
        label: getComputedStyle(document.querySelector('#sign-ins-body td'), '::before').content,
      }));
      assert.deepEqual(layout, { head: 'none', label: '"Signed in"' });
      let width = await fits();
      assert.ok(width.page <= 390 && width.body <= width.bodyWidth, `no sideways scrolling: ${JSON.stringify(width)}`);
      assert.deepEqual(await chineseIn(page, '.security-dialog'), []);

      await page.click('#end-other-sign-ins');
      const confirmation = page.locator('.confirm-dialog[open]');
      await confirmation.waitFor();
      assert.deepEqual(await chineseIn(page, '.confirm-dialog'), []);
      await confirmation.locator('button', { hasText: 'End all other sign-ins' }).click();
      await dialog.locator('.status[data-tone="ok"]', { hasText: 'Other sign-ins ended: 1.' }).waitFor();
      assert.equal((await service.api('/api/sessions', { token: elsewhere })).status, 401);

      await page.fill('#second-factor-password', password);
      await page.click('#second-factor-start');
      await page.waitForFunction(() => {
        const image = /** @type {HTMLImageElement} */ (document.querySelector('#second-factor-qr'));
        return image.complete && image.naturalWidth > 0;
      });
      const qr = await page.locator('#second-factor-qr').boundingBox();
      assert.ok(qr.x >= 0 && qr.x + qr.width <= 390, `the QR code on screen: ${JSON.stringify(qr)}`);
      width = await fits();
      assert.ok(width.page <= 390 && width.body <= width.bodyWidth, `no sideways scrolling while setting up: ${JSON.stringify(width)}`);
      const keyText = await page.textContent('#second-factor-key');
      await page.fill('#second-factor-confirm-code', totp(keyText));
      await page.click('#second-factor-confirm');
      await dialog.locator('#second-factor-state', { hasText: 'On; recovery codes left: 10.' }).waitFor();
      assert.equal(await page.locator('#recovery-codes code').count(), 10);
      assert.deepEqual(await chineseIn(page, '.security-dialog'), []);

      // Off again with the code of the next step (the current one turned it on).
      await page.fill('#second-factor-disable-password', password);
      await page.fill('#second-factor-disable-code', totp(keyText, 1));
      await page.click('#second-factor-disable');
      await confirmation.locator('button', { hasText: 'Turn off two-step verification' }).click();
      await dialog.locator('#second-factor-state', { hasText: 'Off.' }).waitFor();
      await dialog.locator('.status[data-tone="ok"]', { hasText: 'Two-step verification is off.' }).waitFor();
      assert.equal((await service.api('/api/auth/second-factor', { token: await page.evaluate(() => localStorage.getItem('pelmora.token')) })).body.enabled, false);
    });
  });
  test('the sign-in list tells apart two sign-ins of one browser, keeps addresses whole and speaks English', async (t) => {
    const phone = { viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true, locale: 'en-US' } };
    const agent = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/156.0.0.0 Safari/537.36';
    const login = (json) => fetch(`${service.url}/api/auth/login`, {
      method: 'POST', headers: { 'Content-Type': 'application/json', 'User-Agent': agent }, body: JSON.stringify(json),
    }).then((response) => response.json());
    // Set up here unless the test before did.
    await service.setUpPassword(password).catch(() => {});
    const signedIn = [await login({ password }), await login({ password })];
    assert.ok(signedIn.every((answer) => answer.success), JSON.stringify(signedIn));
    assert.equal((await login({ password: 'not-the-password' })).success, false);

    // The badge, addresses and ids in both languages: the Chinese badge is the narrower.
    for (const locale of ['zh-CN', 'en-US']) {
      await inBrowser(t, { token: signedIn[0].token, ...phone, device: { ...phone.device, locale } }, async (page) => {
        await page.goto(`${service.url}/`);
        await page.waitForSelector('#main-content:not([hidden])');
        await page.click('#open-security');
        await page.locator('#sign-ins-body tr').nth(1).waitFor();
        const list = await page.evaluate(() => {
          const lines = (node) => {
            const range = document.createRange();
            range.selectNodeContents(node);
            return new Set([...range.getClientRects()].map((rect) => Math.round(rect.top))).size;
          };
          const badge = document.querySelector('#sign-ins-body tr.current .badge');
          const box = badge.getBoundingClientRect();
          const cell = badge.closest('td').getBoundingClientRect();
          return {
            browsers: [...document.querySelectorAll('#sign-ins-body td.browser')].map((node) => node.textContent),
            addressLines: [...document.querySelectorAll('.security-dialog td.address')].map((cell) => lines(cell.querySelector('.value') ?? cell)),
            badgeLines: lines(badge),
            // A badge squeezed by its row grows tall and round, its text cut off.
            badgeTall: box.height > 2 * parseFloat(getComputedStyle(badge).fontSize) + 4,
            idLines: [...document.querySelectorAll('#sign-ins-body .sign-in-id')].map(lines),
            badgeInside: box.left >= cell.left && box.right <= cell.right,
            failure: [...document.querySelectorAll('#recent-logins-body tr')].map((tr) => tr.innerText).find((text) => /Failed|失败/.test(text)),
          };
        });
        const alike = list.browsers.filter((text) => text.startsWith('Chrome 156 · Linux'));
        assert.ok(alike.length >= 2, JSON.stringify(list.browsers));
        assert.equal(new Set(alike).size, alike.length, `each sign-in reads apart: ${JSON.stringify(alike)}`);
        assert.ok(list.addressLines.length >= 5 && list.addressLines.every((count) => count === 1), `addresses on one line: ${JSON.stringify(list)}`);
        assert.ok(list.badgeLines === 1 && !list.badgeTall && list.badgeInside && list.idLines.every((count) => count === 1), `the badge of this device is whole, on one line: ${JSON.stringify(list)}`);
        assert.match(list.failure ?? '', locale === 'en-US' ? /Wrong password/ : /密码错误/);
        if (locale === 'en-US') assert.deepEqual(await chineseIn(page, '.security-dialog'), []);
      });
    }
  });
});
