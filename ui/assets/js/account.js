// @ts-check
// Account dialogs of the main page: the password change and the configuration backup
// (export as a download fetched with the token and the password again, optionally
// encrypted with a passphrase; import of a .tar.gz or .tgz archive, or its .enc form,
// with the password again too: it replaces every saved connection and its key).

import { api, download, upload, saveBlob, setToken } from './api.js';
import { el, createDialog, setStatus, progressBar, formatBytes, confirmAction } from './dom.js';
import { setFailureStatus } from './messages.js';
import { t } from './i18n.js';

export function createPasswordDialog() {
  const oldPassword = el('input', { type: 'password', id: 'old-password', autocomplete: 'current-password', required: true });
  const newPassword = el('input', { type: 'password', id: 'new-password', autocomplete: 'new-password', required: true });
  const confirm = el('input', { type: 'password', id: 'new-password-confirm', autocomplete: 'new-password', required: true });
  const status = el('p', { class: 'status', role: 'alert', hidden: true });
  const submit = el('button', { type: 'submit', class: 'button primary' }, t('修改密码'));
  const form = el('form', { class: 'stack' },
    el('label', { class: 'field' }, el('span', {}, t('原密码')), oldPassword),
    el('label', { class: 'field' }, el('span', {}, t('新密码（至少 6 个字符）')), newPassword),
    el('label', { class: 'field' }, el('span', {}, t('确认新密码')), confirm),
    status,
    el('div', { class: 'button-row' }, submit));
  const dialog = createDialog({ title: t('修改密码'), className: 'password-dialog', body: [form] });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (newPassword.value !== confirm.value) {
      setStatus(status, t('两次输入的新密码不一致'), 'error');
      return;
    }
    submit.disabled = true;
    try {
      const answer = await api('/api/auth/change-password', {
        method: 'POST',
        json: { old_password: oldPassword.value, new_password: newPassword.value },
      });
      if (answer?.success) {
        if (answer.token) setToken(answer.token);
        form.reset();
        setStatus(status, answer.message || t('密码修改成功'), 'ok');
      } else {
        setStatus(status, answer?.error || t('密码修改失败'), 'error');
      }
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      submit.disabled = false;
    }
  });

  return {
    open() {
      form.reset();
      setStatus(status, '');
      dialog.showModal();
      oldPassword.focus();
    },
  };
}

const ARCHIVE_SUFFIXES = ['.tar.gz', '.tgz', '.tar.gz.enc', '.tgz.enc'];

// Encrypted archives are those of `openssl enc -aes-256-cbc -pbkdf2 -iter 600000`: "Salted__",
// 8 bytes of salt, then AES-256-CBC with key and IV from PBKDF2-HMAC-SHA256.
const SALTED = 'Salted__';
const PASSPHRASE_ITERATIONS = 600000;

async function isEncrypted(file) {
  const head = new Uint8Array(await file.slice(0, SALTED.length).arrayBuffer());
  return String.fromCharCode(...head) === SALTED;
}

// Whether `passphrase` opens the archive: its first block decrypts to the start of a gzip
// stream. The block is followed by one that ends the padding, made with the same key, so
// only 32 bytes are decrypted.
async function passphraseOpens(file, passphrase) {
  const bytes = new Uint8Array(await file.slice(0, 32).arrayBuffer());
  if (bytes.length < 32) return false;
  const salt = bytes.slice(8, 16);
  const first = bytes.slice(16, 32);
  const base = await crypto.subtle.importKey('raw', new TextEncoder().encode(passphrase), 'PBKDF2', false, ['deriveBits']);
  const material = new Uint8Array(await crypto.subtle.deriveBits(
    { name: 'PBKDF2', hash: 'SHA-256', salt, iterations: PASSPHRASE_ITERATIONS }, base, 48 * 8));
  const key = await crypto.subtle.importKey('raw', material.slice(0, 32), 'AES-CBC', false, ['encrypt', 'decrypt']);
  // Encrypting nothing after `first` gives the block of a full padding that follows it.
  const padding = new Uint8Array(await crypto.subtle.encrypt({ name: 'AES-CBC', iv: first }, key, new Uint8Array(0)));
  const joined = new Uint8Array(32);
  joined.set(first);
  joined.set(padding, 16);
  try {
    const plain = new Uint8Array(await crypto.subtle.decrypt({ name: 'AES-CBC', iv: material.slice(32, 48) }, key, joined));
    return plain[0] === 0x1f && plain[1] === 0x8b;
  } catch {
    return false;
  }
}

