// @ts-check
// Touch screens: a swipe scrolls the scroll-back, a long press selects a word, a selection
// made by touch is offered for copying, and a row of extra keys (Esc, Tab, latching Ctrl
// and Alt, arrows, paste...) types what a phone keyboard lacks.

import { $, el } from './dom.js';
import { EXTRA_KEYS, applyModifiers, extraKeySequence } from './terminal-keys.js';
import { prefs } from './terminal-prefs.js';
import { t } from './i18n.js';

const LONG_PRESS_MS = 500;
const LONG_PRESS_SLOP = 10; // px a finger may move and still press
// Characters that end a word selected by a long press (as a double tap's word ends).
const WORD_SEPARATORS = ' \t()[]{}<>\'"`,;|';

// The buffer cell under a point of the screen, or null outside the text area.
function cellAt(term, x, y) {
  const screen = term.element?.querySelector('.xterm-screen')?.getBoundingClientRect();
  if (!screen) return null;
  const column = Math.floor((x - screen.left) / (screen.width / term.cols));
  const row = Math.floor((y - screen.top) / (screen.height / term.rows));
  if (column < 0 || row < 0 || column >= term.cols || row >= term.rows) return null;
  return { column, row: row + term.buffer.active.viewportY };
}

// Selects the word under the point; on a blank, the whole line.
function selectWordAt(term, x, y) {
  const cell = cellAt(term, x, y);
  const line = cell && term.buffer.active.getLine(cell.row);
  if (!cell || !line) return;
  // The second half of a wide character (width 0) belongs with the first.
  const inWord = (column) => {
    const content = line.getCell(column);
    if (!content) return false;
    if (content.getWidth() === 0) return true;
    const chars = content.getChars();
    return chars !== '' && !WORD_SEPARATORS.includes(chars);
  };
  if (!inWord(cell.column)) {
    term.selectLines(cell.row, cell.row);
    return;
  }
  let start = cell.column;
  let end = cell.column + 1;
  while (start > 0 && inWord(start - 1)) start -= 1;
  while (end < term.cols && inWord(end)) end += 1;
  term.select(start, cell.row, end - start);
}

// A swipe scrolls the scroll-back; in a full-screen program (which has none) it sends
// arrow keys, as a mouse wheel does there. A long press selects the word under the finger
// and calls `onSelect` (xterm.js reports no change when the same range is selected again).
export function enableTouchScroll(tab, onSelect = () => {}) {
  let lastY = null;
  let rest = 0;
  let pressStart = null;
  let pressTimer = 0;
  let pressed = false; // this touch selected: no scrolling, no mouse events after it
  const host = tab.host;
  // Whether the last press was a finger's: its selection is offered for copying.
  host.addEventListener('pointerdown', (event) => { tab.touched = event.pointerType === 'touch'; }, { capture: true });
  host.addEventListener('touchstart', (event) => {
    lastY = event.touches.length === 1 ? event.touches[0].clientY : null;
    rest = 0;
    pressed = false;
    clearTimeout(pressTimer);
    if (event.touches.length !== 1) return;
    pressStart = { x: event.touches[0].clientX, y: event.touches[0].clientY };
    pressTimer = window.setTimeout(() => {
      if (!pressStart) return;
      pressed = true;
      lastY = null;
      tab.touched = true;
      selectWordAt(tab.term, pressStart.x, pressStart.y);
      onSelect();
    }, LONG_PRESS_MS);
  }, { passive: true });
  host.addEventListener('touchmove', (event) => {
    const touch = event.touches[0];
    if (pressStart && touch && Math.hypot(touch.clientX - pressStart.x, touch.clientY - pressStart.y) > LONG_PRESS_SLOP) {
      clearTimeout(pressTimer);
      pressStart = null;
    }
    if (lastY === null || event.touches.length !== 1) return;
    const y = event.touches[0].clientY;
    const rowHeight = (host.querySelector('.xterm-screen')?.clientHeight || 1) / tab.term.rows;
    rest += lastY - y;
    lastY = y;
    const lines = Math.trunc(rest / rowHeight);
    if (!lines) return;
    rest -= lines * rowHeight;
    event.preventDefault();
    if (tab.term.buffer.active.type === 'normal') {
      tab.term.scrollLines(lines);
    } else {
      const key = lines > 0 ? 'ArrowDown' : 'ArrowUp';
      const sequence = extraKeySequence(key, { applicationCursor: tab.term.modes.applicationCursorKeysMode });
      tab.connection?.send(sequence.repeat(Math.abs(lines)));
    }
  }, { passive: false });
  host.addEventListener('touchend', (event) => {
    clearTimeout(pressTimer);
    pressStart = null;
    lastY = null;
    // The mouse events a browser makes of a touch would clear the selection again.
    if (pressed) event.preventDefault();
  }, { passive: false });
}

