// @ts-check
// The main page: terminal sessions (detached and live), new local terminals, saved remote
// connections, and the dialogs for appearance, custom commands, backup and password.

import { api, apiOk, appUrl } from './api.js';
import { ensureSignedIn, logOut } from './auth.js';
import { $, el, setStatus, confirmAction, createDialog, formatLocalTime } from './dom.js';
import { loadSettings, createAppearanceEditor } from './appearance.js';
import { createCommandManager } from './commands.js';
import { createBackupDialog, createPasswordDialog } from './account.js';
import { setFailureStatus } from './messages.js';
import { createSecurityDialog } from './security.js';

const sessionsBody = $('#sessions-body');
const sessionsStatus = $('#sessions-status');
const remoteList = $('#remote-list');
const remoteStatus = $('#remote-status');

// ---- Sessions -------------------------------------------------------------------------

function terminalHref(session) {
  const kind = session.type === 'remote' ? 'remote' : 'local';
  return appUrl(`/terminal/${kind}?session=${encodeURIComponent(session.id)}`);
}

function sshState(session) {
  if (session.type !== 'remote') return '—';
  return session.ssh_connected ? el('span', { class: 'badge ok' }, 'SSH 已连接') : el('span', { class: 'badge error' }, 'SSH 已断开');
}

function sessionRow(session) {
  const isRemote = session.type === 'remote';
  const target = isRemote && session.remote_config
    ? `${session.remote_config.username ?? ''}@${session.remote_config.host ?? ''}:${session.remote_config.port ?? ''}`
    : null;
  const size = session.size ? `${session.size.cols}×${session.size.rows}` : '—';
  return el('tr', { class: 'session-row', dataset: { id: session.id } },
    el('td', { 'data-label': '名称' },
      el('div', { class: 'session-name' }, session.name ?? session.id),
      el('div', { class: 'muted small' }, target ?? session.id)),
    el('td', { 'data-label': '类型' }, isRemote ? '远程' : '本地'),
    el('td', { 'data-label': '状态' }, session.status === 'active'
      ? el('span', { class: 'badge ok' }, '使用中') : el('span', { class: 'badge' }, '已分离')),
    el('td', { 'data-label': '创建时间' }, formatLocalTime(session.created_time)),
    el('td', { 'data-label': '最后活动' }, formatLocalTime(session.last_activity)),
    el('td', { 'data-label': '大小' }, size),
    el('td', { 'data-label': 'SSH' }, sshState(session)),
    el('td', { class: 'actions' },
      el('a', { class: 'button small primary', href: terminalHref(session) }, isRemote ? '重新连接' : '恢复'),
      el('button', {
        type: 'button', class: 'button small danger',
        onclick: () => deleteSession(session),
      }, '删除')));
}

async function refreshSessions() {
  setStatus(sessionsStatus, '正在加载…', 'info');
  try {
    const answer = await apiOk('/api/sessions');
    const sessions = answer.sessions ?? [];
    sessionsBody.replaceChildren(...sessions.map(sessionRow));
    if (!sessions.length) {
      sessionsBody.append(el('tr', { class: 'empty' }, el('td', { colspan: 8 }, '没有会话。新建一个本地终端，或连接一台远程主机。')));
    }
    setStatus(sessionsStatus, '');
  } catch (error) {
    setStatus(sessionsStatus, error.message, 'error');
  }
}

async function deleteSession(session) {
  const name = session.name ?? session.id;
  if (!await confirmAction(`删除会话“${name}”？其中运行的程序会被终止，输出记录也会删除。`, { confirmLabel: '删除' })) return;
  try {
    await apiOk(`/api/sessions/${encodeURIComponent(session.id)}`, { method: 'DELETE' });
    setStatus(sessionsStatus, `已删除 ${name}`, 'ok');
    await refreshSessions();
    setStatus(sessionsStatus, `已删除 ${name}`, 'ok');
  } catch (error) {
    setStatus(sessionsStatus, `删除失败: ${error.message}`, 'error');
  }
}

