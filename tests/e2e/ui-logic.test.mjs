// The front end's pure modules, run by node without a browser: socket grammar, shortcut
// text, settings completion, and the English texts of the page.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { describe, test } from 'node:test';
import {
  keystrokeFrame, newTerminalPath, parseServerText, reconnectDelay, socketUrl,
} from '../../ui/assets/js/terminal-protocol.js';
import {
  normalizeShortcut, reservedShortcutReason, shortcutFromEvent, shortcutTable,
} from '../../ui/assets/js/shortcuts.js';
import { applyModifiers, extraKeySequence } from '../../ui/assets/js/terminal-keys.js';
import { explainFailure } from '../../ui/assets/js/messages.js';
import { completeSettings, terminalOptions } from '../../ui/assets/js/themes.js';
import { attachmentName } from '../../ui/assets/js/api.js';
import { ageText } from '../../ui/assets/js/dom.js';
import { chooseLanguage, t, useLanguage } from '../../ui/assets/js/i18n.js';
import { EN } from '../../ui/assets/js/i18n-en.js';
import {
  EMULATOR_SLICE, FLOW_HIGH_WATERMARK, FLOW_LOW_WATERMARK, INTERRUPT_BACKLOG, OutputPacer, WORK_BUDGET_MS,
  interruptsOutput,
} from '../../ui/assets/js/terminal-output.js';

describe('terminal protocol', () => {
  test('input goes as one binary UTF-8 frame, whatever it begins with', () => {
    const decoder = new TextDecoder('utf-8', { fatal: true });
    for (const input of ['ls -la\r', 'resize:80,24', 'close_terminal', 'flow:pause', '中文 ✅\r', '\x03']) {
      const frame = keystrokeFrame(input);
      assert.ok(frame instanceof Uint8Array, `input: ${JSON.stringify(input)}`);
      assert.equal(decoder.decode(frame), input);
    }
    assert.equal(keystrokeFrame(''), null);
  });

  test('server text frames are told apart, anything unknown being an error', () => {
    const rows = [
      ['session_id:pelmora_1a2b3c4d', { kind: 'session-id', id: 'pelmora_1a2b3c4d' }],
      ['restore_history:a\r\nb', { kind: 'history', text: 'a\r\nb' }],
      ['restore_history:', { kind: 'history', text: '' }],
      ['session_exited', { kind: 'exited' }],
      ['pane_size:44,20', { kind: 'pane-size', cols: 44, rows: 20 }],
      ['pane_size:44', { kind: 'error', text: 'pane_size:44' }],
      ['ssh_disconnected:2024-05-01 13:45:12', { kind: 'ssh-disconnected', time: '2024-05-01 13:45:12' }],
      ['error:会话不存在', { kind: 'error', text: '会话不存在' }],
      ['错误: 无法启动终端 - boom', { kind: 'error', text: '错误: 无法启动终端 - boom' }],
      ['连接配置格式错误', { kind: 'error', text: '连接配置格式错误' }],
    ];
    for (const [text, expected] of rows) assert.deepEqual(parseServerText(text), expected, `frame: ${text}`);
  });

  test('a new terminal name survives the two percent-decodings of the server', () => {
    for (const name of ['plain', 'with space', '50% done', 'a/b?c#d', '中文终端', '%2520']) {
      const segment = newTerminalPath(name).slice('/ws/terminal/'.length);
      assert.ok(!segment.includes('/'), `one path segment for ${name}`);
      assert.equal(decodeURIComponent(decodeURIComponent(segment)), name);
    }
  });

  test('the socket URL lies below the service\'s top address and carries the socket ticket', () => {
    const rows = [
      ['https://nas:5122/', '/ws/remote-terminal', 'a+b/c', 'wss://nas:5122/ws/remote-terminal?ticket=a%2Bb%2Fc'],
      ['http://[::1]:80/', '/ws/x', 't', 'ws://[::1]/ws/x?ticket=t'],
      ['https://nas/terminal/', newTerminalPath('50% 完成'), 't', 'wss://nas/terminal/ws/terminal/50%2525%2520%25E5%25AE%258C%25E6%2588%2590?ticket=t'],
    ];
    for (const [root, path, ticket, url] of rows) assert.equal(socketUrl(root, path, ticket), url);
  });

  test('reconnect delays double up to a ceiling', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 10].map(reconnectDelay), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
  });
});

