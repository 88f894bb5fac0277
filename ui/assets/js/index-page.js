// @ts-check
// The main page: terminal sessions (detached and live), new local terminals, saved remote
// connections, and the dialogs for appearance, custom commands, backup and password.

import { api, apiOk, appUrl } from './api.js';
import { ensureSignedIn, logOut } from './auth.js';
import { $, el, setStatus, confirmAction, createDialog, formatLocalTime, parseLocalTime, ageText } from './dom.js';
import { loadSettings, createAppearanceEditor, announceSettingsChanged } from './appearance.js';
import { createCommandManager } from './commands.js';
import { createBackupDialog, createPasswordDialog } from './account.js';
import { showTestResult } from './messages.js';
import { createSecurityDialog } from './security.js';
import { t, translatePage, languageSelect } from './i18n.js';
import { createFileTransfers, remoteFiles } from './terminal-files.js';

translatePage();

const sessionsList = $('#sessions-list');
const sessionsStatus = $('#sessions-status');
const remoteList = $('#remote-list');
/** @type {any[]} the saved connections as last listed */
let savedConfigs = [];
const remoteStatus = $('#remote-status');

// ---- Sessions -------------------------------------------------------------------------

function terminalHref(session) {
  const kind = session.type === 'remote' ? 'remote' : 'local';
  return appUrl(`/terminal/${kind}?session=${encodeURIComponent(session.id)}`);
}

// Most recently used first; sessions without a time last.
function sortSessions(sessions) {
  const time = (session) => parseLocalTime(session.last_activity)?.getTime() ?? -Infinity;
  return [...sessions].sort((a, b) => time(b) - time(a));
}

// The mark before the name: live (a browser shows it), detached, or SSH gone.
function liveMark(session) {
  const isRemote = session.type === 'remote';
  const live = session.status === 'active';
  const state = isRemote && !session.ssh_connected ? 'down' : live ? 'live' : 'detached';
  const label = live ? t('使用中') : t('已分离');
  return el('span', { class: 'live-mark', dataset: { state }, title: label },
    el('span', { class: 'visually-hidden' }, label));
}

// One compact row: mark, name (opens the session), kind, age of the last activity; below
// it the id or the remote target, the size and the SSH state.
function sessionRow(session) {
  const isRemote = session.type === 'remote';
  const name = session.name ?? session.id;
  const config = session.remote_config;
  const target = isRemote && config ? `${config.username ?? ''}@${config.host ?? ''}:${config.port ?? ''}` : session.id;
  const size = session.size ? `${session.size.cols}×${session.size.rows}` : null;
  const lastActivity = parseLocalTime(session.last_activity);
  const times = t('创建于 {created}，最后活动 {active}', {
    created: formatLocalTime(session.created_time), active: formatLocalTime(session.last_activity),
  });
  return el('li', { class: 'session-row', dataset: { id: session.id, status: session.status ?? '' } },
    liveMark(session),
    el('div', { class: 'session-main' },
      el('div', { class: 'session-line' },
        el('a', { class: 'session-name', href: terminalHref(session) }, name),
        el('span', { class: 'badge kind' }, isRemote ? t('远程') : t('本地')),
        el('time', { class: 'session-age muted small', title: times, datetime: session.last_activity ?? undefined },
          ageText(lastActivity))),
      el('div', { class: 'session-details muted small' },
        el('span', { class: 'session-target' }, target),
        size ? el('span', {}, size) : null,
        isRemote ? el('span', { class: session.ssh_connected ? 'ok' : 'error' },
          session.ssh_connected ? t('SSH 已连接') : t('SSH 已断开')) : null)),
    el('button', {
      type: 'button', class: 'button small danger', 'aria-label': t('删除 {name}', { name }),
      onclick: () => deleteSession(session),
    }, t('删除')));
}

let listedSessions = [];

