// @ts-check
// The terminal page (/terminal/local and /terminal/remote): terminals as tabs, each on its
// own terminal socket (terminal-connection.js). What the tabs open comes from the address
// and this browser tab's storage (terminal-targets.js); the address always names the
// active tab. Closing a tab detaches its terminal. The emulator and its addons are set up
// in terminal-emulator.js, search in terminal-search.js, touch screens in
// terminal-touch.js, this browser's preferences in terminal-prefs.js.

import { apiOk, appUrl, getToken, saveBlob, signOut, trustHostKey } from './api.js';
import { ensureSignedIn, checkToken } from './auth.js';
import { $, el, confirmAction, createDialog } from './dom.js';
import { terminalOptions } from './themes.js';
import { loadSettings, applyBackground, createAppearanceEditor, onSettingsChanged } from './appearance.js';
import { loadCommands, createCommandManager, createCommandPalette } from './commands.js';
import { shortcutFromEvent, shortcutTable } from './shortcuts.js';
import { TerminalConnection } from './terminal-connection.js';
import { explainFailure, detailsBlock, showTestResult } from './messages.js';
import { createEmulator, bufferText } from './terminal-emulator.js';
import { copyText, readClipboard } from './terminal-clipboard.js';
import { prefs, savePrefs, createSettingsDialog } from './terminal-prefs.js';
import { createSearchBar } from './terminal-search.js';
import { createExtraKeys, createSelectionActions, enableTouchScroll } from './terminal-touch.js';
import {
  forgetTabs, initialTabs, resolveTarget, saveTabs as storeTabs, tabAddress, targetTitle,
} from './terminal-targets.js';
import { createFileTransfers, remoteFiles } from './terminal-files.js';
import { t, translatePage } from './i18n.js';

translatePage();

const PALETTE_SHORTCUT = 'Ctrl+Shift+P';
const COPY_SHORTCUT = 'Ctrl+Shift+C';
const PASTE_SHORTCUTS = new Set(['Ctrl+V', 'Ctrl+Shift+V']);
const SEARCH_SHORTCUT = 'Ctrl+Shift+F';
const TAB_FOCUS_SHORTCUT = 'Ctrl+Shift+M';
const FONT_SIZE_LIMITS = { min: 8, max: 40 };

const stateNode = $('#connection-state');
const banner = $('#banner');
const titleNode = $('#terminal-title');
const tabStrip = $('#tab-strip');
const panes = $('#terminal-panes');
const selectionHint = $('#selection-hint');
const announcer = $('#announcer');

/**
 * @typedef {object} Tab
 * @property {'local'|'remote'} type
 * @property {Record<string, string>} params
 * @property {string} name
 * @property {boolean} named    the tab has its name (kept from before, or its target's), which is stored with the tabs
 * @property {string} state
 * @property {any} banner
 * @property {boolean} ended
 * @property {TerminalConnection|null} connection
 * @property {any} target
 * @property {any} term
 * @property {any} fit
 * @property {any} search
 * @property {(text: string) => void} replay  writes a history, which is not answered
 * @property {string} renderer
 * @property {HTMLElement} host
 * @property {HTMLElement} pane
 * @property {HTMLElement} button
 * @property {boolean} [touched]  the last press in the terminal was a finger's
 * @property {(name: string, options?: {keep?: boolean}) => void} setName
 */

/** The page's state: the open tabs and the one shown. */
const page = {
  settings: /** @type {any} */ (null),
  commands: /** @type {any[]} */ ([]),
  shortcuts: new Map(),
  /** @type {Tab[]} */
  tabs: [],
  /** @type {Tab|null} */
  active: null,
  palette: /** @type {any} */ (null),
  // While on, Tab and Shift+Tab move the focus through the page instead of reaching the
  // terminal (Ctrl+Shift+M toggles it).
  tabMovesFocus: false,
  // The window was left since the last size was sent: another device attached to the
  // same session may have resized its window meanwhile.
  sizeStale: false,
  // A navigation the user asked for (a link, "断开"): no question before leaving.
  leaving: false,
};

const search = createSearchBar({ active: () => page.active, tabs: () => page.tabs, refit });
const extraKeys = createExtraKeys({ active: () => page.active, refit, paste: (tab) => pasteFromClipboard(tab, { askWhenRefused: true }) });
const selectionActions = createSelectionActions({ active: () => page.active, copy: copySelection });

