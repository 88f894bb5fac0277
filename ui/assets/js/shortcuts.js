// @ts-check
// Keyboard shortcuts of custom commands, written as "Ctrl+Alt+Shift+Meta+Key" with the
// modifiers in that order. The server compares shortcuts as exact text, so every shortcut
// the page saves or matches goes through the same canonical form.

import { t } from './i18n.js';

const MODIFIERS = ['Ctrl', 'Alt', 'Shift', 'Meta'];
const MODIFIER_ALIASES = new Map([
  ['ctrl', 'Ctrl'], ['control', 'Ctrl'], ['strg', 'Ctrl'],
  ['alt', 'Alt'], ['option', 'Alt'], ['opt', 'Alt'],
  ['shift', 'Shift'],
  ['meta', 'Meta'], ['cmd', 'Meta'], ['command', 'Meta'], ['win', 'Meta'], ['super', 'Meta'],
]);
const KEY_ALIASES = new Map([
  ['esc', 'Escape'], ['return', 'Enter'], ['del', 'Delete'], ['ins', 'Insert'],
  ['up', 'ArrowUp'], ['down', 'ArrowDown'], ['left', 'ArrowLeft'], ['right', 'ArrowRight'],
  ['space', 'Space'], ['pgup', 'PageUp'], ['pgdn', 'PageDown'],
]);
const MODIFIER_KEYS = new Set(['Control', 'Alt', 'Shift', 'Meta', 'AltGraph', 'CapsLock', 'OS']);

function canonicalKey(key) {
  if (/^[a-z0-9]$/i.test(key)) return key.toUpperCase();
  if (/^f([1-9]|1[0-9]|2[0-4])$/i.test(key)) return key.toUpperCase();
  const alias = KEY_ALIASES.get(key.toLowerCase());
  if (alias) return alias;
  return key.length === 1 ? key : key.charAt(0).toUpperCase() + key.slice(1);
}

function join(modifiers, key) {
  return [...MODIFIERS.filter((m) => modifiers.has(m)), key].join('+');
}

// Canonical text of a typed shortcut ("ctrl + k" -> "Ctrl+K"); empty for blank input.
export function normalizeShortcut(text) {
  const trimmed = (text ?? '').trim();
  if (!trimmed) return '';
  // A trailing "+" is the plus key itself ("Ctrl++").
  const parts = trimmed.endsWith('++')
    ? [...trimmed.slice(0, -2).split('+'), '+']
    : trimmed.split('+');
  const modifiers = new Set();
  let key = '';
  for (const raw of parts.map((p) => p.trim()).filter(Boolean)) {
    const modifier = MODIFIER_ALIASES.get(raw.toLowerCase());
    if (modifier) modifiers.add(modifier);
    else key = canonicalKey(raw);
  }
  return key ? join(modifiers, key) : trimmed;
}

// Shortcut text of a keydown event, or null for a key that cannot be a shortcut on its
// own: a modifier alone, or a plain key without Ctrl, Alt or Meta (that is just typing),
// function keys excepted. Letters and digits come from the physical key, so Shift and the
// keyboard layout do not change them.
export function shortcutFromEvent(event) {
  if (MODIFIER_KEYS.has(event.key)) return null;
  let key;
  const code = event.code ?? '';
  if (/^Key[A-Z]$/.test(code)) key = code.slice(3);
  else if (/^Digit[0-9]$/.test(code)) key = code.slice(5);
  else if (code === 'Space') key = 'Space';
  else key = canonicalKey(event.key ?? '');
  if (!key) return null;
  const isFunctionKey = /^F([1-9]|1[0-9]|2[0-4])$/.test(key);
  if (!event.ctrlKey && !event.altKey && !event.metaKey && !isFunctionKey) return null;
  const modifiers = new Set();
  if (event.ctrlKey) modifiers.add('Ctrl');
  if (event.altKey) modifiers.add('Alt');
  if (event.shiftKey) modifiers.add('Shift');
  if (event.metaKey) modifiers.add('Meta');
  return join(modifiers, key);
}

// Map from canonical shortcut to command, for the commands that have one and whose
// shortcut is not reserved for the terminal or the page. The first command wins should two
// stored commands carry the same shortcut in different spellings.
export function shortcutTable(commands) {
  const table = new Map();
  for (const command of commands) {
    const shortcut = normalizeShortcut(command.shortcut);
    if (shortcut && !table.has(shortcut) && !reservedShortcutReason(shortcut)) table.set(shortcut, command);
  }
  return table;
}