// `onImported` runs after a successful import, so that the page reloads what it shows.
export function createBackupDialog({ onImported }) {
  const exportPassword = el('input', { type: 'password', id: 'backup-password', autocomplete: 'current-password' });
  const exportPassphrase = el('input', { type: 'password', id: 'backup-passphrase', autocomplete: 'new-password' });
  const importPassword = el('input', { type: 'password', id: 'backup-import-password', autocomplete: 'current-password' });
  const importPassphrase = el('input', { type: 'password', id: 'backup-import-passphrase', autocomplete: 'off' });
  const exportButton = el('button', { type: 'button', class: 'button primary', id: 'backup-export' }, t('导出备份'));
  const exportProgress = progressBar();
  const exportStatus = el('p', { class: 'status', role: 'status', hidden: true });
  const fileInput = el('input', { type: 'file', id: 'backup-file', accept: '.tar.gz,.tgz,.enc,application/gzip', 'aria-label': t('备份文件') });
  const importButton = el('button', { type: 'button', class: 'button primary', id: 'backup-import' }, t('导入备份'));
  const importProgress = progressBar();
  const importStatus = el('p', { class: 'status', role: 'status', hidden: true });
  // Shown only while the second factor is on: the restore may turn it off, with a code.
  const clearSecondFactor = el('input', { type: 'checkbox', id: 'backup-clear-second-factor' });
  const secondFactorCode = el('input', { type: 'text', id: 'backup-second-factor-code', autocomplete: 'one-time-code', inputmode: 'numeric', maxlength: 20 });
  const secondFactorCodeRow = el('label', { class: 'field', hidden: true }, el('span', {}, t('当前验证码或恢复码')), secondFactorCode);
  const secondFactorGroup = el('div', { class: 'stack', hidden: true },
    el('label', { class: 'checkbox' }, clearSecondFactor, el('span', {}, t('导入后关闭两步验证'))),
    el('p', { class: 'hint' }, t('备份中不包含密码和两步验证；默认导入后保持不变。勾选后需输入当前验证码。')),
    secondFactorCodeRow);
  clearSecondFactor.addEventListener('change', () => {
    secondFactorCodeRow.hidden = !clearSecondFactor.checked;
    if (clearSecondFactor.checked) secondFactorCode.focus();
  });

  const dialog = createDialog({
    title: t('备份与恢复'),
    className: 'backup-dialog',
    body: [
      el('section', { class: 'group' },
        el('h3', {}, t('导出')),
        el('p', { class: 'hint' }, t('导出外观设置、背景图片、快捷命令和已保存的远程连接（含其密钥）。')),
        el('label', { class: 'field' }, el('span', {}, t('当前密码')), exportPassword),
        el('label', { class: 'field' }, el('span', {}, t('加密密码短语（可选，至少 8 个字符）')), exportPassphrase),
        el('div', { class: 'button-row' }, exportButton),
        exportProgress, exportStatus),
      el('section', { class: 'group' },
        el('h3', {}, t('导入')),
        el('p', { class: 'hint' }, t('导入 .tar.gz 或 .tgz 备份文件（加密的备份以 .enc 结尾）；备份中的项目会替换当前的对应配置。')),
        fileInput,
        el('label', { class: 'field' }, el('span', {}, t('当前密码')), importPassword),
        el('label', { class: 'field' }, el('span', {}, t('密码短语（仅加密的备份）')), importPassphrase),
        secondFactorGroup,
        el('div', { class: 'button-row' }, importButton),
        importProgress, importStatus),
    ],
  });

  exportButton.addEventListener('click', async () => {
    if (!exportPassword.value) {
      setStatus(exportStatus, t('请输入当前密码'), 'error');
      exportPassword.focus();
      return;
    }
    const json = { password: exportPassword.value };
    if (exportPassphrase.value) json.passphrase = exportPassphrase.value;
    exportButton.disabled = true;
    exportProgress.set(null);
    setStatus(exportStatus, t('正在生成备份…'), 'info');
    try {
      const { blob, filename } = await download('/api/backup/export', (fraction, received) => {
        exportProgress.set(fraction);
        setStatus(exportStatus, t('正在下载… {size}', { size: formatBytes(received) }), 'info');
      }, { json });
      exportPassword.value = '';
      const name = filename || `pelmora_backup_${Date.now()}.tar.gz`;
      saveBlob(blob, name);
      setStatus(exportStatus, t('已导出 {name}（{size}）', { name, size: formatBytes(blob.size) }), 'ok');
    } catch (error) {
      setStatus(exportStatus, error.message, 'error');
    } finally {
      exportProgress.hide();
      exportButton.disabled = false;
    }
  });

  importButton.addEventListener('click', async () => {
    const file = fileInput.files?.[0];
    if (!file) {
      setStatus(importStatus, t('请先选择备份文件'), 'error');
      return;
    }
    if (!ARCHIVE_SUFFIXES.some((suffix) => file.name.endsWith(suffix))) {
      setStatus(importStatus, t('无效的备份文件格式（需要 .tar.gz、.tgz 或加密的 .enc）'), 'error');
      return;
    }
    if (!importPassword.value) {
      setStatus(importStatus, t('请输入当前密码'), 'error');
      importPassword.focus();
      return;
    }
    // An encrypted archive's passphrase is checked here, so a wrong one is told before the
    // replacement is confirmed.
    const sealed = await isEncrypted(file);
    if (sealed && !importPassphrase.value) {
      setStatus(importStatus, t('备份文件已加密，请输入导出时设置的密码短语'), 'error');
      importPassphrase.focus();
      return;
    }
    if (sealed) {
      importButton.disabled = true;
      setStatus(importStatus, t('正在检查密码短语…'), 'info');
      const opens = await passphraseOpens(file, importPassphrase.value).finally(() => { importButton.disabled = false; });
      if (!opens) {
        setStatus(importStatus, t('密码短语错误，或备份文件已损坏'), 'error');
        importPassphrase.focus();
        return;
      }
      setStatus(importStatus, '');
    }
    const question = t('导入 {name}？导入会用备份中的内容替换当前的外观设置、背景图片、快捷命令、已保存的远程连接及其密钥；备份中没有的项目保持不变。终端会话不受影响。', { name: file.name });
    if (!await confirmAction(question, { confirmLabel: t('导入并替换') })) return;
    const form = new FormData();
    form.append('password', importPassword.value);
    if (importPassphrase.value) form.append('passphrase', importPassphrase.value);
    if (!secondFactorGroup.hidden && clearSecondFactor.checked) {
      form.append('clear_second_factor', '1');
      form.append('second_factor_code', secondFactorCode.value.trim());
    }
    form.append('backup_file', file, file.name);
    importButton.disabled = true;
    importProgress.set(0);
    setStatus(importStatus, t('正在上传 {name}（{size}）…', { name: file.name, size: formatBytes(file.size) }), 'info');
    try {
      const answer = await upload('/api/backup/import', form, (fraction) => {
        importProgress.set(fraction < 1 ? fraction : null);
        if (fraction >= 1) setStatus(importStatus, t('正在恢复…'), 'info');
      });
      if (answer?.success) {
        setStatus(importStatus, answer.message || t('备份导入成功'), 'ok');
        fileInput.value = '';
        importPassword.value = '';
        importPassphrase.value = '';
        if (clearSecondFactor.checked) secondFactorGroup.hidden = true;
        clearSecondFactor.checked = false;
        secondFactorCode.value = '';
        secondFactorCodeRow.hidden = true;
        onImported?.();
      } else {
        setFailureStatus(importStatus, answer?.error || t('导入失败'));
      }
    } catch (error) {
      setFailureStatus(importStatus, error.message);
    } finally {
      importProgress.hide();
      importButton.disabled = false;
    }
  });

  return {
    open() {
      setStatus(exportStatus, '');
      setStatus(importStatus, '');
      dialog.showModal();
      exportPassword.focus();
      api('/api/auth/second-factor').then((answer) => {
        secondFactorGroup.hidden = !answer?.enabled;
      }).catch(() => { secondFactorGroup.hidden = true; });
    },
  };
}