const backButton = () => el('a', { class: 'button', href: appUrl('/') }, t('返回会话列表'));
const fontSize = () => Math.min(FONT_SIZE_LIMITS.max, Math.max(FONT_SIZE_LIMITS.min, Number(page.settings.fontSize) + prefs.fontZoom));

function saveTabs() {
  const open = page.tabs.filter((tab) => !tab.ended);
  storeTabs(open, page.active);
  if (page.active) history.replaceState(null, '', tabAddress(page.active));
}

function announce(text) {
  announcer.textContent = '';
  // A fresh text node, so the same announcement twice is read twice.
  requestAnimationFrame(() => { announcer.textContent = text; });
}

// ---- Banners and state of the active tab ----------------------------------------------

function stateLabel(state) {
  return {
    idle: t('等待中'), connecting: t('连接中…'), open: t('已连接'), reconnecting: t('重新连接中…'), exited: t('会话已结束'),
    gone: t('会话不存在'), 'ssh-down': t('SSH 已断开'), failed: t('连接失败'), 'host-key': t('待确认主机'), closed: t('已断开'), 'signed-out': t('需要登录'),
  }[state] ?? state;
}

function renderActiveState() {
  const tab = page.active;
  if (!tab) return;
  stateNode.dataset.state = tab.state;
  stateNode.textContent = stateLabel(tab.state);
  titleNode.textContent = tab.name;
  document.title = `${tab.name} - Pelmora`;
  $('#end-session').disabled = !tab.connection?.sessionId || tab.ended;
  const notice = tab.banner;
  if (!notice) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  const { summary, details } = notice.tone === 'error' ? explainFailure(notice.message) : { summary: notice.message, details: null };
  const lost = notice.keysLost ? el('p', { class: 'keys-lost' }, t('连接断开时键入的内容没有发送，连接恢复后请重新输入。')) : null;
  banner.replaceChildren(
    el('div', { class: 'banner-text' }, summary ? el('p', {}, summary) : null, lost, detailsBlock(details)),
    el('div', { class: 'button-row' }, notice.actions ?? []),
    el('button', { type: 'button', class: 'icon-button banner-close', title: t('关闭提示'), 'aria-label': t('关闭提示'), onclick: () => setBanner(tab, null) }, '×'));
  banner.dataset.tone = notice.tone;
  banner.hidden = false;
}

function setBanner(tab, notice) {
  tab.banner = notice;
  if (tab === page.active) renderActiveState();
}

function editConnectionLink(tab) {
  const id = tab.params.config ?? tab.target?.config?.id;
  return id ? el('a', { class: 'button', href: appUrl(`/?edit=${encodeURIComponent(id)}`) }, t('编辑连接')) : null;
}

