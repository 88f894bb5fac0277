// The front end's pure modules, run by node without a browser: socket grammar, shortcut
// text and settings completion.

import assert from 'node:assert/strict';
import { describe, test } from 'node:test';
import {
  keystrokeFrames, newTerminalPath, parseServerText, reconnectDelay, socketUrl,
} from '../../ui/assets/js/terminal-protocol.js';
import { normalizeShortcut, shortcutFromEvent, shortcutTable } from '../../ui/assets/js/shortcuts.js';
import { completeSettings, terminalOptions } from '../../ui/assets/js/themes.js';
import { attachmentName } from '../../ui/assets/js/api.js';

describe('terminal protocol', () => {
  test('input that the server would take for a command is typed in two frames', () => {
    const rows = [
      { input: 'ls -la\r', frames: ['ls -la\r'] },
      { input: 'resize:80,24', frames: ['r', 'esize:80,24'] },
      { input: 'close_terminal', frames: ['c', 'lose_terminal'] },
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

  test('the socket URL carries the token as a query parameter on the page origin', () => {
    assert.equal(socketUrl({ protocol: 'https:', host: 'nas:5122' }, '/ws/remote-terminal', 'a+b/c'),
      'wss://nas:5122/ws/remote-terminal?token=a%2Bb%2Fc');
    assert.equal(socketUrl({ protocol: 'http:', host: '[::1]:80' }, '/ws/x', 't'), 'ws://[::1]:80/ws/x?token=t');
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

  test('the shortcut table matches stored spellings and skips commands without one', () => {
    const table = shortcutTable([
      { name: 'a', shortcut: 'ctrl+k' },
      { name: 'b', shortcut: '' },
      { name: 'c', shortcut: 'Ctrl+K' },
    ]);
    assert.deepEqual([...table.keys()], ['Ctrl+K']);
    assert.equal(table.get('Ctrl+K').name, 'a');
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
