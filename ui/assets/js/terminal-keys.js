// @ts-check
// The row of extra keys for touch screens, as bytes for the terminal: what each key
// sends, and how a latched Ctrl or Alt changes the next typed character. Pure functions,
// so that node can test them too.

// [id, label, accessible name]. Ctrl and Alt latch until the next key; "Paste" types the
// clipboard (a phone has no Ctrl+V).
export const EXTRA_KEYS = [
  ['Escape', 'Esc', 'Esc'], ['Tab', 'Tab', 'Tab'], ['Ctrl', 'Ctrl', 'Ctrl（作用于下一个按键）'],
  ['Alt', 'Alt', 'Alt（作用于下一个按键）'], ['CtrlC', '^C', '^C（Ctrl+C 中断）'], ['Paste', '粘贴', '粘贴剪贴板中的文字'],
  ['ArrowUp', '↑', '上'], ['ArrowDown', '↓', '下'], ['ArrowLeft', '←', '左'], ['ArrowRight', '→', '右'],
  ['Home', 'Home', 'Home'], ['End', 'End', 'End'], ['PageUp', 'PgUp', 'PgUp 上一页'], ['PageDown', 'PgDn', 'PgDn 下一页'],
  ['|', '|', '竖线'], ['~', '~', '波浪号'], ['/', '/', '斜线'],
];

// Bytes of a key of the row. With `applicationCursor` (set by full-screen programs such as
// vi or less) the arrows and Home/End use their SS3 form, as a real keyboard would.
export function extraKeySequence(id, { applicationCursor = false } = {}) {
  const cursor = (letter) => (applicationCursor ? `\x1bO${letter}` : `\x1b[${letter}`);
  switch (id) {
    case 'Escape': return '\x1b';
    case 'Tab': return '\t';
    case 'CtrlC': return '\x03';
    case 'ArrowUp': return cursor('A');
    case 'ArrowDown': return cursor('B');
    case 'ArrowRight': return cursor('C');
    case 'ArrowLeft': return cursor('D');
    case 'Home': return cursor('H');
    case 'End': return cursor('F');
    case 'PageUp': return '\x1b[5~';
    case 'PageDown': return '\x1b[6~';
    default: return id.length === 1 ? id : '';
  }
}

// Typed data with a latched Ctrl and/or Alt applied to it: Ctrl turns a letter (and
// @ [ \ ] ^ _ ? and space) into its control character, Alt puts Esc in front. Data of more
// than one character (a paste, an escape sequence) passes unchanged.
export function applyModifiers(data, { ctrl = false, alt = false } = {}) {
  if (!ctrl && !alt) return data;
  let text = data;
  if (ctrl && [...data].length === 1) {
    const code = data.toUpperCase().charCodeAt(0);
    if (code >= 0x40 && code <= 0x5f) text = String.fromCharCode(code - 0x40);
    else if (data === ' ') text = '\x00';
    else if (data === '?') text = '\x7f';
  }
  if (alt && [...data].length === 1) text = `\x1b${text}`;
  return text;
}