// A fresh SSH connection after the old one ended: the dead session goes, a new one starts.
async function reconnectRemote(tab) {
  const id = tab.connection.sessionId;
  try {
    if (id) await apiOk(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch {
    // A session that is already gone is no obstacle to a new connection.
  }
  tab.ended = false;
  setBanner(tab, null);
  saveTabs();
  tab.connection.retry();
}

function knownHostsLink() {
  return el('a', { class: 'button', href: appUrl('/?known-hosts') }, t('已知主机'));
}

async function trustAndConnect(tab, key) {
  try {
    await trustHostKey(key);
  } catch (error) {
    setBanner(tab, { tone: 'error', message: error.message, actions: [backButton()] });
    return;
  }
  setBanner(tab, null);
  tab.connection.retry();
}

function newLocalLink(tab) {
  return el('a', { class: 'button primary', href: appUrl(`/terminal/local?name=${encodeURIComponent(tab.name)}`) }, t('打开新终端'));
}

function onState(tab, state, detail) {
  tab.state = state;
  tab.button.dataset.state = state;
  const retry = (label) => el('button', { class: 'button primary', onclick: () => { setBanner(tab, null); tab.connection.retry(); } }, label);
  switch (state) {
    case 'open':
    case 'connecting':
      setBanner(tab, null);
      break;
    case 'signed-out':
      setBanner(tab, null);
      signOut(t('登录已失效，请重新登录'));
      break;
    case 'reconnecting':
      setBanner(tab, detail.delay
        ? {
          tone: 'warning',
          message: t('连接已断开，{seconds} 秒后第 {attempt} 次重新连接…', { seconds: Math.round(detail.delay / 1000), attempt: detail.attempt }),
          actions: [el('button', { class: 'button primary', onclick: () => tab.connection.reconnectNow() }, t('立即重连'))],
          keysLost: tab.banner?.keysLost,
        }
        : { tone: 'warning', message: t('正在重新连接…'), keysLost: tab.banner?.keysLost });
      break;
    case 'exited':
      tab.ended = true;
      setBanner(tab, {
        tone: 'info',
        message: t('会话已结束。'),
        actions: [backButton(), tab.type === 'remote'
          ? el('button', { class: 'button primary', onclick: () => reconnectRemote(tab) }, t('重新连接'))
          : newLocalLink(tab)],
      });
      break;
    case 'gone':
      tab.ended = true;
      setBanner(tab, { tone: 'info', message: t('这个终端已不存在：它已被关闭或删除，或者主机重启过。'), actions: [backButton(), newLocalLink(tab)] });
      break;
    case 'ssh-down':
      setBanner(tab, {
        tone: 'error',
        message: t('SSH 连接已于 {time} 断开。', { time: detail.time }),
        actions: [backButton(), editConnectionLink(tab), el('button', { class: 'button primary', onclick: () => reconnectRemote(tab) }, t('重新建立连接'))],
      });
      break;
    case 'host-key':
      setBanner(tab, {
        tone: 'warning',
        message: t('第一次连接 {name}：请核对它的主机密钥指纹 {type} {fingerprint}，确认后才会发送密码或密钥。',
          { name: detail.key.name, type: detail.key.type, fingerprint: detail.key.fingerprint }),
        actions: [backButton(), el('button', { class: 'button primary', onclick: () => trustAndConnect(tab, detail.key) }, t('信任并连接'))],
      });
      break;
    case 'failed':
      setBanner(tab, {
        tone: 'error',
        message: detail.text,
        actions: [backButton(), tab.type === 'remote' ? editConnectionLink(tab) : null,
          tab.type === 'remote' && detail.text.includes('主机密钥已改变') ? knownHostsLink() : null,
          detail.canRetry ? retry(t('重试')) : null],
      });
      break;
    case 'closed':
      setBanner(tab, { tone: 'info', message: t('已断开，会话仍在后台运行。'), actions: [backButton(), retry(t('重新连接'))] });
      break;
    default:
      break;
  }
  if (tab.ended) saveTabs();
  if (tab === page.active) {
    renderActiveState();
    if (state === 'open') tab.term.focus();
  }
}

// ---- Clipboard and saving ----------------------------------------------------------------

let hintTimer = 0; // while a passing message shows
function showSelectionHint(text, duration = 0) {
  clearTimeout(hintTimer);
  hintTimer = 0;
  selectionHint.textContent = text;
  selectionHint.hidden = !text;
  if (text && duration) {
    hintTimer = window.setTimeout(() => {
      hintTimer = 0;
      selectionHint.hidden = true;
    }, duration);
  }
}

async function copySelection(text) {
  const copied = await copyText(text);
  showSelectionHint(copied ? t('已复制选中的文字') : t('浏览器没有允许复制'), 2000);
}

// A selection made by touch is offered for copying in a bar of its own; one made with a
// mouse is copied at once (when chosen) or with the key.
function updateSelectionHint(tab) {
  if (tab !== page.active) return;
  selectionActions.update(tab);
  if (!tab.term.hasSelection()) {
    if (!hintTimer) showSelectionHint('');
    return;
  }
  if (prefs.copyOnSelect) {
    copySelection(tab.term.getSelection());
  } else if (!tab.touched) {
    showSelectionHint(t('按 Ctrl+Shift+C 复制选中的文字'));
  }
}

// Pastes the clipboard. Reading it needs a secure origin and the user's permission; where
// the browser refuses, the keys' paste still works (the hint says so), and a phone, which
// has no such keys, gets a field to paste into with its own menu (`askWhenRefused`).
async function pasteFromClipboard(tab, { askWhenRefused = false } = {}) {
  const text = await readClipboard();
  if (text === null) {
    if (askWhenRefused) pasteDialog.open(tab);
    else showSelectionHint(t('浏览器不允许在此读取剪贴板，请按 Ctrl+V 粘贴'), 4000);
    return;
  }
  if (text) tab.term.paste(text);
  tab.term.focus();
}

function createPasteDialog() {
  const field = el('textarea', { id: 'paste-text', rows: 4, autocomplete: 'off', spellcheck: 'false' });
  const form = el('form', { class: 'paste-form' },
    el('label', { for: 'paste-text' }, t('浏览器不允许读取剪贴板：请把文字粘贴到这里')), field,
    el('div', { class: 'button-row' }, el('button', { type: 'submit', class: 'button primary' }, t('粘贴到终端'))));
  const dialog = createDialog({ title: t('粘贴'), className: 'paste-dialog', body: [form] });
  /** @type {Tab|null} */
  let target = null;
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    dialog.close();
    if (field.value && target) target.term.paste(field.value);
    target?.term.focus();
  });
  return {
    /** @param {Tab} tab */
    open(tab) {
      target = tab;
      field.value = '';
      dialog.showModal();
      field.focus();
    },
  };
}
const pasteDialog = createPasteDialog();

