// @ts-check
// Files between this browser and a local terminal's account: files or folders dropped on
// the terminal (or picked in the file panel) are uploaded into the folder the shell is in;
// the file panel lists that folder with download links. The same panel serves a saved
// connection's host over SFTP, starting in the account's home, with folders made, renamed
// and deleted there too. Uploads show their progress with
// rate and time left and can be cancelled; a name that exists already is kept, replaced or
// skipped as the user says. Downloads are links that the browser fetches and saves itself,
// so its download list shows their progress; a link carries a single-use ticket asked for
// at the click, never the token.

import { api, appUrl, authHeaders, ApiError } from './api.js';
import { el, createDialog, confirmAction, formatBytes } from './dom.js';
import { t } from './i18n.js';

/** @typedef {{file: File, name: string}} UploadItem  name: relative path below the target folder */

/** The routes of a local terminal's files. @param {string} session */
export const localFiles = (session) => `/api/files/${encodeURIComponent(session)}`;
/** The routes of a saved connection's files. @param {string} configId */
export const remoteFiles = (configId) => `/api/remote-configs/${encodeURIComponent(configId)}/files`;

/** A download address with its ticket, for the browser to fetch alone. @param {string} base @param {string} path @param {string} ticket */
export function downloadUrl(base, path, ticket) {
  return appUrl(`${base}/download?path=${encodeURIComponent(path)}&ticket=${encodeURIComponent(ticket)}`);
}

/**
 * Downloads `path` with the browser's own download: a ticket for it (asked with the token)
 * goes into a link that is followed at once. Rejects with the server's refusal.
 * @param {string} base @param {string} path
 */
export async function startDownload(base, path) {
  const { ticket } = await api(`${base}/download-ticket?path=${encodeURIComponent(path)}`, { method: 'POST' });
  const link = el('a', { href: downloadUrl(base, path, ticket), download: '', hidden: true });
  document.body.append(link);
  link.click();
  link.remove();
}

// Asks for a name in a small dialog; resolves to the trimmed name or null.
function askName(title, value = '') {
  return new Promise((resolve) => {
    let answer = null;
    const input = el('input', { type: 'text', class: 'name-input', value, 'aria-label': title });
    const ok = () => { answer = input.value.trim() || null; dialog.close(); };
    input.addEventListener('keydown', (event) => { if (event.key === 'Enter') { event.preventDefault(); ok(); } });
    const dialog = createDialog({
      title,
      className: 'name-dialog',
      body: [input],
      actions: [el('button', { type: 'button', class: 'button', onclick: () => dialog.close() }, t('取消')),
        el('button', { type: 'button', class: 'button primary', 'data-action': 'confirm-name', onclick: ok }, t('确定'))],
    });
    dialog.addEventListener('close', () => { dialog.remove(); resolve(answer); });
    dialog.showModal();
    input.focus();
    input.select();
  });
}

/** "3.0 MB / 12.0 MB (25%)", with the rate and time left once they are known. @param {number} sent @param {number} total @param {number} seconds */
export function progressText(sent, total, seconds) {
  const percent = total ? Math.floor((sent / total) * 100) : 100;
  const amount = `${formatBytes(sent)} / ${formatBytes(total)} (${percent}%)`;
  const rate = rateText(sent, total, seconds);
  return rate ? `${amount} · ${rate}` : amount;
}

/** "1.2 MB/s, 3 s left" from what was sent so far. @param {number} sent @param {number} total @param {number} seconds */
export function rateText(sent, total, seconds) {
  if (seconds <= 0 || sent <= 0) return '';
  const rate = sent / seconds;
  const left = Math.max(0, Math.round((total - sent) / rate));
  return t('{rate}/s，剩余 {left} 秒', { rate: formatBytes(rate), left });
}

