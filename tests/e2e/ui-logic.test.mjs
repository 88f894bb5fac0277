// The front end's pure modules, run by node without a browser: socket grammar, shortcut
// text and settings completion.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  keystrokeFrames, newTerminalPath, parseServerText, reconnectDelay, socketUrl,
} from '../../ui/assets/js/terminal-protocol.js';
import {
  normalizeShortcut, reservedShortcutReason, shortcutFromEvent, shortcutTable,
} from '../../ui/assets/js/shortcuts.js';
import { applyModifiers, extraKeySequence } from '../../ui/assets/js/terminal-keys.js';
import { explainFailure } from '../../ui/assets/js/messages.js';
import { completeSettings, terminalOptions } from '../../ui/assets/js/themes.js';
import { attachmentName } from '../../ui/assets/js/api.js';

describe('terminal protocol', () => {
  test('input that the server would take for a command is typed in two frames', () => {
    const rows = [
      { input: 'ls -la\r', frames: ['ls -la\r'] },
      { input: 'resize:80,24', frames: ['r', 'esize:80,24'] },
      { input: 'close_terminal', frames: ['c', 'lose_terminal'] },
      { input: 'flow:pause', frames: ['f', 'low:pause'] },
      { input: 'flow:anything else\r', frames: ['f', 'low:anything else\r'] },
      { input: 'close_terminal ', frames: ['close_terminal '] },
      { input: 'r', frames: ['r'] },
      { input: '', frames: [] },
    ];
    for (const row of rows) {
      assert.deepEqual(keystrokeFrames(row.input), row.frames, `input: ${JSON.stringify(row.input)}`);
      assert.equal(keystrokeFrames(row.input).join(''), row.input);
    }
  });

  test('server text frames are told apart, anything unknown being an error', () => {
    const rows = [
      ['session_id:pelmora_1a2b3c4d', { kind: 'session-id', id: 'pelmora_1a2b3c4d' }],
      ['restore_history:a\r\nb', { kind: 'history', text: 'a\r\nb' }],
      ['restore_history:', { kind: 'history', text: '' }],
      ['session_exited', { kind: 'exited' }],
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

  test('the socket URL lies below the service\'s top address and carries the token', () => {
    const rows = [
      ['https://nas:5122/', '/ws/remote-terminal', 'a+b/c', 'wss://nas:5122/ws/remote-terminal?token=a%2Bb%2Fc'],
      ['http://[::1]:80/', '/ws/x', 't', 'ws://[::1]/ws/x?token=t'],
      ['https://nas/terminal/', newTerminalPath('50% 完成'), 't', 'wss://nas/terminal/ws/terminal/50%2525%2520%25E5%25AE%258C%25E6%2588%2590?token=t'],
    ];
    for (const [root, path, token, url] of rows) assert.equal(socketUrl(root, path, token), url);
  });

  test('reconnect delays double up to a ceiling', () => {
    assert.deepEqual([0, 1, 2, 3, 4, 5, 10].map(reconnectDelay), [1000, 2000, 4000, 8000, 15000, 15000, 15000]);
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