// The active terminal's scroll-back and screen as a text file.
function saveOutput() {
  const tab = page.active;
  if (!tab) return;
  const stamp = new Date().toISOString().slice(0, 19).replace(/[-:]/g, '').replace('T', '-');
  const name = `${tab.name.replace(/[\\/:*?"<>|\s]+/g, '_') || 'terminal'}-${stamp}.txt`;
  saveBlob(new Blob([bufferText(tab.term)], { type: 'text/plain;charset=utf-8' }), name);
  tab.term.focus();
}

// ---- Keys ------------------------------------------------------------------------------

function runCommand(command) {
  const tab = page.active;
  if (!tab?.connection || tab.connection.state !== 'open') return;
  // paste() wraps the text in bracketed-paste marks when the shell asks for them, so a
  // multi-line command is not run line by line before its end.
  tab.term.paste(command.code);
  if (command.autoExecute) tab.connection.send('\r');
  tab.term.focus();
}

function setZoom(change) {
  prefs.fontZoom = change === 0 ? 0 : prefs.fontZoom + change;
  prefs.fontZoom = fontSize() - Number(page.settings.fontSize);
  savePrefs();
  for (const tab of page.tabs) tab.term.options.fontSize = fontSize();
  refit();
}

function toggleTabMovesFocus() {
  page.tabMovesFocus = !page.tabMovesFocus;
  $('#tab-focus-mode').hidden = !page.tabMovesFocus;
  announce(page.tabMovesFocus ? t('Tab 键现在移动焦点（Ctrl+Shift+M 切换回终端）') : t('Tab 键现在输入到终端'));
}

// Keys the page takes before xterm.js sees them. Returning false keeps a key from the
// terminal; without preventDefault the browser then does its own thing (Ctrl+V pastes,
// Tab moves the focus).
function pageKeyHandler(tab, event) {
  if (event.type !== 'keydown') return true;
  tab.connection?.claimSize();
  if (event.key === 'Tab' && page.tabMovesFocus && !event.ctrlKey && !event.altKey && !event.metaKey) return false;
  if (event.ctrlKey && !event.altKey && !event.metaKey && ['=', '+', '-', '_', '0'].includes(event.key)) {
    event.preventDefault();
    setZoom(event.key === '0' ? 0 : (event.key === '-' || event.key === '_') ? -1 : 1);
    return false;
  }
  const shortcut = shortcutFromEvent(event);
  if (!shortcut) return true;
  const command = page.shortcuts.get(shortcut);
  if (command) {
    event.preventDefault();
    runCommand(command);
    return false;
  }
  if (shortcut === PALETTE_SHORTCUT) {
    event.preventDefault();
    page.palette.open();
    return false;
  }
  if (shortcut === SEARCH_SHORTCUT) {
    event.preventDefault();
    search.open();
    return false;
  }
  if (shortcut === COPY_SHORTCUT && tab.term.hasSelection()) {
    event.preventDefault();
    copyText(tab.term.getSelection()).then(() => tab.term.focus());
    return false;
  }
  if (PASTE_SHORTCUTS.has(shortcut)) return false; // the browser's paste event reaches xterm
  return true;
}

// ---- Tabs ------------------------------------------------------------------------------

// Every pane keeps its size while another tab is shown (it is only made invisible), so
// each terminal fits the window and its program sees the right size.
function fitTab(tab) {
  try { tab.fit.fit(); } catch { /* not laid out yet */ }
}

function refit() {
  requestAnimationFrame(() => { for (const tab of page.tabs) fitTab(tab); });
}