// ---- Saved remote connections ---------------------------------------------------------

const HOST_KEY_STATUS = { known: '已知', new: '首次见到，已记录', changed: '已改变' };

// "主机密钥 ssh-ed25519 SHA256:...（已知）" of a connection test's answer, or null.
function hostKeyLine(hostKey) {
  if (!hostKey?.fingerprint) return null;
  return el('span', { class: 'host-key' },
    `主机密钥 ${hostKey.type} ${hostKey.fingerprint}（${HOST_KEY_STATUS[hostKey.status] ?? hostKey.status}）`);
}

// Shows a connection test's answer in a status line; failures in plain words. A changed
// host key names the recorded and the offered fingerprint, and where to forget the old one.
function showTestResult(node, answer) {
  if (answer?.success) {
    const output = answer.output ? `，输出：${answer.output}` : '';
    setStatus(node, `${answer.message}（登录耗时 ${answer.response_time} 秒）${output}`, 'ok');
    const line = hostKeyLine(answer.host_key);
    if (line) node.append(el('br'), line);
  } else if (answer?.host_key?.status === 'changed') {
    const recorded = (answer.host_key.recorded_fingerprints ?? []).join('，') || '未知';
    node.replaceChildren(
      el('span', { class: 'failure-summary' }, '主机的 SSH 密钥与记录的不同，连接已被拒绝。'),
      el('br'), el('span', { class: 'host-key' }, `已记录：${recorded}`),
      el('br'), el('span', { class: 'host-key' }, `服务器提供：${answer.host_key.type} ${answer.host_key.fingerprint}`),
      el('br'), el('span', {}, '如确认主机更换了密钥，请在“已知主机”中删除旧记录后重试。'));
    node.dataset.tone = 'error';
    node.hidden = false;
  } else {
    setFailureStatus(node, answer?.error || '测试失败');
  }
}

// Copies text to the clipboard; falls back to selecting it where the page may not write.
async function copyText(text, fallbackInput) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch {
    fallbackInput?.select();
    return document.execCommand?.('copy') ?? false;
  }
}