// Every file below the dropped items, with its path relative to the drop (folders too).
async function droppedItems(dataTransfer) {
  /** @type {UploadItem[]} */
  const items = [];
  const entries = [...dataTransfer.items].map((item) => item.webkitGetAsEntry?.()).filter(Boolean);
  if (!entries.length) return [...dataTransfer.files].map((file) => ({ file, name: file.name }));
  const walk = async (entry, prefix) => {
    if (entry.isFile) {
      const file = await new Promise((resolve, reject) => entry.file(resolve, reject));
      items.push({ file, name: prefix + entry.name });
      return;
    }
    const reader = entry.createReader();
    for (;;) {
      const batch = await new Promise((resolve, reject) => reader.readEntries(resolve, reject));
      if (!batch.length) break;
      for (const child of batch) await walk(child, `${prefix}${entry.name}/`);
    }
  };
  for (const entry of entries) await walk(entry, '');
  return items;
}

// Asks what to do with names that exist: resolves to 'keep_both', 'replace', 'skip' or null (cancel).
function askConflict(existing) {
  return new Promise((resolve) => {
    let choice = null;
    const button = (label, value, primary = false) => el('button', {
      type: 'button', class: primary ? 'button primary' : 'button', 'data-conflict': value,
      onclick: () => { choice = value; dialog.close(); },
    }, label);
    const list = el('ul', { class: 'conflict-list' }, existing.slice(0, 20).map((name) => el('li', {}, name)));
    const dialog = createDialog({
      title: t('文件已存在'),
      className: 'conflict-dialog',
      body: [el('p', {}, t('目标文件夹中已有同名文件：')), list],
      actions: [button(t('取消'), null), button(t('跳过'), 'skip'), button(t('替换'), 'replace'), button(t('保留两者'), 'keep_both', true)],
    });
    dialog.addEventListener('close', () => { dialog.remove(); resolve(choice); });
    dialog.showModal();
  });
}

/**
 * The transfers list and the file panel. `session` names a local terminal; `base` instead
 * gives the routes of a saved connection's files (remoteFiles), whose panel also makes,
 * renames and deletes. `onLoginRefused(node, answer, retry)` shows a refused login (the
 * host-key check) and may call retry once the user has decided.
 * Without `announce`, news is shown in the panel's status line.
 * @param {{session?: () => string|null, base?: () => string|null, title?: string, announce?: (text: string) => void,
 *   onLoginRefused?: (node: HTMLElement, answer: any, retry: () => void) => void}} options
 */