// Sends every terminal's size again: another device attached to the same session may have
// resized its window while this one was not in use (tmux draws for the latest size).
function reassertSizes() {
  page.sizeStale = false;
  for (const tab of page.tabs) tab.connection?.resize(tab.term.cols, tab.term.rows);
}

function activate(tab) {
  page.active = tab;
  for (const other of page.tabs) {
    const selected = other === tab;
    other.pane.classList.toggle('inactive', !selected);
    other.pane.setAttribute('aria-hidden', String(!selected));
    other.button.setAttribute('aria-selected', String(selected));
    other.button.tabIndex = selected ? 0 : -1;
  }
  // For the browser tests and the benchmark.
  window.pelmoraTerminal = {
    term: tab.term, get connection() { return tab.connection; }, get renderer() { return tab.renderer; }, tabs: page.tabs,
  };
  tab.button.scrollIntoView({ block: 'nearest', inline: 'nearest' });
  saveTabs();
  renderActiveState();
  selectionActions.update(tab);
  search.close({ focus: false });
  refit();
  tab.term.focus();
}

function closeTab(tab) {
  tab.connection?.close(); // detaches: the session stays for later
  tab.term.dispose();
  tab.pane.remove();
  tab.button.remove();
  const index = page.tabs.indexOf(tab);
  page.tabs.splice(index, 1);
  if (!page.tabs.length) {
    forgetTabs();
    page.leaving = true;
    window.location.assign(appUrl('/'));
    return;
  }
  if (page.active === tab) activate(page.tabs[Math.min(index, page.tabs.length - 1)]);
  else saveTabs();
}

function openLink(uri) {
  // A link opens in a new tab without handing this page to it.
  const opened = window.open(uri, '_blank', 'noopener,noreferrer');
  if (opened) opened.opener = null;
}

// The tab's button in the strip. Only tabs belong in a tab list, so the close mark is part
// of the button (Delete closes the focused tab from the keyboard).
function createTabButton(tab) {
  const name = el('span', { class: 'tab-name' }, tab.name);
  const close = el('span', { class: 'tab-close', title: t('关闭标签页（会话在后台继续运行）'), 'aria-hidden': 'true' }, '×');
  const button = el('button', {
    type: 'button', class: 'tab', role: 'tab', 'aria-selected': 'false', tabIndex: -1,
    'aria-keyshortcuts': 'Delete', dataset: { type: tab.type, state: 'idle' },
  }, el('span', { class: 'tab-kind' }, tab.type === 'remote' ? 'SSH' : t('本地')), name, close);
  button.addEventListener('click', (event) => {
    if (event.target === close) closeTab(tab);
    else activate(tab);
  });
  button.addEventListener('keydown', (event) => {
    const index = page.tabs.indexOf(tab);
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (step) {
      event.preventDefault();
      const next = page.tabs[(index + step + page.tabs.length) % page.tabs.length];
      activate(next);
      next.button.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      tab.term.focus();
    } else if (event.key === 'Delete') {
      event.preventDefault();
      closeTab(tab);
      page.active?.button.focus();
    }
  });
  // A kept name is stored with the tabs, so a reload shows it again at once.
  tab.setName = (text, { keep = true } = {}) => {
    tab.name = text;
    name.textContent = text;
    tab.pane.setAttribute('aria-label', text);
    if (keep) {
      tab.named = true;
      saveTabs();
    }
    if (tab === page.active) renderActiveState();
  };
  return button;
}

/** @returns {Tab} */
function createTab(descriptor) {
  const type = descriptor.type === 'remote' ? 'remote' : 'local';
  const emulator = createEmulator({
    ...terminalOptions(page.settings),
    fontSize: fontSize(),
    screenReaderMode: prefs.screenReader,
  }, { renderer: prefs.renderer, onLink: openLink });
  /** @type {Tab} */
  const tab = /** @type {any} */ ({
    type,
    params: { ...descriptor.params },
    name: descriptor.name || descriptor.params.name || descriptor.params.session || t('终端'),
    named: Boolean(descriptor.name),
    state: 'idle',
    banner: null,
    ended: false,
    connection: null,
    target: null,
    term: emulator.term,
    fit: emulator.fit,
    search: emulator.search,
    replay: (text) => emulator.replay(text),
  });
  search.follow(tab);
  tab.host = el('div', { class: 'terminal-host' });
  tab.pane = el('div', { class: 'terminal-pane inactive', role: 'tabpanel', 'aria-label': tab.name }, tab.host);
  panes.append(tab.pane);
  tab.button = createTabButton(tab);
  tabStrip.append(tab.button);

  emulator.open(tab.host);
  Object.defineProperty(tab, 'renderer', { get: () => emulator.renderer });
  tab.term.attachCustomKeyEventHandler((event) => pageKeyHandler(tab, event));
  tab.term.onSelectionChange(() => updateSelectionHint(tab));
  // A press or the focus in the terminal: this device is in use and takes the size.
  tab.host.addEventListener('pointerdown', () => tab.connection?.claimSize(), { capture: true });
  tab.term.textarea?.addEventListener('focus', () => { if (document.hasFocus()) tab.connection?.claimSize(); });
  tab.host.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    // A long press is a touch screen's context menu: it selects (terminal-touch.js).
    if (!tab.touched) pasteFromClipboard(tab);
  });
  enableTouchScroll(tab, () => updateSelectionHint(tab));
  page.tabs.push(tab);
  return tab;
}