describe('output pacing', () => {
  // An emulator that parses when the test says so, and the holds asked of the server.
  function pacedEmulator() {
    const emulator = { slices: [], pending: [], holds: [] };
    emulator.written = () => Buffer.concat(emulator.slices);
    emulator.pacer = new OutputPacer((bytes, done) => {
      emulator.slices.push(bytes);
      emulator.pending.push(done);
    }, (held) => emulator.holds.push(held));
    emulator.parseAll = async () => {
      while (emulator.pending.length || emulator.pacer.queue.length) {
        if (emulator.pending.length) emulator.pending.shift()();
        else await new Promise((resolve) => setTimeout(resolve, 5));
      }
    };
    return emulator;
  }
  const bytes = (size, fill) => new Uint8Array(size).fill(fill);

  test('output reaches the emulator whole and in order, in slices, holding the server while far behind', async () => {
    const emulator = pacedEmulator();
    const frames = [bytes(10, 1), bytes(EMULATOR_SLICE + 5, 2), ...Array.from({ length: 40 }, (_, i) => bytes(64 * 1024, 3 + i))];
    for (const frame of frames) emulator.pacer.push(frame);
    // Only the first frame went at once; the rest waits, more than the high mark.
    assert.equal(emulator.written().length, 10);
    assert.ok(emulator.pacer.waiting > FLOW_HIGH_WATERMARK);
    assert.deepEqual(emulator.holds, [true]);
    await emulator.parseAll();
    assert.ok(emulator.written().equals(Buffer.concat(frames)));
    assert.ok(emulator.slices.every((slice) => slice.length <= EMULATOR_SLICE));
    assert.deepEqual(emulator.holds, [true, false]);
    assert.equal(emulator.pacer.waiting, 0);
  });

  test('parsing yields to the event loop once a task has parsed for the budget, and goes on after it', async () => {
    // An emulator that parses each slice at once, taking 2 ms for it.
    const written = [];
    const pacer = new OutputPacer((slice, done) => {
      const until = performance.now() + 2;
      while (performance.now() < until) { /* parsing */ }
      written.push(slice);
      done();
    }, () => {});
    const output = bytes(64 * EMULATOR_SLICE, 7);
    pacer.push(output);
    const inFirstTask = written.length;
    assert.ok(inFirstTask >= 2 && inFirstTask <= Math.ceil(WORK_BUDGET_MS / 2) + 1, `${inFirstTask} slices in the first task`);
    // Another task gets its turn before the parsing goes on.
    await new Promise((resolve) => { setImmediate(resolve); });
    assert.ok(written.length < 64);
    while (written.length < 64) await new Promise((resolve) => { setTimeout(resolve, 5); });
    assert.ok(Buffer.concat(written).equals(output));
  });

  test('the current screen drops the output still queued, and an interrupt far behind holds the stream for it', async () => {
    const emulator = pacedEmulator();
    emulator.pacer.push(bytes(100, 1));
    assert.equal(emulator.pacer.holdForInterrupt(), false, 'little waits: the interrupt is just typed');
    for (let i = 0; i < 8; i += 1) emulator.pacer.push(bytes(64 * 1024, 2));
    assert.ok(emulator.pacer.waiting > INTERRUPT_BACKLOG);
    assert.equal(emulator.pacer.holdForInterrupt(), true);
    assert.deepEqual(emulator.holds, [true]);
    // Nothing more of the old output goes to the emulator while the screen is awaited.
    emulator.pending.shift()();
    await new Promise((resolve) => setTimeout(resolve, 50));
    assert.equal(emulator.pending.length, 0);
    assert.equal(emulator.written().length, 100);

    emulator.pacer.dropQueued();
    assert.ok(emulator.pacer.waiting < FLOW_LOW_WATERMARK);
    assert.deepEqual(emulator.holds, [true, false]);
    emulator.pacer.push(bytes(5, 9));
    await emulator.parseAll();
    assert.deepEqual([...emulator.written().subarray(100)], [9, 9, 9, 9, 9]);
  });

  test('interrupt keys are told from other input', () => {
    for (const text of ['\x03', 'abc\x03', '\x1c', '\x1a']) assert.equal(interruptsOutput(text), true, JSON.stringify(text));
    for (const text of ['c', '\x04', '\x1b[A', '']) assert.equal(interruptsOutput(text), false, JSON.stringify(text));
  });
});