function createRemoteDialog({ onSaved }) {
  const field = (label, input) => el('label', { class: 'field' }, el('span', {}, label), input);
  const name = el('input', { type: 'text', id: 'remote-name', required: true });
  const host = el('input', { type: 'text', id: 'remote-host', required: true, autocapitalize: 'off', spellcheck: false });
  const port = el('input', { type: 'number', id: 'remote-port', min: 1, max: 65535, required: true });
  const username = el('input', { type: 'text', id: 'remote-username', required: true, autocapitalize: 'off', spellcheck: false, autocomplete: 'off' });
  const authType = el('select', { id: 'remote-auth-type' },
    el('option', { value: 'password' }, '密码'), el('option', { value: 'key' }, '密钥'));
  const password = el('input', { type: 'password', id: 'remote-password', required: true, autocomplete: 'new-password' });
  const showPassword = el('input', { type: 'checkbox', onchange: () => { password.type = showPassword.checked ? 'text' : 'password'; } });
  const privateKey = el('textarea', {
    id: 'remote-private-key', rows: 5, spellcheck: false, autocomplete: 'off', class: 'mono',
    placeholder: '-----BEGIN OPENSSH PRIVATE KEY-----（OpenSSH 或 PEM 格式）',
  });
  const passphrase = el('input', { type: 'password', id: 'remote-passphrase', autocomplete: 'new-password' });
  const keyNote = el('p', { class: 'muted', id: 'remote-key-note', hidden: true }, '已保存私钥；留空则保留。');
  const generateButton = el('button', { type: 'button', class: 'button', id: 'remote-generate-key' }, '生成密钥对');
  const publicKey = el('textarea', { id: 'remote-public-key', rows: 3, readonly: true, spellcheck: false, class: 'mono' });
  const copyButton = el('button', { type: 'button', class: 'button small', id: 'remote-copy-public-key' }, '复制公钥');
  const publicKeyBlock = el('div', { class: 'stack', hidden: true },
    field('公钥（加入服务器的 ~/.ssh/authorized_keys）', publicKey), el('div', { class: 'button-row' }, copyButton));
  const passwordFields = el('div', { class: 'stack' },
    field('密码', password), el('label', { class: 'checkbox' }, showPassword, el('span', {}, '显示密码')));
  const keyFields = el('div', { class: 'stack', hidden: true },
    field('私钥', privateKey), keyNote, field('私钥密码短语（可选）', passphrase),
    el('div', { class: 'button-row' }, generateButton), publicKeyBlock);
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const testButton = el('button', { type: 'button', class: 'button' }, '测试连接');
  const saveButton = el('button', { type: 'submit', class: 'button primary' }, '保存');
  const form = el('form', { class: 'stack' },
    field('名称', name),
    el('div', { class: 'grid-host' }, field('主机', host), field('端口', port)),
    field('用户名', username),
    field('认证方式', authType),
    passwordFields,
    keyFields,
    status,
    el('div', { class: 'button-row' }, testButton, saveButton));
  const dialog = createDialog({ title: '远程连接', className: 'remote-dialog', body: [form] });
  let editingId = null;
  let editing = null;

  const isKey = () => authType.value === 'key';
  const showAuthFields = () => {
    passwordFields.hidden = isKey();
    keyFields.hidden = !isKey();
    password.required = !isKey();
    keyNote.hidden = !(editing?.has_private_key);
  };
  authType.addEventListener('change', showAuthFields);

  // A password login sends what it always sent; a key login sends its key only when one
  // was pasted (an update without it keeps the stored key).
  const values = () => {
    const config = {
      name: name.value.trim(),
      host: host.value.trim(),
      port: Number.parseInt(port.value, 10),
      username: username.value.trim(),
    };
    if (!isKey()) {
      config.password = password.value;
      if (editing?.auth_type) config.auth_type = 'password';
      return config;
    }
    config.auth_type = 'key';
    if (privateKey.value.trim()) {
      config.private_key = privateKey.value.endsWith('\n') ? privateKey.value : `${privateKey.value}\n`;
      if (passphrase.value) config.passphrase = passphrase.value;
    }
    return config;
  };

  testButton.addEventListener('click', async () => {
    testButton.disabled = true;
    setStatus(status, '正在测试连接…', 'info');
    try {
      // A saved key is tested by the connection's id when none was pasted.
      const config = values();
      if (editingId) config.id = editingId;
      showTestResult(status, await api('/api/remote-configs/test', { method: 'POST', json: config }));
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      testButton.disabled = false;
    }
  });

  generateButton.addEventListener('click', async () => {
    if (editing?.has_private_key && !await confirmAction('生成新的密钥对会替换已保存的私钥，继续？', { confirmLabel: '生成' })) return;
    const config = values();
    delete config.private_key;
    delete config.passphrase;
    generateButton.disabled = true;
    setStatus(status, '正在生成密钥对…', 'info');
    try {
      const answer = await apiOk('/api/remote-configs/generate-key', {
        method: 'POST', json: editingId ? { config_id: editingId } : config,
      });
      editingId = answer.config.id;
      editing = answer.config;
      privateKey.value = '';
      passphrase.value = '';
      publicKey.value = answer.public_key;
      publicKeyBlock.hidden = false;
      showAuthFields();
      setStatus(status, '已生成并保存密钥对。请把公钥加入服务器的 authorized_keys，然后测试连接。', 'ok');
      onSaved();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      generateButton.disabled = false;
    }
  });

  copyButton.addEventListener('click', async () => {
    const copied = await copyText(publicKey.value, publicKey);
    copyButton.textContent = copied ? '已复制' : '请手动复制';
    setTimeout(() => { copyButton.textContent = '复制公钥'; }, 2000);
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const config = values();
    // The update stores the port as given, so it is checked here.
    if (!Number.isInteger(config.port) || config.port < 1 || config.port > 65535) {
      setStatus(status, '端口必须在 1-65535 范围内', 'error');
      return;
    }
    saveButton.disabled = true;
    try {
      if (editingId) {
        await apiOk(`/api/remote-configs/${encodeURIComponent(editingId)}`, { method: 'PUT', json: config });
      } else {
        await apiOk('/api/remote-configs', { method: 'POST', json: config });
      }
      dialog.close();
      onSaved();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      saveButton.disabled = false;
    }
  });

  return {
    open(config = null) {
      editingId = config?.id ?? null;
      editing = config;
      dialog.querySelector('h2').textContent = config ? `编辑连接：${config.name}` : '新建远程连接';
      name.value = config?.name ?? '';
      host.value = config?.host ?? '';
      port.value = String(config?.port ?? 22);
      username.value = config?.username ?? '';
      authType.value = config?.auth_type === 'key' ? 'key' : 'password';
      password.value = config?.password ?? '';
      password.type = 'password';
      showPassword.checked = false;
      privateKey.value = '';
      passphrase.value = '';
      publicKey.value = '';
      publicKeyBlock.hidden = true;
      showAuthFields();
      setStatus(status, '');
      dialog.showModal();
      name.focus();
    },
  };
}

