// What the terminal shows and hands over: every glyph visible with the WebGL renderer and
// with the DOM renderer it falls back to, OSC 52 copies to the local clipboard (and never
// reads it), images and wide characters, the scroll-back saved as a file, the size that
// follows the device in use, and the question before the page is left.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import {
  inBrowser, openBrowser, uniqueMarker, waitForShell, waitForTerminalLine,
} from './support/browser.mjs';

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// The share of the widest pixel row of `clip` that is lit (brighter than the terminal's
// background, the clip's most common colour, by a margin): 1 for an unbroken horizontal
// line across the clip.
async function litRowShare(page, clip) {
  const png = await page.screenshot({ clip });
  return page.evaluate(async (base64) => {
    const image = new Image();
    image.src = `data:image/png;base64,${base64}`;
    await image.decode();
    const canvas = document.createElement('canvas');
    canvas.width = image.width;
    canvas.height = image.height;
    const context = canvas.getContext('2d');
    context.drawImage(image, 0, 0);
    const { data } = context.getImageData(0, 0, canvas.width, canvas.height);
    const brightness = (i) => data[i] + data[i + 1] + data[i + 2];
    const counts = new Map();
    for (let i = 0; i < data.length; i += 4) counts.set(brightness(i), (counts.get(brightness(i)) ?? 0) + 1);
    const background = [...counts.entries()].sort((a, b) => b[1] - a[1])[0][0];
    let best = 0;
    for (let y = 0; y < canvas.height; y += 1) {
      let lit = 0;
      for (let x = 0; x < canvas.width; x += 1) {
        if (brightness((y * canvas.width + x) * 4) > background + 90) lit += 1;
      }
      best = Math.max(best, lit / canvas.width);
    }
    return best;
  }, png.toString('base64'));
}

// Ten underscores on the top row, measured on screen at each font size. They are the pane's
// own content (printed by the shell, which then sleeps), so tmux's redraw after each change
// of size (a new font size is a new number of columns and rows) draws them again rather than
// a prompt over them. Each size is measured once the row holds them, best of three: a frame
// caught while the redraw arrives is no invisible underscore.
async function underscoreVisibility(page) {
  await typeLine(page, "clear; printf '__________'; sleep 600");
  const shares = {};
  for (let size = 10; size <= 20; size += 1) {
    shares[size] = 0;
    for (let attempt = 0; attempt < 3 && shares[size] < 0.8; attempt += 1) {
      const cell = await page.evaluate(async (fontSize) => {
        const { term } = window.pelmoraTerminal;
        term.options.fontSize = fontSize;
        const topRow = () => term.buffer.active.getLine(term.buffer.active.viewportY)?.translateToString(true);
        const deadline = Date.now() + 10000;
        while (topRow() !== '__________') {
          if (Date.now() > deadline) throw new Error(`the top row reads ${JSON.stringify(topRow())}`);
          await new Promise((resolve) => setTimeout(resolve, 20));
        }
        await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
        const screen = term.element.querySelector('.xterm-screen').getBoundingClientRect();
        return { x: screen.x, y: screen.y, width: screen.width / term.cols, height: screen.height / term.rows };
      }, size);
      const clip = { x: cell.x, y: cell.y, width: cell.width * 10, height: cell.height };
      shares[size] = Math.max(shares[size], await litRowShare(page, clip));
    }
  }
  return shares;
}

