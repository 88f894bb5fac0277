// axe-core on every page and dialog, on a desktop and on a phone: no violation of any kind
// (the label-in-name rule included, which axe only runs on request).

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';
import { after, before, describe, test } from 'node:test';
import { startService } from './support/service.mjs';
import { inBrowser, waitForShell } from './support/browser.mjs';

const axeSource = createRequire(import.meta.url).resolve('axe-core/axe.min.js');

// The pages allow only their own scripts; axe is injected by the test, past that policy.
const DEVICES = {
  desktop: { viewport: { width: 1280, height: 800 }, device: { bypassCSP: true } },
  phone: { viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true, bypassCSP: true } },
};

// Runs axe on the page as it is now; fails with every violation and the elements concerned.
async function checkPage(page, what) {
  if (!await page.evaluate(() => Boolean(window.axe))) await page.addScriptTag({ path: axeSource });
  const violations = await page.evaluate(async () => {
    const result = await window.axe.run(document, { rules: { 'label-content-name-mismatch': { enabled: true } } });
    return result.violations.map((v) => ({
      id: v.id, impact: v.impact, help: v.help, nodes: v.nodes.slice(0, 5).map((node) => node.target.join(' ')),
    }));
  });
  assert.deepEqual(violations, [], `${what}: ${JSON.stringify(violations, null, 1)}`);
}

// Clicks an action of the terminal bar; on a phone it waits behind the "⋯" menu.
async function clickBarAction(page, id) {
  if (!await page.locator(id).isVisible()) await page.click('#bar-menu-toggle');
  await page.click(id);
}

// Opens a dialog with `open`, checks the page with it, and closes it with Escape.
async function checkDialog(page, what, open) {
  await open();
  await page.locator('dialog[open]').waitFor();
  await page.waitForTimeout(200); // dialogs that load their content
  await checkPage(page, what);
  await page.keyboard.press('Escape');
  await page.locator('dialog[open]').waitFor({ state: 'detached' }).catch(() => {});
  await page.waitForFunction(() => !document.querySelector('dialog[open]'));
}

describe('accessibility (axe-core)', () => {
  let service;
  let token;

  before(async () => {
    service = await startService('accessibility');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  for (const [device, options] of Object.entries(DEVICES)) {
    test(`the sign-in page on a ${device}`, async (t) => {
      await inBrowser(t, options, async (page) => {
        await page.goto(`${service.url}/`);
        await page.locator('#auth-password').waitFor();
        await checkPage(page, 'sign-in');
      });
    });

    test(`the session list and its dialogs on a ${device}`, async (t) => {
      await inBrowser(t, { token, ...options }, async (page) => {
        await page.goto(`${service.url}/`);
        await page.locator('#main-content:not([hidden])').waitFor();
        await page.waitForLoadState('networkidle');
        await checkPage(page, 'session list');
        // A detached session, for its row and the confirmation that lists it.
        await page.goto(`${service.url}/terminal/local?name=e2e-axe-list-${device}`);
        await waitForShell(page);
        await Promise.all([page.waitForURL(`${service.url}/`), clickBarAction(page, '#detach')]);
        await page.locator('.session-row').first().waitFor();
        await checkPage(page, 'session list with a session');
        await checkDialog(page, 'ending detached sessions', () => page.click('#clean-detached'));
        for (const [id, what] of [
          ['#open-appearance', 'appearance'], ['#open-commands', 'custom commands'], ['#open-backup', 'backup'],
          ['#open-password', 'password'], ['#new-remote', 'new connection'], ['#open-known-hosts', 'known hosts'],
        ]) {
          await checkDialog(page, what, () => page.click(id));
        }
        // 登录与安全 with its sign-in tables, and while the second factor is being set up.
        await checkDialog(page, 'sign-in and security', () => page.click('#open-security'));
        await checkDialog(page, 'setting up the second factor', async () => {
          await page.click('#open-security');
          await page.click('#second-factor-start');
          // The key is shown once the current password has been given again.
          await page.fill('#second-factor-password', 'e2e-secret');
          await page.click('#second-factor-start');
          await page.locator('#second-factor-key:not(:empty)').waitFor();
        });
      });
    });

    test(`the terminal page and its dialogs on a ${device}`, async (t) => {
      await inBrowser(t, { token, ...options }, async (page) => {
        await page.goto(`${service.url}/terminal/local?name=e2e-axe-${device}`);
        await waitForShell(page);
        await checkPage(page, 'terminal');
        if (device === 'phone') {
          await page.click('#bar-menu-toggle');
          await checkPage(page, 'terminal with the menu open');
          await page.click('#bar-menu-toggle');
        }
        await clickBarAction(page, '#open-search');
        await checkPage(page, 'terminal with search');
        await page.click('#search-close');
        for (const [id, what] of [
          ['#open-settings', 'settings'], ['#new-tab', 'new tab'], ['#open-palette', 'palette'], ['#open-appearance', 'appearance'],
        ]) {
          await checkDialog(page, what, () => clickBarAction(page, id));
        }
      });
    });
  }
});
