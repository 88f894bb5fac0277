// @ts-check
// Small DOM helpers shared by both pages. Text from the server is always set as text
// content, never as markup.

import { t } from './i18n.js';

// el('button', {class: 'x', onclick: fn}, 'text', child) builds an element.
export function el(tag, attrs = {}, ...children) {
  const node = document.createElement(tag);
  for (const [name, value] of Object.entries(attrs ?? {})) {
    if (value === undefined || value === null || value === false) continue;
    if (name.startsWith('on') && typeof value === 'function') node.addEventListener(name.slice(2), value);
    else if (name === 'class') node.className = value;
    else if (name === 'dataset') Object.assign(node.dataset, value);
    else if (name in node && typeof value !== 'string') node[name] = value;
    else node.setAttribute(name, value === true ? '' : value);
  }
  for (const child of children.flat()) {
    if (child === undefined || child === null || child === false) continue;
    node.append(child instanceof Node ? child : String(child));
  }
  return node;
}

export function $(selector, root = document) {
  return root.querySelector(selector);
}

// A status line: text with a tone ("info", "ok", "error"), or hidden when text is empty.
export function setStatus(node, text, tone = 'info') {
  node.textContent = text ?? '';
  node.dataset.tone = tone;
  node.hidden = !text;
}

// "2024-05-01T13:45:12.345678" -> "2024-05-01 13:45:12"; other values as they are.
export function formatLocalTime(value) {
  if (typeof value !== 'string' || !value) return '—';
  const match = /^(\d{4}-\d{2}-\d{2})T(\d{2}:\d{2}:\d{2})/.exec(value);
  return match ? `${match[1]} ${match[2]}` : value;
}

// The server's local time text ("2024-05-01T13:45:12.345678") as a Date, or null.
export function parseLocalTime(value) {
  const match = typeof value === 'string' && /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2}):(\d{2})(?:\.(\d{1,6}))?/.exec(value);
  if (!match) return null;
  const [year, month, day, hours, minutes, seconds] = match.slice(1, 7).map(Number);
  const milliseconds = Number((match[7] ?? '').padEnd(3, '0').slice(0, 3));
  return new Date(year, month - 1, day, hours, minutes, seconds, milliseconds);
}

// How long ago `date` was, in the largest whole unit: "刚刚", "5 分钟前", "3 小时前", "2 天前".
export function ageText(date, now = new Date()) {
  if (!date) return '—';
  const minutes = Math.floor((now.getTime() - date.getTime()) / 60000);
  if (minutes < 1) return t('刚刚');
  if (minutes < 60) return t('{n} 分钟前', { n: minutes });
  if (minutes < 48 * 60) return t('{n} 小时前', { n: Math.floor(minutes / 60) });
  return t('{n} 天前', { n: Math.floor(minutes / (24 * 60)) });
}

export function formatBytes(count) {
  if (!Number.isFinite(count)) return '';
  if (count < 1024) return `${count} B`;
  if (count < 1024 * 1024) return `${(count / 1024).toFixed(1)} KB`;
  return `${(count / 1024 / 1024).toFixed(1)} MB`;
}

// A modal dialog with a title, a body and a row of buttons; closes on Escape.
export function createDialog({ title, className = '', body = [], actions = [] }) {
  const dialog = el('dialog', { class: `dialog ${className}` },
    el('div', { class: 'dialog-frame' },
      el('header', { class: 'dialog-head' },
        el('h2', {}, title),
        el('button', { type: 'button', class: 'icon-button', title: t('关闭'), 'aria-label': t('关闭'), onclick: () => dialog.close() }, '×')),
      el('div', { class: 'dialog-body' }, body),
      actions.length ? el('footer', { class: 'dialog-actions' }, actions) : null));
  document.body.append(dialog);
  return dialog;
}

// Asks a yes/no question in a modal dialog; resolves to true when confirmed. `details`
// (nodes) follow the question, such as the list of what the action concerns.
/** @param {string} message @param {{confirmLabel?: string, danger?: boolean, details?: Node[]}} [options] */
export function confirmAction(message, { confirmLabel = t('确定'), danger = true, details = [] } = {}) {
  return new Promise((resolve) => {
    let answer = false;
    const ok = el('button', { type: 'button', class: danger ? 'button danger' : 'button primary', onclick: () => { answer = true; dialog.close(); } }, confirmLabel);
    const cancel = el('button', { type: 'button', class: 'button', onclick: () => dialog.close() }, t('取消'));
    const dialog = createDialog({ title: t('请确认'), className: 'confirm-dialog', body: [el('p', {}, message), ...details], actions: [cancel, ok] });
    dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
    dialog.showModal();
    ok.focus();
  });
}

// A progress bar element with set(fraction or null for indeterminate) and hide().
export function progressBar() {
  const bar = el('progress', { class: 'progress', max: 1 });
  bar.hidden = true;
  return Object.assign(bar, {
    set(fraction) {
      bar.hidden = false;
      if (fraction === null || fraction === undefined || !Number.isFinite(fraction)) bar.removeAttribute('value');
      else bar.value = Math.min(1, Math.max(0, fraction));
    },
    hide() { bar.hidden = true; },
  });
}
