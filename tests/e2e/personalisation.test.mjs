// Personalisation in the browser: theme and background applied live and kept on the
// server, custom commands with shortcuts typed into a real shell.

import assert from 'node:assert/strict';
import crypto from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';
import { after, before, describe, test } from 'node:test';
import { startService } from './support/service.mjs';
import { inBrowser, uniqueMarker, waitForShell, waitForTerminalLine } from './support/browser.mjs';

// A small valid PNG of one colour.
function pngBytes(width, height, [r, g, b]) {
  const crcTable = Array.from({ length: 256 }, (_, n) => {
    let c = n;
    for (let k = 0; k < 8; k += 1) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    return c >>> 0;
  });
  const crc = (bytes) => {
    let c = 0xffffffff;
    for (const byte of bytes) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
  };
  const chunk = (type, data) => {
    const body = Buffer.concat([Buffer.from(type, 'ascii'), data]);
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const sum = Buffer.alloc(4);
    sum.writeUInt32BE(crc(body));
    return Buffer.concat([length, body, sum]);
  };
  const header = Buffer.alloc(13);
  header.writeUInt32BE(width, 0);
  header.writeUInt32BE(height, 4);
  header.set([8, 2, 0, 0, 0], 8);
  const row = Buffer.concat([Buffer.from([0]), Buffer.from(Array(width).fill([r, g, b]).flat())]);
  const pixels = zlib.deflateSync(Buffer.concat(Array(height).fill(row)));
  return Buffer.concat([Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', header), chunk('IDAT', pixels), chunk('IEND', Buffer.alloc(0))]);
}

describe('personalisation', () => {
  let service;
  let token;

  before(async () => {
    service = await startService('personalisation');
    token = await service.setUpPassword();
  });

  after(async () => {
    await service?.dispose();
  });

  test('an uploaded background and a chosen theme apply at once and come back after a reload', async (t) => {
    const image = pngBytes(32, 32, [200, 40, 120]);
    const imagePath = path.join(os.tmpdir(), `pelmora-e2e-${process.pid}.png`);
    fs.writeFileSync(imagePath, image);
    const storedName = `bg_${crypto.createHash('md5').update(image).digest('hex')}.png`;

    t.after(() => fs.rmSync(imagePath, { force: true }));
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-appearance`);
      await waitForShell(page);

      await page.click('#open-appearance');
      await page.setInputFiles('#appearance-upload', imagePath);
      await page.locator('.appearance-dialog .status', { hasText: '图片上传成功' }).waitFor();
      await page.selectOption('#appearance-theme', 'dracula');
      await page.locator('.appearance-dialog .status', { hasText: '已保存' }).waitFor();
      await page.click('.appearance-dialog button:has-text("完成")');

      const shown = () => page.evaluate(() => {
        const layer = document.querySelector('#terminal-background .background-image');
        return {
          image: layer.style.backgroundImage,
          opacity: Number(layer.style.opacity),
          visible: !layer.hidden,
          foreground: window.pelmoraTerminal.term.options.theme.foreground,
        };
      });
      const live = await shown();
      assert.match(live.image, new RegExp(`/api/theme/background/${storedName}`));
      assert.ok(live.visible && live.opacity > 0, `background visible: ${JSON.stringify(live)}`);
      assert.equal(live.foreground, '#f8f8f2');

      // The image itself is served to the page.
      const served = await page.evaluate(async (url) => {
        const response = await fetch(url);
        return { status: response.status, type: response.headers.get('Content-Type'), size: (await response.arrayBuffer()).byteLength };
      }, `/api/theme/background/${storedName}`);
      assert.deepEqual(served, { status: 200, type: 'image/png', size: image.length });

      await page.reload();
      await waitForShell(page);
      assert.deepEqual(await shown(), live);
    });
  });

  test("a custom command's shortcut types its code into the terminal, and a taken shortcut shows the server's message", async (t) => {
    const marker = uniqueMarker('shortcut');
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#open-commands');
      await page.fill('#command-name', 'Print marker');
      await page.fill('#command-code', `echo ${marker}`);
      await page.focus('#command-shortcut');
      await page.keyboard.press('Control+Alt+KeyJ');
      assert.equal(await page.inputValue('#command-shortcut'), 'Ctrl+Alt+J');
      await page.check('#command-auto-execute');
      await page.click('.command-form button[type=submit]');
      await page.locator('.command-item', { hasText: 'Print marker' }).waitFor();

      await page.fill('#command-name', 'Second');
      await page.fill('#command-code', 'true');
      await page.focus('#command-shortcut');
      await page.keyboard.press('Control+Alt+KeyJ');
      await page.click('.command-form button[type=submit]');
      await page.locator('.command-form .status', { hasText: '快捷键 Ctrl+Alt+J 已被命令 "Print marker" 占用' }).waitFor();

      await page.goto(`${service.url}/terminal/local?name=e2e-commands`);
      await waitForShell(page);
      await page.waitForFunction(() => document.querySelector('#open-palette') && window.pelmoraTerminal);
      await page.keyboard.press('Control+Alt+KeyJ');
      await waitForTerminalLine(page, marker);
    });
  });

  test('an image upload of a text file is refused with the server\'s message, and the remembered upload stays', async (t) => {
    const folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-upload-'));
    t.after(() => fs.rmSync(folder, { recursive: true, force: true }));
    const imagePath = path.join(folder, 'kept.png');
    fs.writeFileSync(imagePath, pngBytes(8, 8, [10, 120, 60]));
    const textPath = path.join(folder, 'notes.png');
    fs.writeFileSync(textPath, 'just some text, not an image\n');

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#open-appearance');
      await page.setInputFiles('#appearance-upload', imagePath);
      await page.locator('.appearance-dialog .status', { hasText: '图片上传成功' }).waitFor();
      const before = (await service.api('/api/theme/load', { token })).body.data;
      assert.match(before.savedUploadImage, /\/api\/theme\/background\/bg_/);

      await page.setInputFiles('#appearance-upload', textPath);
      const status = page.locator('.appearance-dialog .status[data-tone="error"]');
      await status.waitFor();
      // The server's own words are shown, not a generic failure.
      assert.match(await status.innerText(), /[\u4e00-\u9fff]/);
      assert.doesNotMatch(await status.innerText(), /null/);
      assert.doesNotMatch(await status.innerText(), /上传失败 \(HTTP/);
      const after = (await service.api('/api/theme/load', { token })).body.data;
      assert.equal(after.savedUploadImage, before.savedUploadImage);
      assert.equal(after.backgroundImage, before.backgroundImage);
      assert.deepEqual(fs.readdirSync(path.join(service.dataDir, 'backgrounds')).length, 1);
    });
  });

  test('a shortcut the terminal needs is refused by the recorder, and a stored one is listed but not bound', async (t) => {
    const snippet = uniqueMarker('snippet');
    const stored = await service.api('/api/custom-commands', {
      method: 'POST', token, json: { name: 'Takes Ctrl+C', code: `echo ${snippet}`, shortcut: 'Ctrl+C', autoExecute: true },
    });
    assert.equal(stored.status, 200, JSON.stringify(stored.body));

    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/`);
      await page.click('#open-commands');
      const item = page.locator('.command-item', { hasText: 'Takes Ctrl+C' });
      await item.locator('.badge.warn', { hasText: '未绑定' }).waitFor();

      await page.fill('#command-name', 'Refused');
      await page.fill('#command-code', 'true');
      for (const key of ['Control+KeyC', 'Control+KeyD', 'Control+KeyZ', 'Control+KeyR', 'Control+Shift+KeyF', 'Alt+ArrowUp', 'Control+Escape']) {
        await page.focus('#command-shortcut');
        await page.keyboard.press(key);
        assert.equal(await page.inputValue('#command-shortcut'), '', key);
        const message = await page.locator('.command-form .status[data-tone="error"]').innerText();
        assert.match(message, /不能用作快捷键/, key);
      }
      await page.keyboard.press('Control+Alt+KeyK');
      assert.equal(await page.inputValue('#command-shortcut'), 'Ctrl+Alt+K');
      assert.equal(await page.locator('.command-form .status').isHidden(), true);

      // In the terminal Ctrl+C still interrupts the program.
      await page.goto(`${service.url}/terminal/local?name=e2e-ctrl-c`);
      await waitForShell(page);
      await page.waitForFunction(() => window.pelmoraTerminal);
      const done = uniqueMarker('interrupted');
      await page.keyboard.type('sleep 60; echo slept');
      await page.keyboard.press('Enter');
      await page.waitForTimeout(300);
      await page.keyboard.press('Control+KeyC');
      await page.keyboard.type(`echo ${done}`);
      await page.keyboard.press('Enter');
      await waitForTerminalLine(page, done, 5000);
      const lines = await page.evaluate(() => {
        const buffer = window.pelmoraTerminal.term.buffer.active;
        return Array.from({ length: buffer.length }, (_, i) => buffer.getLine(i).translateToString(true));
      });
      assert.equal(lines.some((line) => line.includes(snippet)), false);
      assert.equal(lines.some((line) => line.trim() === 'slept'), false);
    });
  });
});