describe('shortcuts', () => {
  test('typed shortcuts get one canonical spelling', () => {
    const rows = [
      ['ctrl+k', 'Ctrl+K'],
      [' Shift + ctrl + K ', 'Ctrl+Shift+K'],
      ['cmd+alt+1', 'Alt+Meta+1'],
      ['Control+F5', 'Ctrl+F5'],
      ['ctrl+esc', 'Ctrl+Escape'],
      ['Ctrl++', 'Ctrl++'],
      ['', ''],
      [null, ''],
    ];
    for (const [input, expected] of rows) assert.equal(normalizeShortcut(input), expected, `input: ${input}`);
  });

  test('key presses become shortcuts only with a modifier or as function keys', () => {
    const key = (props) => ({ ctrlKey: false, altKey: false, shiftKey: false, metaKey: false, ...props });
    const rows = [
      [key({ ctrlKey: true, altKey: true, key: 'j', code: 'KeyJ' }), 'Ctrl+Alt+J'],
      [key({ ctrlKey: true, shiftKey: true, key: 'P', code: 'KeyP' }), 'Ctrl+Shift+P'],
      [key({ altKey: true, key: '∆', code: 'KeyJ' }), 'Alt+J'],
      [key({ ctrlKey: true, key: '1', code: 'Digit1' }), 'Ctrl+1'],
      [key({ key: 'F2', code: 'F2' }), 'F2'],
      [key({ key: 'j', code: 'KeyJ' }), null],
      [key({ shiftKey: true, key: 'J', code: 'KeyJ' }), null],
      [key({ ctrlKey: true, key: 'Control', code: 'ControlLeft' }), null],
    ];
    for (const [event, expected] of rows) assert.equal(shortcutFromEvent(event), expected, `event: ${JSON.stringify(event)}`);
  });

  test('the shortcut table matches stored spellings and skips commands without one or with a reserved one', () => {
    const table = shortcutTable([
      { name: 'a', shortcut: 'ctrl+alt+k' },
      { name: 'b', shortcut: '' },
      { name: 'c', shortcut: 'Ctrl+Alt+K' },
      { name: 'd', shortcut: 'ctrl+c' },
      { name: 'e', shortcut: 'Ctrl+Shift+F' },
    ]);
    assert.deepEqual([...table.keys()], ['Ctrl+Alt+K']);
    assert.equal(table.get('Ctrl+Alt+K').name, 'a');
  });

  test('keys the terminal or the page needs are reserved, the others are free', () => {
    const reserved = ['Ctrl+C', 'ctrl+d', 'Ctrl+Z', 'Ctrl+R', 'Ctrl+L', 'Ctrl+Shift+C', 'Ctrl+Shift+V', 'Ctrl+Shift+F',
      'Ctrl+Shift+P', 'Ctrl+V', 'Ctrl+=', 'Ctrl+-', 'Ctrl+0', 'Ctrl+[', 'Alt+Up', 'Ctrl+Tab', 'Ctrl+Escape', 'Shift+Left'];
    const free = ['Ctrl+Alt+C', 'Alt+J', 'Ctrl+Shift+K', 'Ctrl+1', 'F5', 'Shift+F2', 'Meta+K', ''];
    for (const shortcut of reserved) assert.ok(reservedShortcutReason(shortcut), `reserved: ${shortcut}`);
    for (const shortcut of free) assert.equal(reservedShortcutReason(shortcut), '', `free: ${shortcut}`);
    assert.match(reservedShortcutReason('Ctrl+C'), /中断/);
  });
});

describe('extra keys', () => {
  test('keys send what a keyboard sends, cursor keys in the mode the program asked for', () => {
    const rows = [
      ['Escape', false, '\x1b'], ['Tab', false, '\t'], ['CtrlC', false, '\x03'],
      ['ArrowUp', false, '\x1b[A'], ['ArrowUp', true, '\x1bOA'], ['ArrowLeft', false, '\x1b[D'],
      ['Home', false, '\x1b[H'], ['End', true, '\x1bOF'], ['PageUp', true, '\x1b[5~'], ['PageDown', false, '\x1b[6~'],
      ['|', false, '|'], ['~', false, '~'], ['/', false, '/'],
    ];
    for (const [id, applicationCursor, bytes] of rows) {
      assert.equal(extraKeySequence(id, { applicationCursor }), bytes, `${id} (${applicationCursor})`);
    }
  });

  test('a latched Ctrl or Alt changes the next character only', () => {
    const rows = [
      ['c', { ctrl: true }, '\x03'], ['C', { ctrl: true }, '\x03'], ['[', { ctrl: true }, '\x1b'], [' ', { ctrl: true }, '\x00'],
      ['b', { alt: true }, '\x1bb'], ['x', { ctrl: true, alt: true }, '\x1b\x18'], ['1', { ctrl: true }, '1'],
      ['ls', { ctrl: true }, 'ls'], ['\x1b[A', { alt: true }, '\x1b[A'], ['c', {}, 'c'],
    ];
    for (const [data, latched, expected] of rows) {
      assert.equal(applyModifiers(data, latched), expected, `${JSON.stringify(data)} ${JSON.stringify(latched)}`);
    }
  });
});

