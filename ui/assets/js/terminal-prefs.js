// @ts-check
// Preferences of this browser for the terminal page (not the server's appearance
// settings), kept in localStorage, and the dialog that edits them.

import { el, createDialog } from './dom.js';

const PREFS_KEY = 'pelmora.terminal-prefs';

/** Parsed JSON from web storage, or `fallback` when absent or unreadable. */
export function readJson(storage, key, fallback) {
  try {
    return JSON.parse(storage.getItem(key) ?? 'null') ?? fallback;
  } catch {
    return fallback;
  }
}

/**
 * @type {{copyOnSelect: boolean, screenReader: boolean, extraKeys: 'auto'|'on'|'off',
 *         fontZoom: number, renderer: 'auto'|'dom'}}
 */
export const prefs = {
  copyOnSelect: false, screenReader: false, extraKeys: 'auto', fontZoom: 0, renderer: 'auto',
  ...readJson(localStorage, PREFS_KEY, {}),
};

export function savePrefs() {
  localStorage.setItem(PREFS_KEY, JSON.stringify(prefs));
}

/**
 * @param {{fontSize: () => number, setZoom: (change: number) => void,
 *          onScreenReader: () => void, onExtraKeys: () => void}} page
 */
export function createSettingsDialog({ fontSize, setZoom, onScreenReader, onExtraKeys }) {
  const checkbox = (id, checked, onchange) => el('input', { type: 'checkbox', id, checked, onchange });
  const copyOnSelect = checkbox('pref-copy-on-select', prefs.copyOnSelect, () => {
    prefs.copyOnSelect = copyOnSelect.checked;
    savePrefs();
  });
  const screenReader = checkbox('pref-screen-reader', prefs.screenReader, () => {
    prefs.screenReader = screenReader.checked;
    savePrefs();
    onScreenReader();
  });
  const extraKeySelect = el('select', {
    id: 'pref-extra-keys',
    onchange: () => { prefs.extraKeys = extraKeySelect.value; savePrefs(); onExtraKeys(); },
  }, el('option', { value: 'auto' }, '触摸屏上显示'), el('option', { value: 'on' }, '总是显示'), el('option', { value: 'off' }, '不显示'));
  extraKeySelect.value = prefs.extraKeys;
  const rendererSelect = el('select', {
    id: 'pref-renderer',
    onchange: () => { prefs.renderer = rendererSelect.value; savePrefs(); },
  }, el('option', { value: 'auto' }, 'WebGL（不支持时用 DOM）'), el('option', { value: 'dom' }, 'DOM'));
  rendererSelect.value = prefs.renderer;
  const zoom = el('output', { id: 'pref-zoom' });
  const showZoom = () => { zoom.textContent = `${fontSize()} px`; };
  const zoomButton = (label, name, change) => el('button', {
    type: 'button', class: 'button small', title: name, 'aria-label': `${label} ${name}`,
    onclick: () => { setZoom(change); showZoom(); },
  }, label);
  const key = (...names) => names.flatMap((name, i) => [i ? ' / ' : null, el('kbd', {}, name)]);
  const dialog = createDialog({
    title: '终端设置（本浏览器）',
    className: 'settings-dialog',
    body: [
      el('label', { class: 'checkbox' }, copyOnSelect, el('span', {}, '选中即复制')),
      el('label', { class: 'checkbox' }, screenReader, el('span', {}, '屏幕阅读器模式')),
      el('div', { class: 'field' }, el('label', { for: 'pref-extra-keys' }, '附加按键行（Esc、Ctrl、方向键…）'), extraKeySelect),
      el('div', { class: 'field' }, el('label', { for: 'pref-renderer' }, '渲染方式（重新加载页面后生效）'), rendererSelect),
      el('div', { class: 'button-row' }, el('span', {}, '字号'),
        zoomButton('A−', '缩小字体', -1), zoom, zoomButton('A+', '放大字体', 1),
        el('button', { type: 'button', class: 'button small', onclick: () => { setZoom(0); showZoom(); } }, '还原')),
      el('dl', { class: 'key-help' },
        el('dt', {}, key('Ctrl+Shift+C')), el('dd', {}, '复制选中的文字'),
        el('dt', {}, key('Ctrl+V', 'Ctrl+Shift+V'), ' / 右键'), el('dd', {}, '粘贴'),
        el('dt', {}, key('Ctrl+Shift+F')), el('dd', {}, '在输出中搜索'),
        el('dt', {}, key('Ctrl+Shift+P')), el('dd', {}, '快捷命令'),
        el('dt', {}, key('Ctrl+=', 'Ctrl+-', 'Ctrl+0')), el('dd', {}, '放大、缩小、还原字号'),
        el('dt', {}, key('Ctrl+Shift+M')), el('dd', {}, '切换 Tab 键：交给终端，或在页面中移动焦点'),
        el('dt', {}, key('Delete')), el('dd', {}, '（焦点在标签上时）关闭标签页')),
    ],
  });
  return { open() { showZoom(); dialog.showModal(); } };
}