async function startTab(tab) {
  const resolved = await resolveTarget(tab.type, tab.params);
  if (resolved.error) {
    tab.ended = true;
    onState(tab, 'failed', { text: resolved.error, canRetry: false });
    return;
  }
  const { target } = resolved;
  tab.target = target;
  // A resumed tab keeps the name it had; one opened from an address takes its record's.
  if (!tab.named && target.kind === 'resume') {
    // The session id until the record's name is known.
    tab.setName(targetTitle(target), { keep: false });
    apiOk('/api/sessions').then((answer) => {
      const entry = answer.sessions?.find((s) => s.id === target.id);
      if (entry?.name) tab.setName(entry.name);
    }).catch(() => {});
  } else if (!tab.named) {
    tab.setName(targetTitle(target));
  }
  const term = tab.term;
  fitTab(tab); // the first frame of the socket is the size
  const connection = new TerminalConnection(target, {
    getSocketTicket: async () => (await apiOk('/api/auth/socket-ticket', { method: 'POST', json: {} })).ticket,
    getSize: () => ({ cols: term.cols, rows: term.rows }),
    validateToken: () => checkToken(getToken()),
    write: (bytes, rendered) => term.write(bytes, rendered),
    // The history replaces what the terminal shows, scroll-back included; the terminal's
    // modes (set by the program in the pane) stay, since the program keeps running. The
    // clearing travels in the write queue, so output still queued before it is cleared too.
    showHistory: (text) => tab.replay(`\x1b[H\x1b[2J\x1b[3J${text}`),
    onState: (state, detail) => onState(tab, state, detail),
    onSessionId(id) {
      if (tab.type === 'local' && tab.params.session !== id) {
        tab.params = { session: id };
        saveTabs();
      }
      if (tab === page.active) renderActiveState();
    },
  });
  tab.connection = connection;
  term.onData((data) => {
    if (page.sizeStale) reassertSizes();
    if (!connection.send(extraKeys.typed(data)) && !tab.banner?.keysLost) {
      // Keys typed while the connection is down reach no shell: say so, beside what the
      // banner says already, until the connection is back.
      setBanner(tab, { tone: 'warning', message: '', ...tab.banner, keysLost: true });
    }
  });
  term.onResize(({ cols, rows }) => connection.resize(cols, rows));
  connection.connect();
}

// ---- New tabs ------------------------------------------------------------------------------

function createNewTabDialog() {
  const name = el('input', { type: 'text', id: 'new-tab-name', maxlength: 100, autocomplete: 'off' });
  const remoteList = el('ul', { class: 'remote-choices' });
  const form = el('form', { class: 'inline-form' },
    el('label', { class: 'visually-hidden', for: 'new-tab-name' }, t('终端名称')), name,
    el('button', { type: 'submit', class: 'button primary' }, t('打开本地终端')));
  const dialog = createDialog({
    title: t('新标签页'),
    className: 'new-tab-dialog',
    body: [el('h3', {}, t('本地终端')), form, el('h3', {}, t('远程连接')), remoteList],
  });
  const open = (descriptor) => {
    dialog.close();
    const tab = createTab(descriptor);
    activate(tab);
    startTab(tab);
  };
  form.addEventListener('submit', (event) => {
    event.preventDefault();
    open({ type: 'local', params: { name: name.value.trim() || name.placeholder } });
  });
  return {
    async open() {
      name.value = '';
      name.placeholder = t('终端 {n}', { n: page.tabs.length + 1 });
      remoteList.replaceChildren(el('li', { class: 'muted' }, t('正在加载…')));
      dialog.showModal();
      name.focus();
      try {
        const configs = Object.values((await apiOk('/api/remote-configs')).configs ?? {});
        remoteList.replaceChildren(...configs.map((config) => el('li', {},
          el('button', {
            type: 'button', class: 'button wide', onclick: () => open({ type: 'remote', params: { config: config.id } }),
          }, `${config.name}（${config.username}@${config.host}:${config.port}）`))));
        if (!configs.length) remoteList.replaceChildren(el('li', { class: 'empty' }, t('还没有保存的远程连接。')));
      } catch (error) {
        remoteList.replaceChildren(el('li', { class: 'status', dataset: { tone: 'error' } }, error.message));
      }
    },
  };
}

