// The terminal page's own features against real tmux: tabs that survive a reload, search
// in the scroll-back, and the phone layout with its row of extra keys.

import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import {
  inBrowser, terminalLines, uniqueMarker, waitForConnectionState, waitForShell, waitForTerminalLine,
} from './support/browser.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, device: { isMobile: true, hasTouch: true } };

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

const activeSession = (page) => page.evaluate(() => window.pelmoraTerminal.connection?.sessionId ?? null);

describe('terminal page features', () => {
  let service;
  let token;

  before(async () => {
    service = await startService('terminal-features');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  test('two tabs keep their own sessions, and both come back after a reload', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-tab-one`);
      await waitForShell(page);
      await page.waitForURL(/session=pelmora_/);
      const first = await activeSession(page);
      const firstMarker = uniqueMarker('tab-one');
      await typeLine(page, `echo ${firstMarker}`);
      await waitForTerminalLine(page, firstMarker);

      await page.click('#new-tab');
      await page.fill('#new-tab-name', 'e2e-tab-two');
      await page.click('.new-tab-dialog button[type=submit]');
      await page.locator('.tab[aria-selected="true"]', { hasText: 'e2e-tab-two' }).waitFor();
      await waitForShell(page);
      await page.waitForFunction((one) => {
        const id = window.pelmoraTerminal.connection?.sessionId;
        return id && id !== one && window.location.search.includes(id);
      }, first);
      const second = await activeSession(page);
      const secondMarker = uniqueMarker('tab-two');
      await typeLine(page, `echo ${secondMarker}`);
      await waitForTerminalLine(page, secondMarker);
      assert.equal((await terminalLines(page)).some((line) => line.trim() === firstMarker), false);

      await page.reload();
      await waitForConnectionState(page, 'open');
      assert.equal(await page.locator('.tab').count(), 2);
      assert.equal(await activeSession(page), second);
      await waitForTerminalLine(page, secondMarker);

      await page.locator('.tab', { hasText: 'e2e-tab-one' }).click();
      await waitForConnectionState(page, 'open');
      assert.equal(await activeSession(page), first);
      await waitForTerminalLine(page, firstMarker);
      const again = uniqueMarker('tab-one-again');
      await typeLine(page, `echo ${again}`);
      await waitForTerminalLine(page, again);

      // Closing a tab detaches: its tmux session stays.
      await page.locator('.tab', { hasText: 'e2e-tab-two' }).locator('.tab-close').click();
      assert.equal(await page.locator('.tab').count(), 1);
      assert.equal(service.tmux('has-session', '-t', `=${second}`).status, 0);
      await waitFor(async () => {
        const { sessions } = (await service.api('/api/sessions', { token })).body;
        return sessions.find((s) => s.id === second)?.status === 'detached';
      }, { what: 'the closed tab\'s session detached' });
    });
  });

  test('after a flood into a fresh terminal the scroll bar is at the bottom, and the wheel scrolls back a few lines', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-wheel`);
      await waitForShell(page);
      await typeLine(page, 'seq 1 3000');
      await waitForTerminalLine(page, '3000');
      // The scroll bar follows once a frame: after two frames it shows the bottom.
      const slider = await page.evaluate(() => new Promise((resolve) => {
        requestAnimationFrame(() => requestAnimationFrame(() => {
          const pane = document.querySelector('.terminal-pane:not(.inactive)');
          const track = pane.querySelector('.xterm .scrollbar.vertical').getBoundingClientRect();
          const thumb = pane.querySelector('.xterm .scrollbar.vertical .slider').getBoundingClientRect();
          const { buffer } = window.pelmoraTerminal.term;
          resolve({ gap: track.bottom - thumb.bottom, baseY: buffer.active.baseY, viewportY: buffer.active.viewportY });
        }));
      }));
      assert.ok(slider.baseY > 2900 && slider.viewportY === slider.baseY, JSON.stringify(slider));
      assert.ok(Math.abs(slider.gap) <= 2, `the slider sits at the bottom of its track: ${JSON.stringify(slider)}`);

      const box = await page.locator('.terminal-pane:not(.inactive) .terminal-host').boundingBox();
      await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
      await page.mouse.wheel(0, -200);
      await waitFor(() => page.evaluate(() => {
        const { buffer } = window.pelmoraTerminal.term;
        return buffer.active.viewportY < buffer.active.baseY;
      }), { what: 'the wheel scrolled back' });
      const scrolled = await page.evaluate(() => window.pelmoraTerminal.term.buffer.active.viewportY);
      assert.ok(scrolled > slider.baseY - 50, `a few lines up, not a jump: ${slider.baseY} -> ${scrolled}`);
    });
  });

  test('search finds a line in the scroll-back, counts the matches and scrolls to them', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-search`);
      await waitForShell(page);
      const needle = uniqueMarker('needle');
      await typeLine(page, `printf '%s\\n' ${needle}-found; seq 1 400`);
      await waitForTerminalLine(page, '400');
      const atBottom = await page.evaluate(() => {
        const buffer = window.pelmoraTerminal.term.buffer.active;
        return buffer.viewportY === buffer.baseY && buffer.baseY > 300;
      });
      assert.ok(atBottom, 'the marker has scrolled out of view');

      await page.keyboard.press('Control+Shift+KeyF');
      await page.locator('#search-bar:not([hidden])').waitFor();
      await page.keyboard.type(`${needle}-found`);
      // The typed command line and the printed line.
      await page.locator('#search-count', { hasText: '/ 2' }).waitFor();
      await page.keyboard.press('Enter');
      const view = await page.evaluate(() => {
        const { term } = window.pelmoraTerminal;
        return { selection: term.getSelection(), viewportY: term.buffer.active.viewportY, baseY: term.buffer.active.baseY };
      });
      assert.equal(view.selection, `${needle}-found`);
      assert.ok(view.viewportY < view.baseY - 300, `scrolled back: ${JSON.stringify(view)}`);

      await page.fill('#search-input', 'no-such-text-anywhere');
      await page.locator('#search-count', { hasText: '无匹配' }).waitFor();
      await page.keyboard.press('Escape');
      await page.locator('#search-bar').waitFor({ state: 'hidden' });
    });
  });

  test('search marks every match on the screen, the current one apart, and has one close button', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-search-marks`);
      await waitForShell(page);
      const needle = uniqueMarker('mark');
      await typeLine(page, `clear; for i in 1 2 3; do echo "${needle}-x"; done`);
      await waitForTerminalLine(page, `${needle}-x`);
      await page.keyboard.press('Control+Shift+KeyF');
      await page.keyboard.type(`${needle}-x`);
      // The typed command line does not hold "-x" after the marker; the three printed lines do.
      await page.locator('#search-count', { hasText: '/ 3' }).waitFor();
      // Each match is a decoration with an outline; the current one has a second, its own colour.
      await page.locator('.terminal-pane:not(.inactive) .xterm-find-result-decoration').nth(3).waitFor({ state: 'attached' });
      await page.evaluate(() => new Promise((resolve) => { requestAnimationFrame(() => requestAnimationFrame(resolve)); }));
      const outlines = await page.evaluate(() => [...document.querySelectorAll('.terminal-pane:not(.inactive) .xterm-find-result-decoration')]
        .filter((node) => node.getBoundingClientRect().width > 0)
        .map((node) => getComputedStyle(node).outline));
      const counts = [...new Set(outlines)].map((outline) => outlines.filter((o) => o === outline).length).sort();
      assert.deepEqual(counts, [1, 3], `three marked matches and one current mark: ${JSON.stringify(outlines)}`);
      assert.ok(!outlines[0].includes('none') && !outlines[0].startsWith('rgb(0, 0, 0) none'), `the marks are drawn: ${outlines[0]}`);

      // The bar's "×" is its one close button: the field shows no clear mark of its own, so
      // a press at the field's right end leaves the text as it is.
      const field = await page.locator('#search-input').boundingBox();
      const inset = await page.$eval('#search-input', (input) => parseFloat(getComputedStyle(input).paddingRight) + parseFloat(getComputedStyle(input).borderRightWidth));
      await page.mouse.click(field.x + field.width - inset - 6, field.y + field.height / 2);
      assert.equal(await page.inputValue('#search-input'), `${needle}-x`);
      assert.equal(await page.locator('#search-bar button[aria-label="关闭搜索"]').count(), 1);
    });
  });

  test('keyboard users zoom the font, paste with Ctrl+V, see the copy key and switch Tab to moving the focus', async (t) => {
    await inBrowser(t, { token }, async (page, browser) => {
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
      await page.goto(`${service.url}/terminal/local?name=e2e-keys`);
      await waitForShell(page);
      const fontSize = () => page.evaluate(() => window.pelmoraTerminal.term.options.fontSize);
      const base = await fontSize();
      await page.keyboard.press('Control+Equal');
      await page.keyboard.press('Control+Equal');
      assert.equal(await fontSize(), base + 2);
      await page.keyboard.press('Control+Minus');
      assert.equal(await fontSize(), base + 1);
      await page.keyboard.press('Control+Digit0');
      assert.equal(await fontSize(), base);

      const pasted = uniqueMarker('pasted');
      await page.evaluate((text) => navigator.clipboard.writeText(text), `echo ${pasted}`);
      await page.keyboard.press('Control+KeyV');
      await page.keyboard.press('Enter');
      await waitForTerminalLine(page, pasted);

      await page.evaluate(() => window.pelmoraTerminal.term.selectAll());
      await page.locator('#selection-hint', { hasText: 'Ctrl+Shift+C' }).waitFor();

      // Esc then Tab belongs to the program (vi, readline's completion): the focus stays.
      const inTerminal = () => page.evaluate(() => document.activeElement?.classList.contains('xterm-helper-textarea'));
      await page.keyboard.press('Escape');
      await page.keyboard.press('Tab');
      assert.equal(await inTerminal(), true);
      await page.keyboard.press('Control+KeyC');

      // Ctrl+Shift+M lets Tab move the focus, says so, and switches back from anywhere.
      await page.keyboard.press('Control+Shift+KeyM');
      await page.locator('#announcer', { hasText: 'Tab 键现在移动焦点' }).waitFor();
      await page.locator('#tab-focus-mode').waitFor();
      await page.keyboard.press('Shift+Tab');
      assert.equal(await inTerminal(), false);
      await page.keyboard.press('Control+Shift+KeyM');
      await page.locator('#announcer', { hasText: 'Tab 键现在输入到终端' }).waitFor();
      assert.equal(await page.locator('#tab-focus-mode').isHidden(), true);
      await page.locator('.xterm-helper-textarea').focus();
      const typed = uniqueMarker('tabbed');
      await page.keyboard.type(`echo ${typed}`);
      await page.keyboard.press('Tab');
      assert.equal(await inTerminal(), true);
      await page.keyboard.press('Enter');
      await waitForTerminalLine(page, typed);
    });
  });

  test('on a phone the extra keys send Esc and Ctrl+C, controls are large enough and the name stays readable', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-phone-terminal`);
      await waitForShell(page);
      const row = page.locator('#extra-keys');
      await row.waitFor();

      // Esc reaches the program: cat -v shows it as ^[.
      await typeLine(page, 'cat -v');
      await page.waitForTimeout(300);
      await row.locator('[data-key="Escape"]').tap();
      await typeLine(page, 'x');
      await waitForTerminalLine(page, '^[x');

      // Ctrl+C as one key ends cat; a latched Ctrl with a typed letter works as well.
      await row.locator('[data-key="CtrlC"]').tap();
      const marker = uniqueMarker('after-ctrl-c');
      await typeLine(page, `echo ${marker}`);
      await waitForTerminalLine(page, marker);
      await typeLine(page, 'sleep 60; echo slept');
      await page.waitForTimeout(300);
      await row.locator('[data-key="Ctrl"]').tap();
      assert.equal(await row.locator('[data-key="Ctrl"]').getAttribute('aria-pressed'), 'true');
      await page.keyboard.type('c');
      const latched = uniqueMarker('latched-ctrl');
      await typeLine(page, `echo ${latched}`);
      await waitForTerminalLine(page, latched);
      assert.equal(await row.locator('[data-key="Ctrl"]').getAttribute('aria-pressed'), 'false');
      assert.equal((await terminalLines(page)).some((line) => line.trim() === 'slept'), false);

      const sizes = await page.evaluate(() => {
        const visible = [...document.querySelectorAll('.terminal-bar button, .terminal-bar a.button, #extra-keys button')]
          .filter((node) => node.offsetParent !== null);
        return {
          smallest: Math.min(...visible.map((node) => node.getBoundingClientRect().height)),
          name: document.querySelector('.tab[aria-selected="true"] .tab-name').getBoundingClientRect().width,
          nameScroll: document.querySelector('.tab[aria-selected="true"] .tab-name').scrollWidth,
          overflow: document.documentElement.scrollWidth - window.innerWidth,
        };
      });
      assert.ok(sizes.smallest >= 44, `controls at least 44 px high: ${JSON.stringify(sizes)}`);
      assert.ok(sizes.name >= sizes.nameScroll - 1, `the session name is shown whole: ${JSON.stringify(sizes)}`);
      assert.ok(sizes.overflow <= 0, `nothing wider than the screen: ${JSON.stringify(sizes)}`);
    });
  });

  test('on a phone a long press selects a word and offers copy, and the screen or the whole scroll-back can be selected', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page, browser) => {
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
      await page.goto(`${service.url}/terminal/local?name=e2e-touch-copy`);
      await waitForShell(page);
      await typeLine(page, 'seq 1 100; echo touch-word-$((6*7)) tail');
      await waitForTerminalLine(page, 'touch-word-42 tail');
      // Where the word stands on the screen.
      const point = await page.evaluate(() => {
        const { term } = window.pelmoraTerminal;
        const buffer = term.buffer.active;
        let row = -1;
        for (let i = buffer.viewportY; i < buffer.viewportY + term.rows; i += 1) {
          if (buffer.getLine(i)?.translateToString(true) === 'touch-word-42 tail') row = i - buffer.viewportY;
        }
        const screen = term.element.querySelector('.xterm-screen').getBoundingClientRect();
        return { x: screen.x + (screen.width / term.cols) * 3.5, y: screen.y + (screen.height / term.rows) * (row + 0.5) };
      });
      const client = await page.context().newCDPSession(page);
      const longPress = async () => {
        await client.send('Input.dispatchTouchEvent', { type: 'touchStart', touchPoints: [point] });
        await page.waitForFunction(() => window.pelmoraTerminal.term.hasSelection());
        await client.send('Input.dispatchTouchEvent', { type: 'touchEnd', touchPoints: [] });
      };
      const selection = () => page.evaluate(() => window.pelmoraTerminal.term.getSelection());
      const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
      const actions = page.locator('#selection-actions');

      await longPress();
      assert.equal(await selection(), 'touch-word-42');
      await actions.waitFor();
      assert.equal(await page.locator('#selection-hint').isVisible(), false, 'no word of keys a phone lacks');
      await actions.locator('[data-action="copy"]').tap();
      await waitFor(async () => (await clipboard()) === 'touch-word-42', { what: 'the word in the clipboard' });
      await actions.waitFor({ state: 'hidden' });

      // The screen: its last line, not the lines above it.
      await longPress();
      await actions.locator('[data-action="select-screen"]').tap();
      const screen = await selection();
      assert.match(screen, /touch-word-42 tail/);
      assert.doesNotMatch(screen, /seq 1 100/);
      // The whole scroll-back, from its first line.
      await actions.locator('[data-action="select-all"]').tap();
      assert.match(await selection(), /seq 1 100[^\n]*\n1\s*\n2\s*\n[\s\S]*touch-word-42 tail/);
      await actions.locator('[data-action="copy"]').tap();
      await waitFor(async () => (await clipboard()).includes('seq 1 100'), { what: 'the scroll-back in the clipboard' });
    });
  });

  test('on a phone "粘贴" pastes the clipboard from the extra keys and from the "⋯" menu, or from a field where it may not be read', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page, browser) => {
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
      await page.goto(`${service.url}/terminal/local?name=e2e-touch-paste`);
      await waitForShell(page);
      const setClipboard = (text) => page.evaluate((value) => navigator.clipboard.writeText(value), text);
      // The pasted command stands on the command line; Enter runs it.
      const runPasted = async (text) => {
        await page.waitForFunction((wanted) => {
          const buffer = window.pelmoraTerminal.term.buffer.active;
          for (let i = 0; i < buffer.length; i += 1) if (buffer.getLine(i).translateToString(true).endsWith(wanted)) return true;
          return false;
        }, text);
        await page.keyboard.press('Enter');
      };

      await setClipboard('echo pasted-$((6*7))');
      await page.locator('#extra-keys [data-key="Paste"]').tap();
      await runPasted('echo pasted-$((6*7))');
      await waitForTerminalLine(page, 'pasted-42');

      await setClipboard('echo from-menu-$((6*7))');
      await page.locator('#bar-menu-toggle').tap();
      await page.locator('#paste-clipboard').tap();
      await runPasted('echo from-menu-$((6*7))');
      await waitForTerminalLine(page, 'from-menu-42');

      // Without the permission, a field takes the text from the phone's own paste.
      await browser.context.clearPermissions();
      await page.locator('#extra-keys [data-key="Paste"]').tap();
      const dialog = page.locator('.paste-dialog[open]');
      await dialog.locator('textarea').fill('echo typed-in-$((6*7))');
      await dialog.locator('button[type="submit"]').tap();
      await runPasted('echo typed-in-$((6*7))');
      await waitForTerminalLine(page, 'typed-in-42');
    });
  });

  test('a swipe on a phone scrolls the scroll-back', async (t) => {
    await inBrowser(t, { token, ...PHONE }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-swipe`);
      await waitForShell(page);
      await typeLine(page, 'seq 1 300');
      await waitForTerminalLine(page, '300');
      const before = await page.evaluate(() => window.pelmoraTerminal.term.buffer.active.viewportY);
      const box = await page.locator('.terminal-pane:not(.inactive) .terminal-host').boundingBox();
      const client = await page.context().newCDPSession(page);
      const x = box.x + box.width / 2;
      const touch = (type, y) => client.send('Input.dispatchTouchEvent', { type, touchPoints: type === 'touchEnd' ? [] : [{ x, y }] });
      await touch('touchStart', box.y + 100);
      for (let y = 120; y <= 400; y += 20) await touch('touchMove', box.y + y);
      await touch('touchEnd');
      const afterSwipe = await page.evaluate(() => window.pelmoraTerminal.term.buffer.active.viewportY);
      assert.ok(afterSwipe < before - 5, `swiping down shows earlier lines: ${before} -> ${afterSwipe}`);
    });
  });
});
