// @ts-check
// Personalisation of the terminal: colour scheme, font size, background image and its
// opacity. Every change is applied at once through `onApply` and saved to the server
// shortly after, so the dialog needs no save button. The server keeps one remembered
// uploaded and one remembered downloaded image; saving deletes the others.

import { api, appUrl, upload } from './api.js';
import { el, createDialog, setStatus, progressBar, confirmAction, formatBytes } from './dom.js';
import { setFailureStatus } from './messages.js';
import { t } from './i18n.js';
import { THEMES, DEFAULT_SETTINGS, FONT_SIZE_RANGE, FIRST_IMAGE_OPACITY, completeSettings, themeFor } from './themes.js';

const SAVE_DELAY_MS = 400;
// Pages of this browser tell each other when the server's settings changed (a save, a
// reset, a backup import), so that an open terminal page shows them at once.
const SETTINGS_CHANNEL = 'pelmora.settings';
let settingsChannel = null;

function channel() {
  settingsChannel ??= typeof BroadcastChannel === 'function' ? new BroadcastChannel(SETTINGS_CHANNEL) : null;
  return settingsChannel;
}

export function announceSettingsChanged() {
  channel()?.postMessage('changed');
}

// Runs `reload()` whenever another page of this browser changed the settings.
/** @param {() => void} reload */
export function onSettingsChanged(reload) {
  channel()?.addEventListener('message', () => reload());
}
const SETTINGS_FIELDS = Object.keys(DEFAULT_SETTINGS);

export async function loadSettings() {
  try {
    const answer = await api('/api/theme/load');
    return completeSettings(answer?.data);
  } catch {
    return completeSettings(null);
  }
}

// Shows the background image of the settings on a layer element (behind the terminal),
// over the theme's background colour.
export function applyBackground(layer, settings) {
  layer.style.backgroundColor = themeFor(settings.theme).colors.background;
  const image = layer.querySelector('.background-image') ?? layer.appendChild(el('div', { class: 'background-image' }));
  if (settings.backgroundImage) {
    image.style.backgroundImage = `url(${JSON.stringify(appUrl(settings.backgroundImage))})`;
    image.style.opacity = String(settings.backgroundOpacity / 100);
    image.hidden = false;
  } else {
    image.style.backgroundImage = '';
    image.hidden = true;
  }
}

function settingsRecord(settings) {
  return Object.fromEntries(SETTINGS_FIELDS.map((field) => [field, settings[field]]));
}