// ---- Page ------------------------------------------------------------------------------

async function endSession() {
  const tab = page.active;
  const id = tab?.connection?.sessionId;
  if (!id) return;
  if (!await confirmAction(t('结束这个会话？其中运行的程序都会被终止。'), { confirmLabel: t('结束会话') })) return;
  try {
    await apiOk(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch (error) {
    setBanner(tab, { tone: 'error', message: t('结束会话失败: {error}', { error: error.message }) });
  }
}

// Ctrl+W or a stray click would end the page at once, with every terminal on it: ask first
// while a terminal is connected, unless the user chose to leave (a link, "断开").
function guardLeaving() {
  document.addEventListener('click', (event) => {
    const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
    if (link && !link.getAttribute('target')) page.leaving = true;
  });
  window.addEventListener('beforeunload', (event) => {
    if (page.leaving || !page.tabs.some((tab) => tab.state === 'open')) return;
    event.preventDefault();
    event.returnValue = '';
  });
  // A navigation that was cancelled leaves the page in place: ask again next time.
  window.addEventListener('pageshow', () => { page.leaving = false; });
}

// The size follows the device in use: back on this page (focus, a page restored from the
// cache, the tab shown again, the network back) each terminal sends its size, and after the
// window was left the first keystroke does so before it is typed.
function followDeviceInUse() {
  const whenVisible = () => { if (document.visibilityState === 'visible') reassertSizes(); };
  window.addEventListener('focus', reassertSizes);
  window.addEventListener('pageshow', reassertSizes);
  window.addEventListener('online', whenVisible);
  document.addEventListener('visibilitychange', whenVisible);
  window.addEventListener('blur', () => { page.sizeStale = true; });
}

// Browsers that leave the page its height under the on-screen keyboard (Safari) shrink
// only the visual viewport: the page follows it, so that the extra keys stay above the
// keyboard. Elsewhere the two heights agree and nothing changes.
function followVisualViewport() {
  const viewport = window.visualViewport;
  if (!viewport) return;
  const fit = () => { document.body.style.height = `${Math.round(viewport.height * viewport.scale)}px`; };
  viewport.addEventListener('resize', fit);
  fit();
}

// On a narrow screen the page's actions wait behind "⋯", so that the bar stays one line
// and the terminal keeps the height. The menu closes after a choice, on Escape and on a
// touch or click elsewhere.
function enableBarMenu() {
  const toggle = $('#bar-menu-toggle');
  const menu = $('#bar-actions');
  const isOpen = () => menu.classList.contains('open');
  const setOpen = (open) => {
    menu.classList.toggle('open', open);
    toggle.setAttribute('aria-expanded', String(open));
  };
  toggle.addEventListener('click', () => {
    setOpen(!isOpen());
    if (isOpen()) /** @type {HTMLElement|null} */ (menu.querySelector('button:not(:disabled)'))?.focus();
  });
  menu.addEventListener('click', (event) => {
    if (event.target instanceof Element && event.target.closest('button')) setOpen(false);
  });
  menu.addEventListener('keydown', (event) => {
    if (event.key !== 'Escape' || !isOpen()) return;
    event.preventDefault();
    setOpen(false);
    toggle.focus();
  });
  document.addEventListener('pointerdown', (event) => {
    if (isOpen() && event.target instanceof Node && !menu.contains(event.target) && !toggle.contains(event.target)) setOpen(false);
  });
}

async function main() {
  await ensureSignedIn({ onSignedIn: () => { for (const tab of page.tabs) tab.connection?.afterSignIn(); } });

  page.settings = await loadSettings();
  applyBackground($('#terminal-background'), page.settings);
  new ResizeObserver(refit).observe(panes);
  window.addEventListener('resize', refit);

  const applySettings = (next) => {
    page.settings = next;
    for (const tab of page.tabs) {
      tab.term.options.theme = terminalOptions(next).theme;
      tab.term.options.fontSize = fontSize();
    }
    applyBackground($('#terminal-background'), next);
    refit();
  };
  const appearance = createAppearanceEditor({ initial: page.settings, onApply: applySettings });
  const setCommands = (list) => { page.commands = list; page.shortcuts = shortcutTable(list); };
  // Another page of this browser saved new settings or imported a backup.
  onSettingsChanged(async () => {
    appearance.settings = await loadSettings();
    applySettings(appearance.settings);
    loadCommands().then(setCommands).catch(() => {});
  });
  const manager = createCommandManager({ onChange: setCommands });
  page.palette = createCommandPalette({ getCommands: () => page.commands, run: runCommand, onManage: () => manager.open() });
  const settingsDialog = createSettingsDialog({
    fontSize,
    setZoom,
    onScreenReader: () => { for (const tab of page.tabs) tab.term.options.screenReaderMode = prefs.screenReader; },
    onExtraKeys: () => extraKeys.show(),
    onLanguage: () => {
      // The terminals resume after the reload, as after any other.
      page.leaving = true;
      window.location.reload();
    },
  });
  const newTab = createNewTabDialog();
  for (const dialog of document.querySelectorAll('dialog')) dialog.addEventListener('close', () => page.active?.term.focus());
  loadCommands().then(setCommands).catch(() => setCommands([]));

  $('#open-palette').addEventListener('click', () => page.palette.open());
  $('#open-appearance').addEventListener('click', () => appearance.open());
  $('#open-settings').addEventListener('click', () => settingsDialog.open());
  // Files go to and come from the folder of the active local terminal's shell; an SSH
  // terminal of a saved connection opens that connection's files (SFTP).
  const files = createFileTransfers({
    session: () => (page.active?.type === 'local' ? page.active.params.session ?? null : null),
    announce,
  });
  files.acceptDrops(panes);
  /** @type {Map<string, ReturnType<typeof createFileTransfers>>} */
  const remotePanels = new Map();
  $('#open-files').addEventListener('click', () => {
    const tab = page.active;
    const configId = tab?.type === 'remote' ? tab.params.config ?? tab.target?.config?.id : null;
    if (!configId) {
      files.open();
      return;
    }
    let panel = remotePanels.get(configId);
    if (!panel) {
      const config = tab?.target?.config;
      const name = config?.name || configId;
      // An unknown host key is shown to be checked and trusted, as on the connections page.
      panel = createFileTransfers({
        base: () => remoteFiles(configId), title: t('文件 - {name}', { name }), announce,
        onLoginRefused: (node, answer, retry) => showTestResult(node, answer, { target: config, retest: async () => retry() }),
      });
      remotePanels.set(configId, panel);
    }
    panel.open();
  });
  $('#save-output').addEventListener('click', saveOutput);
  $('#paste-clipboard').addEventListener('click', () => { if (page.active) pasteFromClipboard(page.active, { askWhenRefused: true }); });
  $('#new-tab').addEventListener('click', () => newTab.open());
  $('#detach').addEventListener('click', () => {
    for (const tab of page.tabs) tab.connection?.close();
    forgetTabs();
    page.leaving = true;
    window.location.assign(appUrl('/'));
  });
  $('#end-session').addEventListener('click', endSession);
  // Wherever the focus is, so that the mode can be switched off again from outside.
  document.addEventListener('keydown', (event) => {
    if (shortcutFromEvent(event) !== TAB_FOCUS_SHORTCUT) return;
    event.preventDefault();
    event.stopPropagation();
    toggleTabMovesFocus();
  }, { capture: true });
  guardLeaving();
  followDeviceInUse();
  enableBarMenu();
  followVisualViewport();

  const { list, index } = initialTabs();
  const opened = list.map(createTab);
  activate(opened[index]);
  await Promise.all(opened.map(startTab));
}

main().catch((error) => {
  banner.replaceChildren(el('p', { class: 'banner-text' }, t('页面加载失败: {error}', { error: error.message })), backButton());
  banner.dataset.tone = 'error';
  banner.hidden = false;
});
