// @ts-check
// Touch screens: a swipe scrolls the scroll-back, and a row of extra keys (Esc, Tab,
// latching Ctrl and Alt, arrows...) types what a phone keyboard lacks.

import { $, el } from './dom.js';
import { EXTRA_KEYS, applyModifiers, extraKeySequence } from './terminal-keys.js';
import { prefs } from './terminal-prefs.js';
import { t } from './i18n.js';

// A swipe scrolls the scroll-back; in a full-screen program (which has none) it sends
// arrow keys, as a mouse wheel does there.
export function enableTouchScroll(tab) {
  let lastY = null;
  let rest = 0;
  const host = tab.host;
  host.addEventListener('touchstart', (event) => {
    lastY = event.touches.length === 1 ? event.touches[0].clientY : null;
    rest = 0;
  }, { passive: true });
  host.addEventListener('touchmove', (event) => {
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
  host.addEventListener('touchend', () => { lastY = null; }, { passive: true });
}

function touchDevice() {
  return navigator.maxTouchPoints > 0 || window.matchMedia('(pointer: coarse)').matches;
}

/**
 * The row of extra keys. `typed(data)` applies the latched Ctrl/Alt to what the keyboard
 * typed and releases them.
 * @param {{active: () => any, refit: () => void}} page
 */
export function createExtraKeys({ active, refit }) {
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
    }, label);
    // The terminal keeps the focus (and the on-screen keyboard stays up).
    key.addEventListener('pointerdown', (event) => event.preventDefault());
    key.addEventListener('click', () => {
      const tab = active();
      if (!tab?.connection) return;
      if (latch) {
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
