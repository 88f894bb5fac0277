// @ts-check
// Preferences of this browser for the terminal page (not the server's appearance
// settings), kept in localStorage, and the dialog that edits them.

import { el, createDialog } from './dom.js';
import { t, languageSelect } from './i18n.js';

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
 *          onScreenReader: () => void, onExtraKeys: () => void, onLanguage: () => void}} page
 */
export function createSettingsDialog({ fontSize, setZoom, onScreenReader, onExtraKeys, onLanguage }) {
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
  }, el('option', { value: 'auto' }, t('触摸屏上显示')), el('option', { value: 'on' }, t('总是显示')), el('option', { value: 'off' }, t('不显示')));
  extraKeySelect.value = prefs.extraKeys;
  const rendererSelect = el('select', {
    id: 'pref-renderer',
    onchange: () => { prefs.renderer = rendererSelect.value; savePrefs(); },
  }, el('option', { value: 'auto' }, t('WebGL（不支持时用 DOM）')), el('option', { value: 'dom' }, 'DOM'));
  rendererSelect.value = prefs.renderer;
  const zoom = el('output', { id: 'pref-zoom' });
  const showZoom = () => { zoom.textContent = `${fontSize()} px`; };
  const zoomButton = (label, name, change) => el('button', {
    type: 'button', class: 'button small', title: name, 'aria-label': `${label} ${name}`,
    onclick: () => { setZoom(change); showZoom(); },
  }, label);
  const key = (...names) => names.flatMap((name, i) => [i ? ' / ' : null, el('kbd', {}, name)]);
  const dialog = createDialog({
    title: t('终端设置（本浏览器）'),
    className: 'settings-dialog',
    body: [
      el('label', { class: 'checkbox' }, copyOnSelect, el('span', {}, t('选中即复制'))),
      el('label', { class: 'checkbox' }, screenReader, el('span', {}, t('屏幕阅读器模式'))),
      el('div', { class: 'field' }, el('label', { for: 'pref-extra-keys' }, t('附加按键行（Esc、Ctrl、方向键…）')), extraKeySelect),
      el('div', { class: 'field' }, el('label', { for: 'pref-renderer' }, t('渲染方式（重新加载页面后生效）')), rendererSelect),
      languageSelect({ id: 'pref-language', onChange: onLanguage, showLabel: true }),
      el('div', { class: 'button-row' }, el('span', {}, t('字号')),
        zoomButton('A−', t('缩小字体'), -1), zoom, zoomButton('A+', t('放大字体'), 1),
        el('button', { type: 'button', class: 'button small', onclick: () => { setZoom(0); showZoom(); } }, t('还原'))),
      el('dl', { class: 'key-help' },
        el('dt', {}, key('Ctrl+Shift+C')), el('dd', {}, t('复制选中的文字')),
        el('dt', {}, key('Ctrl+V', 'Ctrl+Shift+V'), t(' / 右键')), el('dd', {}, t('粘贴')),
        el('dt', {}, key('Ctrl+Shift+F')), el('dd', {}, t('在输出中搜索')),
        el('dt', {}, key('Ctrl+Shift+P')), el('dd', {}, t('快捷命令')),
        el('dt', {}, key('Ctrl+=', 'Ctrl+-', 'Ctrl+0')), el('dd', {}, t('放大、缩小、还原字号')),
        el('dt', {}, key('Ctrl+Shift+M')), el('dd', {}, t('切换 Tab 键：交给终端，或在页面中移动焦点')),
        el('dt', {}, key('Delete')), el('dd', {}, t('（焦点在标签上时）关闭标签页'))),
    ],
  });
  return { open() { showZoom(); dialog.showModal(); } };
}
