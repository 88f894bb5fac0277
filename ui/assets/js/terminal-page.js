// The terminal page (/terminal/local and /terminal/remote): a full-window xterm.js
// terminal on one terminal socket. What to open comes from the query string:
//   /terminal/local?name=NAME      a new local terminal named NAME
//   /terminal/local?session=ID     resume the local session ID (tmux session name)
//   /terminal/remote?config=ID     connect with the saved connection ID
//   /terminal/remote?session=ID    reconnect the remote session ID from the session list
// Once a new local terminal has its session id, the address becomes ?session=ID, so a
// reload, or the same address on another device, resumes it.

import { Terminal } from '../vendor/xterm.js';
import { FitAddon } from '../vendor/addon-fit.js';
import { apiOk, getToken, signOut } from './api.js';
import { ensureSignedIn, checkToken } from './auth.js';
import { $, el, confirmAction } from './dom.js';
import { terminalOptions } from './themes.js';
import { loadSettings, applyBackground, createAppearanceEditor } from './appearance.js';
import { loadCommands, createCommandManager, createCommandPalette } from './commands.js';
import { shortcutFromEvent, shortcutTable } from './shortcuts.js';
import { TerminalConnection } from './terminal-connection.js';

const PALETTE_SHORTCUT = 'Ctrl+Shift+P';
const COPY_SHORTCUT = 'Ctrl+Shift+C';
const terminalType = document.body.dataset.terminalType === 'remote' ? 'remote' : 'local';
const params = new URLSearchParams(window.location.search);

const stateLabel = $('#connection-state');
const banner = $('#banner');
const titleNode = $('#terminal-title');
let connection = null;
let commands = [];
let shortcuts = new Map();

function setTitle(name) {
  titleNode.textContent = name;
  document.title = `${name} - Pelmora`;
}

function showBanner(tone, message, actions = []) {
  banner.replaceChildren(el('p', { class: 'banner-text' }, message), el('div', { class: 'button-row' }, actions));
  banner.dataset.tone = tone;
  banner.hidden = false;
}

function hideBanner() {
  banner.hidden = true;
  banner.replaceChildren();
}

const backButton = () => el('a', { class: 'button', href: '/' }, '返回会话列表');

// What the page should open, from the query string (and the server for saved or listed
// remote connections). Gives null after showing why nothing can be opened.
async function resolveTarget() {
  const session = params.get('session');
  if (terminalType === 'local') {
    if (session) return { kind: 'resume', id: session };
    return { kind: 'new', name: params.get('name')?.trim() || '本地终端' };
  }
  try {
    const configId = params.get('config');
    if (configId) {
      const answer = await apiOk('/api/remote-configs');
      const config = answer.configs?.[configId];
      if (config) return { kind: 'remote', config };
      showBanner('error', `找不到已保存的连接 ${configId}`, [backButton()]);
      return null;
    }
    if (session) {
      const answer = await apiOk('/api/sessions');
      const entry = answer.sessions?.find((s) => s.id === session);
      if (entry?.remote_config) return { kind: 'remote', config: entry.remote_config, sessionId: session };
      showBanner('error', `找不到远程会话 ${session}`, [backButton()]);
      return null;
    }
  } catch (error) {
    showBanner('error', error.message, [backButton()]);
    return null;
  }
  showBanner('info', '请在会话列表中选择一个远程连接。', [backButton()]);
  return null;
}

function targetTitle(target) {
  if (target.kind === 'new') return target.name;
  if (target.kind === 'remote') {
    const { config } = target;
    return config.name || `${config.username}@${config.host}`;
  }
  return target.id;
}

