// Keyboard shortcuts of custom commands, written as "Ctrl+Alt+Shift+Meta+Key" with the
// modifiers in that order. The server compares shortcuts as exact text, so every shortcut
// the page saves or matches goes through the same canonical form.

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

// Map from canonical shortcut to command, for the commands that have one. The first
// command wins should two stored commands carry the same shortcut in different spellings.
export function shortcutTable(commands) {
  const table = new Map();
  for (const command of commands) {
    const shortcut = normalizeShortcut(command.shortcut);
    if (shortcut && !table.has(shortcut)) table.set(shortcut, command);
  }
  return table;
}