test('library failures become a sentence with the next step, the raw text kept as details', () => {
  const rows = [
    ["SSH连接失败: Access denied for 'password'. Authentication that can continue: publickey", /密码错误.*编辑这个连接/],
    ['连接失败: pelmora_e2e@127.0.0.1: Permission denied (publickey).', /拒绝了这个密钥.*authorized_keys/],
    ["SSH连接失败: Access denied for 'publickey'. Authentication that can continue: publickey", /拒绝了这个密钥/],
    ['SSH连接失败: Connection refused', /无法连接到主机/],
    ['SSH连接失败: Failed to resolve hostname nas.invalid (Name or service not known)', /主机名无法解析/],
    ['tar 解压失败: gzip: stdin: not in gzip format\ntar: Child returned status 1', /不是本服务导出的备份文件/],
    ["下载失败: Couldn't connect to server", /无法连接/],
  ];
  for (const [raw, sentence] of rows) {
    const { summary, details } = explainFailure(raw);
    assert.match(summary, sentence, raw);
    assert.equal(details, raw);
  }
  assert.match(explainFailure('下载失败: HTTP 404').summary, /找不到这张图片/);
  for (const own of ['连接名称已存在', '上传失败 (HTTP 413)']) assert.deepEqual(explainFailure(own), { summary: own, details: null });
  // In the connection's own dialog there is nothing else to edit.
  const refused = "SSH连接失败: Access denied for 'password'.";
  assert.doesNotMatch(explainFailure(refused, { canEdit: false }).summary, /编辑这个连接/);
  assert.match(explainFailure(refused, { canEdit: false }).summary, /用户名或密码错误/);
});

test('ages are told in the largest whole unit', () => {
  const now = new Date(2024, 4, 3, 12, 0, 0);
  const ago = (minutes) => ageText(new Date(now.getTime() - minutes * 60000), now);
  assert.deepEqual([0.5, 1, 59, 60, 47 * 60, 48 * 60, 30 * 24 * 60].map(ago),
    ['刚刚', '1 分钟前', '59 分钟前', '1 小时前', '47 小时前', '2 天前', '30 天前']);
  assert.equal(ageText(null), '—');
});