export function createFileTransfers({ session, base: remoteBase, title = t('文件'), announce: announceElsewhere, onLoginRefused }) {
  const remote = Boolean(remoteBase);
  const announce = (text) => { if (announceElsewhere) announceElsewhere(text); else status.textContent = text; };
  const base = () => {
    if (remoteBase) return remoteBase();
    const current = session?.();
    return current ? localFiles(current) : null;
  };
  const transfers = el('div', { class: 'transfers', role: 'region', 'aria-label': t('文件传输') });
  transfers.hidden = true;
  document.body.append(transfers);
  // A modal dialog puts everything outside it behind its backdrop: while the panel is open,
  // the transfers card lives in it, so that "取消" can be reached.
  const showTransfers = () => {
    const home = dialog.open ? dialog : document.body;
    if (transfers.parentElement !== home) home.append(transfers);
    transfers.hidden = false;
  };

  // One upload with XHR (fetch reports no progress for request bodies); resolves with the answer.
  function sendFile(routes, folder, item, conflict) {
    const bar = el('progress', { class: 'progress', max: 1, value: 0 });
    const rate = el('span', { class: 'transfer-rate' }, progressText(0, item.file.size, 0));
    const request = new XMLHttpRequest();
    const cancel = el('button', { type: 'button', class: 'button small ghost', onclick: () => request.abort() }, t('取消'));
    const row = el('div', { class: 'transfer', 'data-name': item.name },
      el('span', { class: 'transfer-name' }, item.name), bar, rate, cancel);
    transfers.append(row);
    showTransfers();
    const started = performance.now();
    const done = () => { row.remove(); transfers.hidden = !transfers.children.length; };
    return new Promise((resolve, reject) => {
      const query = new URLSearchParams({ folder, name: item.name, conflict });
      request.open('POST', appUrl(`${routes}/upload?${query.toString().replace(/\+/g, '%20')}`));
      for (const [name, value] of Object.entries(authHeaders())) request.setRequestHeader(name, value);
      request.setRequestHeader('Content-Type', 'application/octet-stream');
      request.upload.addEventListener('progress', (event) => {
        if (!event.lengthComputable) return;
        bar.value = event.total ? event.loaded / event.total : 1;
        rate.textContent = progressText(event.loaded, event.total, (performance.now() - started) / 1000);
      });
      request.addEventListener('abort', () => { done(); reject(new ApiError(t('已取消上传: {name}', { name: item.name }))); });
      request.addEventListener('error', () => { done(); reject(new ApiError(t('上传失败: 无法连接服务器'))); });
      request.addEventListener('load', () => {
        done();
        let answer = null;
        try { answer = JSON.parse(request.responseText); } catch { answer = null; }
        if (request.status >= 200 && request.status < 300) resolve(answer);
        else reject(new ApiError(answer?.detail || t('上传失败 (HTTP {status})', { status: request.status }), request.status));
      });
      request.send(item.file);
    });
  }

  /**
   * Uploads into `folder` (absolute; empty: the shell's folder or home), asking first about names
   * that exist. Resolves with the number of files uploaded; failures are announced.
   * @param {UploadItem[]} items @param {string} [folder]
   */
  async function uploadItems(items, folder = '') {
    const routes = base();
    if (!routes || !items.length) return 0;
    try {
      const names = [...new Set(items.map((item) => item.name.split('/')[0]))];
      const check = await api(`${routes}/conflicts`, { method: 'POST', json: { folder, names } });
      let conflict = 'ask';
      if (check.existing.length) {
        const choice = await askConflict(check.existing);
        if (!choice) return 0;
        conflict = choice;
      }
      let count = 0;
      for (const item of items) {
        const answer = await sendFile(routes, check.folder, item, conflict);
        if (!answer?.skipped) count += 1;
      }
      announce(t('已上传 {count} 个文件到 {folder}', { count, folder: check.folder }));
      return count;
    } catch (error) {
      announce(error.message);
      return 0;
    }
  }

  // ---- The panel ----
  const folderLabel = el('code', { class: 'file-folder' });
  const status = el('p', { class: 'status', role: 'status' });
  const list = el('ul', { class: 'file-list' });
  const picker = el('input', { type: 'file', multiple: true, hidden: true });
  const folderPicker = el('input', { type: 'file', webkitdirectory: true, hidden: true });
  let shown = '';
  const download = (path) => startDownload(base(), path).catch((error) => announce(error.message));
  const folderDownload = el('button', { type: 'button', class: 'button small', 'data-action': 'download-folder',
    onclick: () => download(shown) }, t('下载整个文件夹'));

  // Runs a change (make, rename, delete) on the host, then shows the folder again.
  async function change(route, json, done) {
    try {
      await api(`${base()}/${route}`, { method: 'POST', json });
      announce(done);
    } catch (error) {
      announce(error.message);
    }
    show(shown);
  }

  const entryActions = (entry, full) => !remote ? [] : [
    el('button', { type: 'button', class: 'button small ghost', 'data-action': 'rename', title: t('重命名 {name}', { name: entry.name }),
      onclick: async () => {
        const name = await askName(t('重命名 {name}', { name: entry.name }), entry.name);
        if (name && name !== entry.name) change('rename', { path: full, name }, t('已重命名为 {name}', { name }));
      } }, t('重命名')),
    el('button', { type: 'button', class: 'button small ghost danger', 'data-action': 'delete', title: t('删除 {name}', { name: entry.name }),
      onclick: async () => {
        const question = entry.type === 'folder'
          ? t('删除文件夹“{name}”及其中的全部内容？', { name: entry.name })
          : t('删除“{name}”？', { name: entry.name });
        if (await confirmAction(question, { confirmLabel: t('删除') })) change('delete', { path: full }, t('已删除 {name}', { name: entry.name }));
      } }, t('删除')),
  ];

  async function show(path = '') {
    const routes = base();
    if (!routes) {
      status.textContent = t('文件面板只用于本地终端');
      list.replaceChildren();
      return;
    }
    status.textContent = t('正在加载…');
    delete status.dataset.tone;
    try {
      const answer = await api(`${routes}/list?path=${encodeURIComponent(path)}`);
      shown = answer.folder;
      setFolderActions(true);
      folderLabel.textContent = shown;
      status.textContent = answer.truncated ? t('只显示前 {count} 项', { count: answer.entries.length }) : '';
      const up = shown === '/' ? null : el('li', {}, el('button', { type: 'button', class: 'link-button', onclick: () => show(shown.replace(/\/[^/]*$/, '') || '/') }, t('上级文件夹')));
      list.replaceChildren(...[up, ...answer.entries.map((entry) => {
        const full = shown === '/' ? `/${entry.name}` : `${shown}/${entry.name}`;
        const name = entry.type === 'folder'
          ? el('button', { type: 'button', class: 'link-button', onclick: () => show(full) }, `${entry.name}/`)
          : el('span', {}, entry.name);
        return el('li', { class: `file-entry file-${entry.type}` }, name,
          el('span', { class: 'file-size' }, entry.type === 'file' ? formatBytes(entry.size) : ''),
          el('button', { type: 'button', class: 'button small ghost', 'data-action': 'download',
            title: t('下载 {name}', { name: entry.name }), onclick: () => download(full) }, t('下载')),
          ...entryActions(entry, full));
      })].filter(Boolean));
    } catch (error) {
      status.textContent = error.message;
      // No folder to put files in until the host answers.
      if (!shown) setFolderActions(false);
      if (error.answer?.host_key && onLoginRefused) onLoginRefused(status, { success: false, error: error.message, ...error.answer }, () => show(path));
    }
  }

  const pickedItems = (input, relative) => [...input.files].map((file) => ({ file, name: relative ? file.webkitRelativePath : file.name }));
  picker.addEventListener('change', async () => { await uploadItems(pickedItems(picker, false), shown); picker.value = ''; show(shown); });
  folderPicker.addEventListener('change', async () => { await uploadItems(pickedItems(folderPicker, true), shown); folderPicker.value = ''; show(shown); });

  const makeFolder = el('button', { type: 'button', class: 'button small', 'data-action': 'mkdir',
    onclick: async () => {
      const name = await askName(t('新建文件夹'));
      if (name) change('mkdir', { path: shown === '/' ? `/${name}` : `${shown}/${name}` }, t('已新建文件夹 {name}', { name }));
    } }, t('新建文件夹'));

  const folderActions = [
    el('button', { type: 'button', class: 'button small', 'data-action': 'upload-files', onclick: () => picker.click() }, t('上传文件')),
    el('button', { type: 'button', class: 'button small', 'data-action': 'upload-folder', onclick: () => folderPicker.click() }, t('上传文件夹')),
    folderDownload,
    ...(remote ? [makeFolder] : []),
  ];
  const setFolderActions = (enabled) => { for (const button of folderActions) button.disabled = !enabled; };
  const dialog = createDialog({
    title,
    className: 'file-dialog',
    body: [folderLabel, status, list, picker, folderPicker],
    actions: [
      ...folderActions,
      el('button', { type: 'button', class: 'button small', onclick: () => show(shown) }, t('刷新')),
    ],
  });
  dialog.addEventListener('close', () => { if (transfers.parentElement === dialog) document.body.append(transfers); });
  // A folder dropped on the open panel goes to the folder it shows.
  acceptDrops(dialog, () => shown);

  // Files dropped anywhere on `area` go to the folder `target` names (the shell's folder by default).
  /** @param {HTMLElement} area @param {() => string} [target] */
  function acceptDrops(area, target = () => '') {
    area.addEventListener('dragover', (event) => {
      if (!event.dataTransfer?.types.includes('Files')) return;
      event.preventDefault();
      area.classList.add('drop-target');
    });
    area.addEventListener('dragleave', () => area.classList.remove('drop-target'));
    area.addEventListener('drop', async (event) => {
      if (!event.dataTransfer?.types.includes('Files')) return;
      event.preventDefault();
      area.classList.remove('drop-target');
      const items = await droppedItems(event.dataTransfer);
      await uploadItems(items, target());
      if (dialog.open) show(shown);
    });
  }

  return {
    open() {
      dialog.showModal();
      if (!transfers.hidden) showTransfers();
      show('');
    },
    acceptDrops,
    uploadItems,
  };
}