/**
 * What a selection made by touch offers, where no Ctrl+Shift+C and no mouse are at hand:
 * copy, and select the screen or the whole scroll-back.
 * @param {{active: () => any, copy: (text: string) => void}} page
 */
export function createSelectionActions({ active, copy }) {
  const bar = $('#selection-actions');
  // The terminal keeps the focus and its selection.
  bar.addEventListener('pointerdown', (event) => event.preventDefault());
  bar.addEventListener('click', (event) => {
    const button = event.target instanceof Element ? event.target.closest('[data-action]') : null;
    const tab = active();
    if (!button || !tab) return;
    const { term } = tab;
    const { viewportY } = term.buffer.active;
    switch (/** @type {HTMLElement} */ (button).dataset.action) {
      case 'copy':
        copy(term.getSelection());
        term.clearSelection();
        break;
      case 'select-screen':
        term.selectLines(viewportY, viewportY + term.rows - 1);
        break;
      case 'select-all':
        term.selectAll();
        break;
      default:
        term.clearSelection();
    }
  });
  return {
    /** Shown while the tab's terminal holds a selection made by touch. */
    update(tab) { bar.hidden = !(tab?.touched && tab.term.hasSelection()); },
  };
}

function touchDevice() {
  return navigator.maxTouchPoints > 0 || window.matchMedia('(pointer: coarse)').matches;
}

/**
 * The row of extra keys. `typed(data)` applies the latched Ctrl/Alt to what the keyboard
 * typed and releases them.
 * @param {{active: () => any, refit: () => void, paste: (tab: any) => void}} page
 */
export function createExtraKeys({ active, refit, paste }) {
  const row = $('#extra-keys');
  const latched = { ctrl: false, alt: false };

  function release() {
    latched.ctrl = false;
    latched.alt = false;
    for (const key of row.querySelectorAll('[aria-pressed]')) key.setAttribute('aria-pressed', 'false');
  }

  function show() {
    row.hidden = prefs.extraKeys === 'off' || (prefs.extraKeys === 'auto' && !touchDevice());
    refit();
  }

  for (const [id, label, name] of EXTRA_KEYS) {
    const latch = id === 'Ctrl' || id === 'Alt';
    const key = el('button', {
      type: 'button', class: 'extra-key', 'aria-label': t(name), dataset: { key: id },
      'aria-pressed': latch ? 'false' : undefined,
    }, t(label));
    // The terminal keeps the focus (and the on-screen keyboard stays up).
    key.addEventListener('pointerdown', (event) => event.preventDefault());
    key.addEventListener('click', () => {
      const tab = active();
      if (!tab?.connection) return;
      if (id === 'Paste') {
        paste(tab);
      } else if (latch) {
        const flag = id === 'Ctrl' ? 'ctrl' : 'alt';
        latched[flag] = !latched[flag];
        key.setAttribute('aria-pressed', String(latched[flag]));
      } else {
        const sequence = extraKeySequence(id, { applicationCursor: tab.term.modes.applicationCursorKeysMode });
        tab.connection.send(id.length === 1 ? applyModifiers(sequence, latched) : sequence);
        release();
      }
      tab.term.focus();
    });
    row.append(key);
  }
  show();

  return {
    show,
    typed(data) {
      if (!latched.ctrl && !latched.alt) return data;
      const result = applyModifiers(data, latched);
      release();
      return result;
    },
  };
}