describe('terminal rendering and hand-over', () => {
  let service;
  let token;

  before(async () => {
    service = await startService('terminal-render');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  for (const webgl of [true, false]) {
    const renderer = webgl ? 'webgl' : 'dom';
    test(`underscores are visible at 10 to 20 px with the ${renderer} renderer`, async (t) => {
      await inBrowser(t, { token, webgl }, async (page) => {
        await page.goto(`${service.url}/terminal/local?name=e2e-underscore-${renderer}`);
        await waitForShell(page);
        assert.equal(await page.evaluate(() => window.pelmoraTerminal.renderer), renderer);
        assert.equal(await page.locator('.terminal-host').getAttribute('data-renderer'), renderer);
        const shares = await underscoreVisibility(page);
        const hidden = Object.entries(shares).filter(([, share]) => share < 0.8);
        assert.deepEqual(hidden, [], `underscores drawn as a line at every size: ${JSON.stringify(shares)}`);
      });
    });
  }

  test('OSC 52 copies to the clipboard, tmux\'s empty target too, and a clipboard query gets no answer', async (t) => {
    await inBrowser(t, { token }, async (page, browser) => {
      await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: service.url });
      await page.goto(`${service.url}/terminal/local?name=e2e-osc52`);
      await waitForShell(page);
      const clipboard = () => page.evaluate(() => navigator.clipboard.readText());
      for (const target of ['c', '']) {
        const text = uniqueMarker(`copied-${target || 'empty'}`);
        // "中文" in UTF-8, spelt as octal escapes for printf.
        await typeLine(page, `printf '\\033]52;${target};%s\\a' "$(printf '${text} \\344\\270\\255\\346\\226\\207' | base64 -w0)"`);
        await waitFor(async () => (await clipboard()) === `${text} 中文`, { what: `clipboard holds ${text}` });
      }
      // The secret in the clipboard must not reach the program that asks for it.
      await page.evaluate(() => navigator.clipboard.writeText('local-secret'));
      await typeLine(page, 'printf \'\\033]52;c;?\\a\'; read -r -t 1 answer; echo "answer[${answer}]"');
      await waitForTerminalLine(page, 'answer[]');
    });
  });

  test('wide characters take two cells, and an inline image is drawn', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-images`);
      await waitForShell(page);
      const widths = await page.evaluate(async () => {
        const { term } = window.pelmoraTerminal;
        const measure = async (text) => {
          await new Promise((resolve) => term.write('\r\n', resolve));
          const start = term.buffer.active.cursorX;
          await new Promise((resolve) => term.write(text, resolve));
          return term.buffer.active.cursorX - start;
        };
        return { cjk: await measure('中文'), emoji: await measure('\u{1F600}'), plain: await measure('ab') };
      });
      assert.deepEqual(widths, { cjk: 4, emoji: 2, plain: 2 });

      // A red PNG (made by the browser) through the iTerm inline-image protocol.
      const png = await page.evaluate(() => {
        const canvas = document.createElement('canvas');
        canvas.width = 8;
        canvas.height = 8;
        const context = canvas.getContext('2d');
        context.fillStyle = '#ff0000';
        context.fillRect(0, 0, 8, 8);
        return canvas.toDataURL('image/png').split(',')[1];
      });
      const size = Buffer.from(png, 'base64').length;
      await typeLine(page, `clear; printf '\\033]1337;File=inline=1;size=${size};width=8;height=4;preserveAspectRatio=0:${png}\\a\\n'`);
      await page.waitForFunction(() => {
        const layer = document.querySelector('.terminal-pane:not(.inactive) .xterm-image-layer');
        if (!layer) return false;
        const pixel = layer.getContext('2d').getImageData(2, 2, 1, 1).data;
        return pixel[0] > 200 && pixel[1] < 50 && pixel[3] > 200;
      }, null, { timeout: 10000 });
    });
  });

  test('the scroll-back is saved as a text file', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-save`);
      await waitForShell(page);
      const marker = uniqueMarker('saved');
      await typeLine(page, `echo ${marker}-first; seq 1 500; printf '%0300d\\n' 7`);
      await waitForTerminalLine(page, '500');
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#save-output')]);
      assert.match(download.suggestedFilename(), /^e2e-save-\d{8}-\d{6}\.txt$/);
      const text = fs.readFileSync(await download.path(), 'utf8');
      const lines = text.split('\n');
      assert.ok(lines.includes(`${marker}-first`), 'a line from the top of the scroll-back');
      assert.ok(lines.includes('250') && lines.includes('500'));
      // A line wider than the terminal comes back whole, not cut at the wrap.
      assert.ok(lines.includes(`${'0'.repeat(299)}7`), 'the wrapped line is one line');
    });
  });

  test('the desktop takes its size back from a phone on focus and on the first keystroke', async (t) => {
    const phone = await openBrowser({ token, viewport: { width: 390, height: 700 }, device: { isMobile: true, hasTouch: true } });
    try {
      await inBrowser(t, { token, viewport: { width: 1280, height: 800 } }, async (page) => {
        await page.goto(`${service.url}/terminal/local?name=e2e-size`);
        await waitForShell(page);
        await page.waitForURL(/session=pelmora_/);
        const session = await page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
        const desktopCols = await page.evaluate(() => window.pelmoraTerminal.term.cols);
        const windowWidth = () => Number(service.tmux('display-message', '-p', '-t', `=${session}:`, '#{window_width}').stdout.trim());
        await waitFor(() => windowWidth() === desktopCols, { what: `window ${desktopCols} wide` });

        await phone.page.goto(`${service.url}/terminal/local?session=${session}`);
        await waitForShell(phone.page);
        const phoneCols = await phone.page.evaluate(() => window.pelmoraTerminal.term.cols);
        assert.ok(phoneCols < desktopCols / 2, `${phoneCols} vs ${desktopCols}`);
        await waitFor(() => windowWidth() === phoneCols, { what: `window ${phoneCols} wide after the phone` });

        // The desktop window gets the focus back.
        await page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await waitFor(() => windowWidth() === desktopCols, { what: 'the desktop size on focus' });

        // The phone again; then the desktop left and typed into without a focus event.
        await phone.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        await waitFor(() => windowWidth() === phoneCols, { what: 'the phone size on its focus' });
        await page.evaluate(() => window.dispatchEvent(new Event('blur')));
        const marker = uniqueMarker('typed');
        await typeLine(page, `echo ${marker}`);
        await waitForTerminalLine(page, marker);
        assert.equal(windowWidth(), desktopCols);
      });
    } finally {
      await phone.close();
    }
  });

  test('a key, a press or the focus in the terminal takes the size back from another page, and a page that leaves hands it on', async (t) => {
    const phone = await openBrowser({ token, viewport: { width: 390, height: 700 }, device: { isMobile: true, hasTouch: true } });
    try {
      await inBrowser(t, { token, viewport: { width: 1280, height: 800 } }, async (page) => {
        await page.goto(`${service.url}/terminal/local?name=e2e-size-in-use`);
        await waitForShell(page);
        await page.waitForURL(/session=pelmora_/);
        const session = await page.evaluate(() => window.pelmoraTerminal.connection.sessionId);
        const desktopCols = await page.evaluate(() => window.pelmoraTerminal.term.cols);
        const windowWidth = () => Number(service.tmux('display-message', '-p', '-t', `=${session}:`, '#{window_width}').stdout.trim());
        await waitFor(() => windowWidth() === desktopCols, { what: `window ${desktopCols} wide` });
        await phone.page.goto(`${service.url}/terminal/local?session=${session}`);
        await waitForShell(phone.page);
        const phoneCols = await phone.page.evaluate(() => window.pelmoraTerminal.term.cols);
        // Each page learns the size the other set (no window focus or blur on the way).
        const told = (onPage, cols) => onPage.waitForFunction((wanted) => window.pelmoraTerminal.connection.paneSize?.cols === wanted, cols);
        await told(page, phoneCols);
        assert.equal(windowWidth(), phoneCols);

        await page.keyboard.type('#');
        await waitFor(() => windowWidth() === desktopCols, { what: 'the desktop size on a key' });
        await told(phone.page, desktopCols);
        await phone.page.locator('.terminal-host').tap();
        await waitFor(() => windowWidth() === phoneCols, { what: 'the phone size on a press' });
        await told(page, phoneCols);
        await page.evaluate(() => {
          const input = document.querySelector('.terminal-pane:not(.inactive) .xterm-helper-textarea');
          input.blur();
          input.focus();
        });
        await waitFor(() => windowWidth() === desktopCols, { what: 'the desktop size on focus' });

        // The phone takes it once more and leaves: the desktop has its size back untouched.
        await told(phone.page, desktopCols);
        await phone.page.keyboard.type('#');
        await waitFor(() => windowWidth() === phoneCols, { what: 'the phone size on its key' });
        await phone.page.close();
        await waitFor(() => windowWidth() === desktopCols, { what: 'the desktop size after the phone left' });
      });
    } finally {
      await phone.close();
    }
  });

  test('leaving a page with a connected terminal asks first; "断开" does not', async (t) => {
    await inBrowser(t, { token }, async (page, browser) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-leave`);
      await waitForShell(page);
      await typeLine(page, 'echo typed'); // a page the user never touched may not ask
      await waitForTerminalLine(page, 'typed');
      await page.goto(`${service.url}/`);
      assert.equal(browser.leaveQuestions.length, 1);

      await page.goto(`${service.url}/terminal/local?name=e2e-leave-2`);
      await waitForShell(page);
      await typeLine(page, 'echo typed');
      await waitForTerminalLine(page, 'typed');
      await Promise.all([page.waitForURL(`${service.url}/`), page.click('#detach')]);
      assert.equal(browser.leaveQuestions.length, 1);
    });
  });
});