// The dialog. `onApply(settings)` runs on every change (and once the server answered).
export function createAppearanceEditor({ initial, onApply }) {
  let settings = completeSettings(initial);
  let saveTimer = null;
  let saving = Promise.resolve();

  const themeSelect = el('select', { id: 'appearance-theme', name: 'theme' },
    Object.entries(THEMES).map(([name, theme]) => el('option', { value: name }, theme.label)));
  const fontSize = el('input', { type: 'number', id: 'appearance-font-size', min: FONT_SIZE_RANGE.min, max: FONT_SIZE_RANGE.max, step: 1 });
  const opacity = el('input', { type: 'range', id: 'appearance-opacity', min: 0, max: 100, step: 1 });
  const opacityValue = el('output', { for: 'appearance-opacity' });
  const fileInput = el('input', { type: 'file', id: 'appearance-upload', accept: 'image/jpeg,image/png,image/gif,image/webp', hidden: true });
  const urlInput = el('input', { type: 'url', id: 'appearance-url', placeholder: 'https://example.com/image.jpg', 'aria-label': t('图片网址') });
  const downloadButton = el('button', { type: 'button', class: 'button' }, t('下载'));
  const uploadButton = el('button', { type: 'button', class: 'button', onclick: () => fileInput.click() }, t('上传图片…'));
  const noneButton = el('button', { type: 'button', class: 'button' }, t('不使用背景'));
  const savedUploadButton = el('button', { type: 'button', class: 'button' }, t('上次上传的图片'));
  const savedUrlButton = el('button', { type: 'button', class: 'button' }, t('上次下载的图片'));
  const resetButton = el('button', { type: 'button', class: 'button danger' }, t('恢复默认'));
  const progress = progressBar();
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const previewLayer = el('div', { class: 'preview-layer' });
  const previewText = el('pre', { class: 'preview-text' },
    el('span', { class: 'p-green' }, 'admin@nas'), ':', el('span', { class: 'p-blue' }, '~'), '$ ls\n',
    el('span', { class: 'p-blue' }, 'docs'), '  ', el('span', { class: 'p-green' }, 'run.sh'), '  notes.txt\n$ ');
  const preview = el('div', { class: 'appearance-preview' }, previewLayer, previewText);

  const dialog = createDialog({
    title: t('外观'),
    className: 'appearance-dialog',
    body: [
      preview,
      el('div', { class: 'grid-2' },
        el('label', { class: 'field' }, el('span', {}, t('配色')), themeSelect),
        el('label', { class: 'field' }, el('span', {}, t('字号')), fontSize)),
      el('fieldset', { class: 'group' },
        el('legend', {}, t('背景图片')),
        el('div', { class: 'button-row' }, uploadButton, savedUploadButton, savedUrlButton, noneButton),
        fileInput,
        el('div', { class: 'inline-form' }, urlInput, downloadButton),
        progress,
        el('label', { class: 'field range-field' }, el('span', {}, t('不透明度')), opacity, opacityValue)),
      status,
    ],
    actions: [resetButton, el('button', { type: 'button', class: 'button primary', onclick: () => dialog.close() }, t('完成'))],
  });

  function render() {
    themeSelect.value = settings.theme;
    fontSize.value = String(settings.fontSize);
    opacity.value = String(settings.backgroundOpacity);
    opacityValue.textContent = `${settings.backgroundOpacity}%`;
    opacity.disabled = !settings.backgroundImage;
    savedUploadButton.hidden = !settings.savedUploadImage;
    savedUrlButton.hidden = !settings.savedUrlImage;
    noneButton.disabled = !settings.backgroundImage;
    const colors = themeFor(settings.theme).colors;
    previewText.style.color = colors.foreground;
    previewText.style.fontSize = `${settings.fontSize}px`;
    previewText.style.setProperty('--p-green', colors.green);
    previewText.style.setProperty('--p-blue', colors.blue);
    applyBackground(previewLayer, settings);
  }

  async function save() {
    const record = settingsRecord(settings);
    try {
      const answer = await api('/api/theme/save', { method: 'POST', json: record });
      if (answer?.data) settings = completeSettings(answer.data);
      setStatus(status, t('已保存'), 'ok');
      announceSettingsChanged();
    } catch (error) {
      setStatus(status, t('保存失败: {error}', { error: error.message }), 'error');
    }
  }

  function scheduleSave() {
    clearTimeout(saveTimer);
    saveTimer = setTimeout(() => { saving = saving.then(save); }, SAVE_DELAY_MS);
  }

  function change(updates, { saveNow = false } = {}) {
    settings = completeSettings({ ...settings, ...updates });
    render();
    onApply(settings);
    if (saveNow) {
      clearTimeout(saveTimer);
      saving = saving.then(save);
      return saving;
    }
    scheduleSave();
    return saving;
  }

  function useImage(url, type) {
    const updates = { backgroundImage: url, backgroundImageType: type };
    if (type === 'upload') updates.savedUploadImage = url;
    if (type === 'url') updates.savedUrlImage = url;
    if (!settings.backgroundOpacity) updates.backgroundOpacity = FIRST_IMAGE_OPACITY;
    return change(updates, { saveNow: true });
  }

  themeSelect.addEventListener('change', () => change({ theme: themeSelect.value }));
  fontSize.addEventListener('change', () => change({ fontSize: fontSize.value }));
  opacity.addEventListener('input', () => change({ backgroundOpacity: opacity.value }));
  noneButton.addEventListener('click', () => change({ backgroundImage: '', backgroundImageType: 'none' }));
  savedUploadButton.addEventListener('click', () => useImage(settings.savedUploadImage, 'upload'));
  savedUrlButton.addEventListener('click', () => useImage(settings.savedUrlImage, 'url'));

  fileInput.addEventListener('change', async () => {
    const file = fileInput.files?.[0];
    fileInput.value = '';
    if (!file) return;
    const form = new FormData();
    form.append('file', file, file.name);
    progress.set(0);
    setStatus(status, t('正在上传 {name}（{size}）…', { name: file.name, size: formatBytes(file.size) }), 'info');
    try {
      const answer = await upload('/api/theme/background/upload', form, (fraction) => progress.set(fraction));
      await useImage(answer.data.url, 'upload');
      setStatus(status, answer.message || t('图片上传成功'), 'ok');
    } catch (error) {
      // The remembered upload stays as it was: only a stored image replaces it.
      setFailureStatus(status, error.message);
    } finally {
      progress.hide();
    }
  });

  downloadButton.addEventListener('click', async () => {
    const url = urlInput.value.trim();
    progress.set(null);
    downloadButton.disabled = true;
    setStatus(status, t('服务器正在下载图片…'), 'info');
    try {
      const answer = await api('/api/theme/background/download', { method: 'POST', json: { url } });
      await useImage(answer.data.url, 'url');
      setStatus(status, answer.message || t('图片下载成功'), 'ok');
      urlInput.value = '';
    } catch (error) {
      setFailureStatus(status, error.message);
    } finally {
      progress.hide();
      downloadButton.disabled = false;
    }
  });
  urlInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter') {
      event.preventDefault();
      downloadButton.click();
    }
  });

  resetButton.addEventListener('click', async () => {
    if (!await confirmAction(t('恢复默认外观？已上传和下载的背景图片都会被删除。'), { confirmLabel: t('恢复默认') })) return;
    clearTimeout(saveTimer);
    try {
      const answer = await api('/api/theme/reset', { method: 'DELETE' });
      settings = completeSettings(answer?.data);
      render();
      onApply(settings);
      setStatus(status, answer?.message || t('已恢复默认'), 'ok');
      announceSettingsChanged();
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  dialog.addEventListener('close', () => {
    // A pending change is saved at once rather than dropped with the dialog.
    if (saveTimer) {
      clearTimeout(saveTimer);
      saveTimer = null;
      saving = saving.then(save);
    }
  });

  return {
    open() {
      setStatus(status, '');
      render();
      dialog.showModal();
      themeSelect.focus();
    },
    get settings() { return settings; },
    set settings(value) { settings = completeSettings(value); },
  };
}