// Keys that the terminal or this page needs for itself: Ctrl with a letter, Esc, Tab and
// the arrows, and the page's and browser's own Ctrl+Shift keys. A custom command bound to one of
// them would take it away (Ctrl+C would type a snippet instead of interrupting), so the
// recorder refuses them and stored commands carrying one are not bound.
const CONTROL_KEY_USES = new Map([
  ['A', '光标移到行首'], ['B', '光标后退'], ['C', '中断正在运行的程序'], ['D', '结束输入或退出 shell'],
  ['E', '光标移到行尾'], ['F', '光标前进'], ['H', '删除前一个字符'], ['I', '等同 Tab'], ['J', '等同回车'],
  ['K', '删除到行尾'], ['L', '清屏'], ['M', '等同回车'], ['N', '下一条历史命令'], ['P', '上一条历史命令'],
  ['Q', '恢复输出'], ['R', '搜索历史命令'], ['S', '暂停输出'], ['T', '交换字符'], ['U', '删除到行首'],
  ['V', '输入下一个按键本身'], ['W', '删除前一个单词'], ['X', 'Emacs 等程序的前缀键'], ['Y', '粘贴删除的文字'],
  ['Z', '把程序挂到后台'], ['G', '取消'], ['O', '执行并取下一条历史命令'],
]);
const PAGE_KEYS = new Map([
  ['Ctrl+Shift+C', '复制选中的文字'], ['Ctrl+Shift+V', '粘贴'], ['Ctrl+Shift+F', '在输出中搜索'],
  ['Ctrl+Shift+P', '打开快捷命令'], ['Ctrl+Shift+M', '切换 Tab 键移动焦点'], ['Ctrl+V', '粘贴'], ['Ctrl+=', '放大字体'], ['Ctrl+-', '缩小字体'],
  ['Ctrl+0', '恢复字体大小'], ['Ctrl+Shift+T', '浏览器：重新打开标签页'], ['Ctrl+Shift+N', '浏览器：新窗口'],
  ['Ctrl+Shift+W', '浏览器：关闭窗口'], ['Ctrl+Shift+Q', '浏览器：退出'], ['Ctrl+Shift+I', '浏览器：开发者工具'],
  ['Ctrl+Shift+J', '浏览器：开发者工具'], ['Ctrl+Shift+R', '浏览器：强制刷新'],
  ['Ctrl+[', '等同 Esc'], ['Ctrl+\\', '强制结束程序'], ['Ctrl+]', 'telnet 等程序的退出键'], ['Ctrl+Space', '设置标记'],
]);
const TERMINAL_KEYS = new Map([
  ['Escape', 'Esc'], ['Tab', 'Tab'], ['ArrowUp', '方向'], ['ArrowDown', '方向'], ['ArrowLeft', '方向'], ['ArrowRight', '方向'],
]);

// Why a shortcut cannot be used ("Ctrl+C 用于中断正在运行的程序"), or '' when it can.
export function reservedShortcutReason(text) {
  const shortcut = normalizeShortcut(text);
  if (!shortcut) return '';
  const parts = shortcut.endsWith('++') ? [...shortcut.slice(0, -2).split('+'), '+'] : shortcut.split('+');
  const key = parts.at(-1);
  const modifiers = parts.slice(0, -1).join('+');
  if (TERMINAL_KEYS.has(key)) return t('{shortcut} 含有终端需要的{key}键', { shortcut, key: t(TERMINAL_KEYS.get(key)) });
  const pageUse = PAGE_KEYS.get(shortcut);
  if (pageUse) return t('{shortcut} 已用于{use}', { shortcut, use: t(pageUse) });
  const letter = /^[A-Z]$/.test(key) ? key : '';
  // Ctrl+Shift with other letters stays free: terminals conventionally leave those to
  // their own shortcuts, and this page uses only the ones listed above.
  if (letter && modifiers === 'Ctrl') {
    return t('{shortcut} 是终端的控制键（Ctrl+{letter}：{use}）', { shortcut, letter, use: t(CONTROL_KEY_USES.get(letter) ?? '终端程序使用') });
  }
  return '';
}