async function refreshSessions() {
  setStatus(sessionsStatus, t('正在加载…'), 'info');
  try {
    const answer = await apiOk('/api/sessions');
    listedSessions = sortSessions(answer.sessions ?? []);
    sessionsList.replaceChildren(...listedSessions.map(sessionRow));
    if (!listedSessions.length) {
      sessionsList.append(el('li', { class: 'empty' }, t('没有会话。新建一个本地终端，或连接一台远程主机。')));
    }
    $('#sessions-count').textContent = listedSessions.length ? `(${listedSessions.length})` : '';
    $('#clean-detached').hidden = !listedSessions.some((session) => session.status === 'detached');
    setStatus(sessionsStatus, '');
  } catch (error) {
    setStatus(sessionsStatus, error.message, 'error');
  }
}

async function deleteSession(session) {
  const name = session.name ?? session.id;
  if (!await confirmAction(t('删除会话“{name}”？其中运行的程序会被终止，输出记录也会删除。', { name }), { confirmLabel: t('删除') })) return;
  try {
    await apiOk(`/api/sessions/${encodeURIComponent(session.id)}`, { method: 'DELETE' });
    await refreshSessions();
    setStatus(sessionsStatus, t('已删除 {name}', { name }), 'ok');
  } catch (error) {
    setStatus(sessionsStatus, t('删除失败: {error}', { error: error.message }), 'error');
  }
}

// Ends every session that no browser shows, after a confirmation that lists them.
async function cleanDetached() {
  const detached = listedSessions.filter((session) => session.status === 'detached');
  if (!detached.length) return;
  const list = el('ul', { class: 'cleanup-list' }, detached.map((session) => el('li', {},
    el('strong', {}, session.name ?? session.id), ' ',
    el('span', { class: 'muted small' }, `${session.type === 'remote' ? t('远程') : t('本地')} · ${ageText(parseLocalTime(session.last_activity))}`))));
  const question = t('结束这 {n} 个已分离的会话？其中运行的程序会被终止，输出记录也会删除。', { n: detached.length });
  if (!await confirmAction(question, { confirmLabel: t('全部结束'), details: [list] })) return;
  const failed = [];
  for (const session of detached) {
    try {
      await apiOk(`/api/sessions/${encodeURIComponent(session.id)}`, { method: 'DELETE' });
    } catch (error) {
      failed.push(`${session.name ?? session.id}: ${error.message}`);
    }
  }
  await refreshSessions();
  const ended = detached.length - failed.length;
  if (failed.length) setStatus(sessionsStatus, t('已结束 {n} 个会话；以下会话未能结束：{failed}', { n: ended, failed: failed.join('；') }), 'error');
  else setStatus(sessionsStatus, t('已结束 {n} 个会话', { n: ended }), 'ok');
}