// The host keys recorded so far, each with its fingerprint and a button that forgets it:
// the next connection to that host records the key it offers then.
function createKnownHostsDialog() {
  const list = el('ul', { class: 'known-hosts-list', id: 'known-hosts-list' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const dialog = createDialog({
    title: '已知主机', className: 'known-hosts-dialog',
    body: [el('p', { class: 'muted' }, '删除一条记录后，下次连接该主机时会记录它提供的新密钥。'), status, list],
  });

  async function refresh() {
    try {
      const answer = await apiOk('/api/known-hosts');
      const entries = answer.entries ?? [];
      list.replaceChildren(...entries.map((entry) => el('li', { class: 'known-host', dataset: { id: entry.id } },
        el('div', { class: 'remote-main' },
          el('strong', {}, entry.hosts),
          el('span', { class: 'muted mono' }, `${entry.key_type} ${entry.fingerprint || '（无法解析的密钥）'}`)),
        el('button', {
          type: 'button', class: 'button small danger',
          onclick: async () => {
            if (!await confirmAction(`删除 ${entry.hosts} 的主机密钥记录？`, { confirmLabel: '删除' })) return;
            try {
              await apiOk(`/api/known-hosts/${encodeURIComponent(entry.id)}`, { method: 'DELETE' });
              await refresh();
            } catch (error) {
              setStatus(status, error.message, 'error');
            }
          },
        }, '删除'))));
      if (!entries.length) list.append(el('li', { class: 'empty' }, '还没有记录任何主机密钥。'));
      setStatus(status, '');
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  }

  return {
    async open() {
      list.replaceChildren();
      dialog.showModal();
      await refresh();
    },
  };
}

function remoteItem(config, remoteDialog) {
  const result = el('p', { class: 'status', role: 'status', hidden: true });
  const testButton = el('button', { type: 'button', class: 'button small' }, '测试');
  testButton.addEventListener('click', async () => {
    testButton.disabled = true;
    setStatus(result, '正在测试连接…', 'info');
    try {
      showTestResult(result, await api(`/api/remote-configs/${encodeURIComponent(config.id)}/test`, { method: 'POST' }));
    } catch (error) {
      setStatus(result, error.message, 'error');
    } finally {
      testButton.disabled = false;
    }
  });
  return el('li', { class: 'remote-item', dataset: { id: config.id } },
    el('div', { class: 'remote-main' },
      el('strong', { class: 'remote-name' }, config.name),
      el('span', { class: 'muted' }, `${config.username}@${config.host}:${config.port}${config.auth_type === 'key' ? '（密钥）' : ''}`)),
    el('div', { class: 'button-row' },
      el('a', { class: 'button small primary', href: appUrl(`/terminal/remote?config=${encodeURIComponent(config.id)}`) }, '连接'),
      testButton,
      el('button', { type: 'button', class: 'button small', onclick: () => remoteDialog.open(config) }, '编辑'),
      el('button', {
        type: 'button', class: 'button small danger',
        onclick: async () => {
          if (!await confirmAction(`删除连接“${config.name}”？`, { confirmLabel: '删除' })) return;
          try {
            await apiOk(`/api/remote-configs/${encodeURIComponent(config.id)}`, { method: 'DELETE' });
            await refreshRemoteConfigs(remoteDialog);
          } catch (error) {
            setStatus(remoteStatus, error.message, 'error');
          }
        },
      }, '删除')),
    result);
}

async function refreshRemoteConfigs(remoteDialog) {
  try {
    const answer = await apiOk('/api/remote-configs');
    const configs = Object.values(answer.configs ?? {});
    remoteList.replaceChildren(...configs.map((config) => remoteItem(config, remoteDialog)));
    if (!configs.length) remoteList.append(el('li', { class: 'empty' }, '还没有保存的远程连接。'));
    setStatus(remoteStatus, '');
    openRequestedEdit(configs, remoteDialog);
  } catch (error) {
    setStatus(remoteStatus, error.message, 'error');
  }
}

// The terminal page links here with ?edit=ID when a connection failed: that connection's
// dialog opens once, and the address loses the parameter.
function openRequestedEdit(configs, remoteDialog) {
  const params = new URLSearchParams(window.location.search);
  const id = params.get('edit');
  if (!id) return;
  params.delete('edit');
  history.replaceState(null, '', `${window.location.pathname}${params.size ? `?${params}` : ''}`);
  const config = configs.find((c) => c.id === id);
  if (config) remoteDialog.open(config);
  else setStatus(remoteStatus, `找不到已保存的连接 ${id}`, 'error');
}

// ---- Page -----------------------------------------------------------------------------

function defaultTerminalName() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return `终端 ${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}`;
}

async function main() {
  const remoteDialog = createRemoteDialog({ onSaved: () => refreshRemoteConfigs(remoteDialog) });
  const refreshAll = () => Promise.all([refreshSessions(), refreshRemoteConfigs(remoteDialog)]);
  await ensureSignedIn({ onSignedIn: refreshAll });
  $('#main-content').hidden = false;

  const appearance = createAppearanceEditor({ initial: await loadSettings(), onApply: () => {} });
  const commands = createCommandManager({});
  const backup = createBackupDialog({
    onImported: async () => {
      appearance.settings = await loadSettings();
      refreshAll();
    },
  });
  const password = createPasswordDialog();
  const security = createSecurityDialog();

  $('#open-appearance').addEventListener('click', () => appearance.open());
  $('#open-commands').addEventListener('click', () => commands.open());
  $('#open-backup').addEventListener('click', () => backup.open());
  $('#open-password').addEventListener('click', () => password.open());
  $('#open-security').addEventListener('click', () => security.open());
  $('#log-out').addEventListener('click', () => logOut());
  $('#refresh-sessions').addEventListener('click', refreshSessions);
  $('#new-remote').addEventListener('click', () => remoteDialog.open());
  const knownHosts = createKnownHostsDialog();
  $('#open-known-hosts').addEventListener('click', () => knownHosts.open());

  const nameInput = $('#new-terminal-name');
  nameInput.placeholder = defaultTerminalName();
  $('#new-terminal-form').addEventListener('submit', (event) => {
    event.preventDefault();
    const name = nameInput.value.trim() || nameInput.placeholder;
    window.location.assign(appUrl(`/terminal/local?name=${encodeURIComponent(name)}`));
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible' && !document.body.classList.contains('signed-out')) refreshSessions();
  });
  // Coming back with the browser's back button shows the page from its cache.
  window.addEventListener('pageshow', (event) => { if (event.persisted) refreshSessions(); });

  await refreshAll();
}

main().catch((error) => {
  setStatus(sessionsStatus, `页面加载失败: ${error.message}`, 'error');
});