async function endSession() {
  const id = connection?.sessionId;
  if (!id) return;
  if (!await confirmAction('结束这个会话？其中运行的程序都会被终止。', { confirmLabel: '结束会话' })) return;
  try {
    await apiOk(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch (error) {
    showBanner('error', `结束会话失败: ${error.message}`, [el('button', { class: 'button', onclick: hideBanner }, '关闭')]);
  }
}

// A fresh SSH connection after the old one died: the dead session goes, a new one starts.
async function reconnectRemote() {
  const id = connection.sessionId;
  try {
    if (id) await apiOk(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch {
    // A session that is already gone is no obstacle to a new connection.
  }
  hideBanner();
  connection.retry();
}

function onState(term, state, detail) {
  stateLabel.dataset.state = state;
  const labels = {
    connecting: '连接中…', open: '已连接', reconnecting: '重新连接中…', exited: '会话已结束', gone: '会话不存在',
    'ssh-down': 'SSH 已断开', failed: '连接失败', closed: '已断开', 'signed-out': '需要登录',
  };
  stateLabel.textContent = labels[state] ?? state;
  switch (state) {
    case 'open':
    case 'connecting':
      hideBanner();
      break;
    case 'signed-out':
      hideBanner();
      signOut('登录已失效，请重新登录');
      break;
    case 'reconnecting':
      if (detail.delay) {
        showBanner('warning', `连接已断开，${Math.round(detail.delay / 1000)} 秒后第 ${detail.attempt} 次重新连接…`,
          [el('button', { class: 'button primary', onclick: () => connection.reconnectNow() }, '立即重连')]);
      } else {
        showBanner('warning', '正在重新连接…');
      }
      break;
    case 'exited':
      showBanner('info', '会话已结束。', [
        backButton(),
        terminalType === 'local' ? el('a', { class: 'button primary', href: '/terminal/local?name=' + encodeURIComponent(titleNode.textContent) }, '打开新终端') : null,
      ]);
      break;
    case 'gone':
      showBanner('info', '这个终端已不存在：它已被关闭或删除，或者主机重启过。', [
        backButton(),
        el('a', { class: 'button primary', href: '/terminal/local?name=' + encodeURIComponent(titleNode.textContent) }, '打开新终端'),
      ]);
      break;
    case 'ssh-down':
      showBanner('error', `SSH 连接已于 ${detail.time} 断开。`, [
        backButton(),
        el('button', { class: 'button primary', onclick: reconnectRemote }, '重新建立连接'),
      ]);
      break;
    case 'failed':
      showBanner('error', detail.text, [
        backButton(),
        detail.canRetry ? el('button', { class: 'button primary', onclick: () => { hideBanner(); connection.retry(); } }, '重试') : null,
      ]);
      break;
    case 'closed':
      showBanner('info', '已断开，会话仍在后台运行。', [backButton(),
        el('button', { class: 'button primary', onclick: () => { hideBanner(); connection.retry(); } }, '重新连接')]);
      break;
    default:
      break;
  }
  if (state === 'open') term.focus();
}

// Copies the selection. The asynchronous clipboard exists only on secure origins (https or
// localhost); a NAS reached over plain http falls back to the older copy command.
function copySelection(term) {
  const text = term.getSelection();
  if (!text) return;
  if (navigator.clipboard && window.isSecureContext) {
    navigator.clipboard.writeText(text).catch(() => {});
    return;
  }
  const scratch = el('textarea', { class: 'visually-hidden' }, text);
  document.body.append(scratch);
  scratch.select();
  document.execCommand('copy');
  scratch.remove();
  term.focus();
}

function runCommand(term, command) {
  if (!connection || connection.state !== 'open') return;
  // paste() wraps the text in bracketed-paste marks when the shell asks for them, so a
  // multi-line command is not run line by line before its end.
  term.paste(command.code);
  if (command.autoExecute) connection.send('\r');
  term.focus();
}

async function main() {
  await ensureSignedIn({ onSignedIn: () => connection?.afterSignIn() });

  const settings = await loadSettings();
  const term = new Terminal({
    ...terminalOptions(settings),
    allowTransparency: true,
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: '"DejaVu Sans Mono", "Noto Sans Mono CJK SC", Menlo, Consolas, monospace',
  });
  const fit = new FitAddon();
  term.loadAddon(fit);
  term.open($('#terminal'));
  applyBackground($('#terminal-background'), settings);
  fit.fit();
  window.pelmoraTerminal = { term, get connection() { return connection; } };

  const refit = () => requestAnimationFrame(() => { try { fit.fit(); } catch { /* not laid out yet */ } });
  new ResizeObserver(refit).observe($('#terminal-area'));
  window.addEventListener('resize', refit);

  const appearance = createAppearanceEditor({
    initial: settings,
    onApply(next) {
      term.options.theme = terminalOptions(next).theme;
      term.options.fontSize = next.fontSize;
      applyBackground($('#terminal-background'), next);
      refit();
    },
  });
  const setCommands = (list) => { commands = list; shortcuts = shortcutTable(list); };
  const manager = createCommandManager({ onChange: setCommands });
  const palette = createCommandPalette({ getCommands: () => commands, run: (c) => runCommand(term, c), onManage: () => manager.open() });
  for (const dialog of document.querySelectorAll('dialog')) dialog.addEventListener('close', () => term.focus());
  loadCommands().then(setCommands).catch(() => setCommands([]));

  $('#open-palette').addEventListener('click', () => palette.open());
  $('#open-appearance').addEventListener('click', () => appearance.open());
  $('#detach').addEventListener('click', () => { connection?.close(); window.location.assign('/'); });
  $('#end-session').addEventListener('click', endSession);

  term.attachCustomKeyEventHandler((event) => {
    if (event.type !== 'keydown') return true;
    const shortcut = shortcutFromEvent(event);
    if (!shortcut) return true;
    const command = shortcuts.get(shortcut);
    if (command) {
      event.preventDefault();
      runCommand(term, command);
      return false;
    }
    if (shortcut === PALETTE_SHORTCUT) {
      event.preventDefault();
      palette.open();
      return false;
    }
    if (shortcut === COPY_SHORTCUT && term.hasSelection()) {
      event.preventDefault();
      copySelection(term);
      return false;
    }
    return true;
  });

  const target = await resolveTarget();
  if (!target) return;
  setTitle(targetTitle(target));
  if (target.kind === 'resume') {
    apiOk('/api/sessions').then((answer) => {
      const entry = answer.sessions?.find((s) => s.id === target.id);
      if (entry?.name) setTitle(entry.name);
    }).catch(() => {});
  }

  connection = new TerminalConnection(target, {
    getToken,
    getSize: () => ({ cols: term.cols, rows: term.rows }),
    validateToken: () => checkToken(getToken()),
    write: (bytes) => term.write(bytes),
    // The history replaces what the terminal shows; the terminal's modes (set by the
    // program in the pane) stay, since the program keeps running across the reconnect.
    showHistory: (text) => { term.clear(); term.write(`\x1b[H\x1b[2J${text}`); },
    onState: (state, detail) => onState(term, state, detail),
    onSessionId(id) {
      $('#end-session').disabled = false;
      if (terminalType === 'local' && params.get('session') !== id) {
        params.delete('name');
        params.set('session', id);
        history.replaceState(null, '', `${window.location.pathname}?${params}`);
      }
    },
  });
  if (connection.sessionId) $('#end-session').disabled = false;
  term.onData((data) => connection.send(data));
  term.onResize(({ cols, rows }) => connection.resize(cols, rows));
  // Back on this page, the window takes this browser's size again (another device may
  // have resized it meanwhile); the frame also makes a connection that died while the
  // computer slept fail now rather than at the next keystroke.
  const reassertSize = () => {
    if (document.visibilityState === 'visible') connection.resize(term.cols, term.rows);
  };
  document.addEventListener('visibilitychange', reassertSize);
  window.addEventListener('online', reassertSize);
  connection.connect();
  term.focus();
}

main().catch((error) => {
  showBanner('error', `页面加载失败: ${error.message}`, [backButton()]);
});