// ---- Saved remote connections ---------------------------------------------------------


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
    el('option', { value: 'password' }, t('密码')), el('option', { value: 'key' }, t('密钥')));
  const password = el('input', { type: 'password', id: 'remote-password', required: true, autocomplete: 'new-password' });
  const showPassword = el('input', { type: 'checkbox', onchange: () => { password.type = showPassword.checked ? 'text' : 'password'; } });
  const privateKey = el('textarea', {
    id: 'remote-private-key', rows: 5, spellcheck: false, autocomplete: 'off', class: 'mono',
    placeholder: t('-----BEGIN OPENSSH PRIVATE KEY-----（OpenSSH 或 PEM 格式）'),
  });
  const passphrase = el('input', { type: 'password', id: 'remote-passphrase', autocomplete: 'new-password' });
  const keyNote = el('p', { class: 'muted', id: 'remote-key-note', hidden: true }, t('已保存私钥；留空则保留。'));
  const generateButton = el('button', { type: 'button', class: 'button', id: 'remote-generate-key' }, t('生成密钥对'));
  const publicKey = el('textarea', { id: 'remote-public-key', rows: 3, readonly: true, spellcheck: false, class: 'mono' });
  const copyButton = el('button', { type: 'button', class: 'button small', id: 'remote-copy-public-key' }, t('复制公钥'));
  const publicKeyBlock = el('div', { class: 'stack', hidden: true },
    field(t('公钥（加入服务器的 ~/.ssh/authorized_keys）'), publicKey), el('div', { class: 'button-row' }, copyButton));
  const passwordFields = el('div', { class: 'stack' },
    field(t('密码'), password), el('label', { class: 'checkbox' }, showPassword, el('span', {}, t('显示密码'))));
  const keyFields = el('div', { class: 'stack', hidden: true },
    field(t('私钥'), privateKey), keyNote, field(t('私钥密码短语（可选）'), passphrase),
    el('div', { class: 'button-row' }, generateButton), publicKeyBlock);
  const jumpHost = el('select', { id: 'remote-jump-host' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const testButton = el('button', { type: 'button', class: 'button' }, t('测试连接'));
  const saveButton = el('button', { type: 'submit', class: 'button primary' }, t('保存'));
  const form = el('form', { class: 'stack' },
    field(t('名称'), name),
    el('div', { class: 'grid-host' }, field(t('主机'), host), field(t('端口'), port)),
    field(t('用户名'), username),
    field(t('认证方式'), authType),
    passwordFields,
    keyFields,
    field(t('跳板机'), jumpHost),
    status,
    el('div', { class: 'button-row' }, testButton, saveButton));
  const dialog = createDialog({ title: t('远程连接'), className: 'remote-dialog', body: [form] });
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
      jump_host: jumpHost.value || null,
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

  const runTest = async () => {
    testButton.disabled = true;
    setStatus(status, t('正在测试连接…'), 'info');
    try {
      // A saved key is tested by the connection's id when none was pasted.
      const config = values();
      if (editingId) config.id = editingId;
      const answer = await api('/api/remote-configs/test', { method: 'POST', json: config });
      showTestResult(status, answer, { canEdit: false, target: config, retest: runTest });
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      testButton.disabled = false;
    }
  };
  testButton.addEventListener('click', runTest);

  generateButton.addEventListener('click', async () => {
    // A new connection is saved with its key, so its fields must be there first.
    const missing = editingId ? null : [name, host, username].find((input) => !input.value.trim());
    if (missing) {
      setStatus(status, t('生成密钥对前请先填写名称、主机和用户名：密钥对会和连接一起保存。'), 'error');
      missing.focus();
      return;
    }
    if (editing?.has_private_key && !await confirmAction(t('生成新的密钥对会替换已保存的私钥，继续？'), { confirmLabel: t('生成') })) return;
    const config = values();
    delete config.private_key;
    delete config.passphrase;
    generateButton.disabled = true;
    setStatus(status, t('正在生成密钥对…'), 'info');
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
      setStatus(status, t('已生成并保存密钥对。请把公钥加入服务器的 authorized_keys，然后测试连接。'), 'ok');
      onSaved();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      generateButton.disabled = false;
    }
  });

  copyButton.addEventListener('click', async () => {
    const copied = await copyText(publicKey.value, publicKey);
    copyButton.textContent = copied ? t('已复制') : t('请手动复制');
    setTimeout(() => { copyButton.textContent = t('复制公钥'); }, 2000);
  });

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    const config = values();
    // The update stores the port as given, so it is checked here.
    if (!Number.isInteger(config.port) || config.port < 1 || config.port > 65535) {
      setStatus(status, t('端口必须在 1-65535 范围内'), 'error');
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
      dialog.querySelector('h2').textContent = config ? t('编辑连接：{name}', { name: config.name }) : t('新建远程连接');
      name.value = config?.name ?? '';
      host.value = config?.host ?? '';
      port.value = String(config?.port ?? 22);
      username.value = config?.username ?? '';
      authType.value = config?.auth_type === 'key' ? 'key' : 'password';
      // Any other saved connection may lead to this one, unless its own way leads through
      // this one (a cycle, which the server refuses).
      jumpHost.replaceChildren(el('option', { value: '' }, t('无（直接连接）')),
        ...savedConfigs.filter((other) => !config?.id || !jumpChainReaches(other, config.id))
          .map((other) => el('option', { value: other.id }, `${other.name} (${other.host}:${other.port})`)));
      jumpHost.value = config?.jump_host ?? '';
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

// Whether `config` is `id` or reaches the connection `id` on its way (through its jump
// hosts). A chain that loops is cut where it repeats.
function jumpChainReaches(config, id) {
  const seen = new Set();
  for (let hop = config; hop && !seen.has(hop.id); hop = savedConfigs.find((c) => c.id === hop.jump_host)) {
    if (hop.id === id) return true;
    seen.add(hop.id);
  }
  return false;
}

function forwardState(forward) {
  if (forward.state === 'running') return el('span', { class: 'ok forward-state' }, t('运行中'));
  if (forward.state === 'died') {
    const code = forward.exit_code ?? '?';
    const ended = forward.died_at
      ? t('已中断（{time}，退出码 {code}）', { time: forward.died_at, code })
      : t('已中断（退出码 {code}）', { code });
    // The reason is ssh's own last line, in ssh's words.
    return el('span', { class: 'error forward-state' }, ended,
      forward.reason ? el('span', { class: 'forward-reason' }, forward.reason) : null);
  }
  return el('span', { class: 'muted forward-state' }, t('已停止'));
}

// The local port forwards of one saved connection: each runs as its own ssh on the NAS,
// whether or not this page is open.
function createForwardsDialog() {
  const field = (label, input) => el('label', { class: 'field' }, el('span', {}, label), input);
  const list = el('ul', { class: 'forwards-list', id: 'forwards-list' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const listenPort = el('input', { type: 'number', id: 'forward-listen-port', min: 1024, max: 65535, required: true });
  const targetHost = el('input', { type: 'text', id: 'forward-target-host', required: true, autocapitalize: 'off', spellcheck: false });
  const targetPort = el('input', { type: 'number', id: 'forward-target-port', min: 1, max: 65535, required: true });
  const allInterfaces = el('input', { type: 'checkbox', id: 'forward-all-interfaces' });
  const warning = el('p', { class: 'status', dataset: { tone: 'error' }, hidden: true },
    t('监听所有网络接口后，局域网中的任何设备都能通过此端口访问目标，且不需要登录本服务。'));
  allInterfaces.addEventListener('change', () => { warning.hidden = !allInterfaces.checked; });
  const form = el('form', { class: 'stack' },
    el('div', { class: 'grid-forward' }, field(t('NAS 端口'), listenPort), field(t('目标主机'), targetHost), field(t('目标端口'), targetPort)),
    el('label', { class: 'checkbox' }, allInterfaces, el('span', {}, t('监听所有网络接口（默认只监听 127.0.0.1）'))),
    warning,
    el('div', { class: 'button-row' }, el('button', { type: 'submit', class: 'button primary' }, t('添加转发'))));
  const dialog = createDialog({ title: t('端口转发'), className: 'forwards-dialog', body: [status, list, form] });
  let config = null;
  const base = () => `/api/remote-configs/${encodeURIComponent(config.id)}/forwards`;

  async function act(path, method) {
    try {
      setStatus(status, method === 'POST' ? t('请稍候…') : '', 'info');
      await apiOk(path, { method });
      setStatus(status, '');
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
    await refresh(false);
  }

  async function refresh(clearStatus = true) {
    try {
      const answer = await apiOk(base());
      const forwards = answer.forwards ?? [];
      list.replaceChildren(...forwards.map((forward) => {
        const path = `${base()}/${encodeURIComponent(forward.id)}`;
        const running = forward.state === 'running';
        return el('li', { class: 'forward-item', dataset: { id: forward.id, state: forward.state } },
          el('div', { class: 'remote-main' },
            el('strong', {}, `${forward.all_interfaces ? '*' : '127.0.0.1'}:${forward.listen_port} → ${forward.target_host}:${forward.target_port}`),
            forwardState(forward)),
          el('div', { class: 'button-row' },
            el('button', { type: 'button', class: 'button small forward-toggle', onclick: () => act(`${path}/${running ? 'stop' : 'start'}`, 'POST') },
              running ? t('停止') : t('启动')),
            el('button', {
              type: 'button', class: 'button small danger',
              onclick: async () => {
                if (await confirmAction(t('删除此端口转发？'), { confirmLabel: t('删除') })) await act(path, 'DELETE');
              },
            }, t('删除'))));
      }));
      if (!forwards.length) list.append(el('li', { class: 'empty' }, t('还没有端口转发。')));
      if (clearStatus) setStatus(status, '');
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  }

  form.addEventListener('submit', async (event) => {
    event.preventDefault();
    try {
      await apiOk(base(), {
        method: 'POST',
        json: {
          listen_port: Number.parseInt(listenPort.value, 10),
          target_host: targetHost.value.trim(),
          target_port: Number.parseInt(targetPort.value, 10),
          all_interfaces: allInterfaces.checked,
        },
      });
      form.reset();
      warning.hidden = true;
      await refresh();
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  return {
    async open(saved) {
      config = saved;
      dialog.querySelector('h2').textContent = t('端口转发：{name}', { name: saved.name });
      list.replaceChildren();
      form.reset();
      warning.hidden = true;
      setStatus(status, '');
      dialog.showModal();
      await refresh();
    },
  };
}

// The host keys recorded so far, each with its fingerprint and a button that forgets it:
// the next connection to that host records the key it offers then.
function createKnownHostsDialog() {
  const list = el('ul', { class: 'known-hosts-list', id: 'known-hosts-list' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const dialog = createDialog({
    title: t('已知主机'), className: 'known-hosts-dialog',
    body: [el('p', { class: 'muted' }, t('删除一条记录后，下次连接该主机时会记录它提供的新密钥。')), status, list],
  });

  async function refresh() {
    try {
      const answer = await apiOk('/api/known-hosts');
      const entries = answer.entries ?? [];
      list.replaceChildren(...entries.map((entry) => el('li', { class: 'known-host', dataset: { id: entry.id } },
        el('div', { class: 'remote-main' },
          el('strong', {}, entry.hosts),
          el('span', { class: 'muted mono' }, `${entry.key_type} ${entry.fingerprint || t('（无法解析的密钥）')}`)),
        el('button', {
          type: 'button', class: 'button small danger',
          onclick: async () => {
            if (!await confirmAction(t('删除 {hosts} 的主机密钥记录？', { hosts: entry.hosts }), { confirmLabel: t('删除') })) return;
            try {
              await apiOk(`/api/known-hosts/${encodeURIComponent(entry.id)}`, { method: 'DELETE' });
              await refresh();
            } catch (error) {
              setStatus(status, error.message, 'error');
            }
          },
        }, t('删除')))));
      if (!entries.length) list.append(el('li', { class: 'empty' }, t('还没有记录任何主机密钥。')));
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

// Deletes a connection; one that others use as their jump host asks once more, naming them.
async function deleteConnection(config) {
  const path = `/api/remote-configs/${encodeURIComponent(config.id)}`;
  const answer = await api(path, { method: 'DELETE' });
  if (answer?.success) return true;
  if (!answer?.confirm_required) throw new Error(answer?.error || t('操作失败'));
  if (!await confirmAction(answer.error, { confirmLabel: t('仍然删除') })) return false;
  await apiOk(`${path}?confirm=true`, { method: 'DELETE' });
  return true;
}

// The file panel of each saved connection, made when first opened.
const filePanels = new Map();
function openFilePanel(config) {
  let panel = filePanels.get(config.id);
  if (!panel) {
    panel = createFileTransfers({
      base: () => remoteFiles(config.id),
      title: t('文件 - {name}', { name: config.name }),
      onLoginRefused: (node, answer, retry) => showTestResult(node, answer, { target: config, retest: async () => retry() }),
    });
    filePanels.set(config.id, panel);
  }
  panel.open();
}

function remoteItem(config, remoteDialog, forwardsDialog) {
  const result = el('p', { class: 'status', role: 'status', hidden: true });
  const testButton = el('button', { type: 'button', class: 'button small' }, t('测试'));
  const runTest = async () => {
    testButton.disabled = true;
    setStatus(result, t('正在测试连接…'), 'info');
    try {
      const answer = await api(`/api/remote-configs/${encodeURIComponent(config.id)}/test`, { method: 'POST' });
      showTestResult(result, answer, { target: config, retest: runTest });
    } catch (error) {
      setStatus(result, error.message, 'error');
    } finally {
      testButton.disabled = false;
    }
  };
  testButton.addEventListener('click', runTest);
  return el('li', { class: 'remote-item', dataset: { id: config.id } },
    el('div', { class: 'remote-main' },
      el('strong', { class: 'remote-name' }, config.name),
      el('span', { class: 'muted' }, `${config.username}@${config.host}:${config.port}${config.auth_type === 'key' ? t('（密钥）') : ''}`),
      config.jump_host ? el('span', { class: 'muted small jump-host' },
        t('经由 {name}', { name: savedConfigs.find((c) => c.id === config.jump_host)?.name ?? config.jump_host })) : null),
    el('div', { class: 'button-row' },
      el('a', { class: 'button small primary', href: appUrl(`/terminal/remote?config=${encodeURIComponent(config.id)}`) }, t('连接')),
      testButton,
      el('button', { type: 'button', class: 'button small open-files', onclick: () => openFilePanel(config) }, t('文件')),
      el('button', { type: 'button', class: 'button small', onclick: () => remoteDialog.open(config) }, t('编辑')),
      el('button', { type: 'button', class: 'button small open-forwards', onclick: () => forwardsDialog.open(config) }, t('端口转发')),
      el('button', {
        type: 'button', class: 'button small danger',
        onclick: async () => {
          if (!await confirmAction(t('删除连接“{name}”？', { name: config.name }), { confirmLabel: t('删除') })) return;
          try {
            if (await deleteConnection(config)) await refreshRemoteConfigs(remoteDialog, forwardsDialog);
          } catch (error) {
            setStatus(remoteStatus, error.message, 'error');
          }
        },
      }, t('删除'))),
    result);
}

async function refreshRemoteConfigs(remoteDialog, forwardsDialog) {
  try {
    const answer = await apiOk('/api/remote-configs');
    const configs = Object.values(answer.configs ?? {});
    savedConfigs = configs;
    remoteList.replaceChildren(...configs.map((config) => remoteItem(config, remoteDialog, forwardsDialog)));
    if (!configs.length) remoteList.append(el('li', { class: 'empty' }, t('还没有保存的远程连接。')));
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
  else setStatus(remoteStatus, t('找不到已保存的连接 {id}', { id }), 'error');
}

// ---- Page -----------------------------------------------------------------------------

function defaultTerminalName() {
  const now = new Date();
  const pad = (n) => String(n).padStart(2, '0');
  return t('终端 {time}', { time: `${pad(now.getMonth() + 1)}-${pad(now.getDate())} ${pad(now.getHours())}:${pad(now.getMinutes())}` });
}

async function main() {
  const remoteDialog = createRemoteDialog({ onSaved: () => refreshRemoteConfigs(remoteDialog, forwardsDialog) });
  const forwardsDialog = createForwardsDialog();
  const refreshAll = () => Promise.all([refreshSessions(), refreshRemoteConfigs(remoteDialog, forwardsDialog)]);
  await ensureSignedIn({ onSignedIn: refreshAll });
  $('#main-content').hidden = false;

  const appearance = createAppearanceEditor({ initial: await loadSettings(), onApply: () => {} });
  const commands = createCommandManager({});
  const backup = createBackupDialog({
    onImported: async () => {
      appearance.settings = await loadSettings();
      announceSettingsChanged();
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
  $('#clean-detached').addEventListener('click', cleanDetached);
  $('#language-slot').replaceWith(languageSelect({ id: 'language', onChange: () => window.location.reload() }));
  $('#new-remote').addEventListener('click', () => remoteDialog.open());
  const knownHosts = createKnownHostsDialog();
  $('#open-known-hosts').addEventListener('click', () => knownHosts.open());
  // The terminal page links here with ?known-hosts when a server's key changed.
  const params = new URLSearchParams(window.location.search);
  if (params.has('known-hosts')) {
    params.delete('known-hosts');
    history.replaceState(null, '', `${window.location.pathname}${params.size ? `?${params}` : ''}`);
    knownHosts.open();
  }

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
  setStatus(sessionsStatus, t('页面加载失败: {error}', { error: error.message }), 'error');
});