describe('languages', () => {
  test('a stored choice wins, else the first browser language the page has, else English', () => {
    const rows = [
      [null, ['zh-CN', 'en'], 'zh'], [null, ['zh-TW'], 'zh'], [null, ['en-GB', 'zh'], 'en'],
      [null, ['de-DE', 'zh-CN'], 'zh'], [null, ['fr', 'ja'], 'en'], ['en', ['zh-CN'], 'en'],
      ['zh', ['en-US'], 'zh'], ['xx', ['en-US'], 'en'], [null, [], 'en'],
    ];
    for (const [stored, preferred, expected] of rows) {
      assert.equal(chooseLanguage(stored, preferred), expected, `${stored} ${preferred.join(',')}`);
    }
  });

  test('English fills placeholders, and a text without an entry (the server\'s) stays as it is', (t2) => {
    t2.after(() => useLanguage('zh'));
    useLanguage('en');
    assert.equal(t('已结束 {n} 个会话', { n: 3 }), 'Ended 3 sessions');
    assert.equal(t('{n} 分钟前', { n: 5 }), '5 min ago');
    assert.equal(t('连接名称已存在'), '连接名称已存在');
    useLanguage('zh');
    assert.equal(t('已结束 {n} 个会话', { n: 3 }), '已结束 3 个会话');
  });

  // Every Chinese text of the page's code and templates has its English entry with the same
  // placeholders, except those meant as written. A Chinese template literal (`...${x}...`)
  // could not be looked up at all.
  test('every text of the page has an English entry', async () => {
    const { createRequire } = await import('node:module');
    const uiDir = new URL('../../ui/', import.meta.url);
    const ts = createRequire(new URL('package.json', uiDir))('typescript');
    // Server texts compared with answers, and the language switch, which names each language in itself.
    const asWritten = new Set(['缺少认证令牌', '认证令牌无效', '认证令牌无效或已过期', '认证令牌已过期', '认证失败', '密码已设置', '不存在', '主机密钥已改变',
      '中文']);
    const chinese = /[\u3400-\u9fff]/;
    const texts = new Map(); // text -> where
    const problems = [];
    const jsDir = new URL('assets/js/', uiDir);
    for (const file of fs.readdirSync(jsDir).filter((name) => name.endsWith('.js') && name !== 'i18n-en.js')) {
      const source = ts.createSourceFile(file, fs.readFileSync(new URL(file, jsDir), 'utf8'), ts.ScriptTarget.Latest);
      const visit = (node) => {
        if ((ts.isStringLiteral(node) || ts.isNoSubstitutionTemplateLiteral(node)) && chinese.test(node.text)) {
          texts.set(node.text, file);
        } else if (ts.isTemplateExpression(node)
          && [node.head, ...node.templateSpans.map((span) => span.literal)].some((part) => chinese.test(part.text))) {
          problems.push(`${file}: a Chinese template literal ${node.getText(source).slice(0, 60)}`);
        }
        ts.forEachChild(node, visit);
      };
      visit(source);
    }
    for (const page of ['index.html', 'terminal.html']) {
      const html = fs.readFileSync(new URL(page, uiDir), 'utf8');
      for (const [, text] of html.matchAll(/data-i18n>([^<]+)</g)) texts.set(text.trim(), page);
      for (const [tag, names] of html.matchAll(/<[^>]*data-i18n-attr="([^"]+)"[^>]*>/g)) {
        for (const name of names.split(/\s+/)) {
          const value = new RegExp(`\\s${name}="([^"]*)"`).exec(tag)?.[1];
          if (value) texts.set(value, page);
        }
      }
      // Marked or not: every Chinese text between tags is either marked or the no-script note.
      for (const [, text] of html.matchAll(/>([^<]*[\u3400-\u9fff][^<]*)</g)) {
        if (!texts.has(text.trim()) && !text.includes('JavaScript')) problems.push(`${page}: unmarked "${text.trim()}"`);
      }
    }
    // The title the service gives both pages.
    const pagesSource = fs.readFileSync(new URL('../../src/app/pages.cpp', import.meta.url), 'utf8');
    for (const [, title] of pagesSource.matchAll(/context\.set\("title", "([^"]+)"\)/g)) texts.set(title, 'src/app/pages.cpp');
    const placeholders = (text) => [...text.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort().join(',');
    for (const [text, where] of texts) {
      if (asWritten.has(text)) continue;
      if (!(text in EN)) problems.push(`${where}: no English for "${text}"`);
      else if (placeholders(text) !== placeholders(EN[text])) problems.push(`${where}: placeholders differ in "${text}"`);
      if (chinese.test(EN[text] ?? '')) problems.push(`${where}: the English of "${text}" is Chinese`);
    }
    for (const text of Object.keys(EN)) if (!texts.has(text)) problems.push(`unused English entry "${text}"`);
    assert.deepEqual(problems, []);
  });
});

describe('settings', () => {
  test('stored settings are completed and kept in range', () => {
    assert.deepEqual(completeSettings({ theme: 'no-such-theme', fontSize: 300, backgroundOpacity: -4, extra: 1 }), {
      theme: 'onedark', fontSize: 32, backgroundOpacity: 0, backgroundImage: '', backgroundImageType: 'none',
      savedUrlImage: '', savedUploadImage: '', extra: 1,
    });
    assert.equal(completeSettings(null).fontSize, 14);
  });

  test('the terminal is transparent only while a background image shows through', () => {
    const plain = terminalOptions(completeSettings({ theme: 'dracula' }));
    const withImage = terminalOptions(completeSettings({ theme: 'dracula', backgroundImage: '/api/theme/background/bg_a.png' }));
    assert.equal(plain.theme.background, '#282a36');
    assert.equal(withImage.theme.background, 'rgba(0, 0, 0, 0)');
    assert.equal(withImage.theme.foreground, '#f8f8f2');
  });
});

test('the download name comes from Content-Disposition', () => {
  assert.equal(attachmentName('attachment; filename="pelmora_backup_20240501_134512.tar.gz"'), 'pelmora_backup_20240501_134512.tar.gz');
  assert.equal(attachmentName("attachment; filename*=UTF-8''b%C3%A4ckup.tgz; filename=\"x\""), 'bäckup.tgz');
  assert.equal(attachmentName('attachment; filename=plain.tgz'), 'plain.tgz');
  assert.equal(attachmentName(null), null);
});
