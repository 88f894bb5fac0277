// The terminal page (/terminal/local and /terminal/remote): xterm.js terminals as tabs,
// each on its own terminal socket. What the first tab opens comes from the query string:
//   /terminal/local?name=NAME      a new local terminal named NAME
//   /terminal/local?session=ID     resume the local session ID (tmux session name)
//   /terminal/remote?config=ID     connect with the saved connection ID
//   /terminal/remote?session=ID    reconnect the remote session ID from the session list
// Once a new local terminal has its session id, its address becomes ?session=ID. The
// address always names the active tab, and the open tabs are kept in this browser tab's
// sessionStorage, so a reload resumes all of them. Closing a tab detaches its terminal.

import { Terminal } from '../vendor/xterm.js';
import { FitAddon } from '../vendor/addon-fit.js';
import { SearchAddon } from '../vendor/addon-search.js';
import { WebLinksAddon } from '../vendor/addon-web-links.js';
import { apiOk, getToken, signOut } from './api.js';
import { ensureSignedIn, checkToken } from './auth.js';
import { $, el, confirmAction, createDialog } from './dom.js';
import { terminalOptions } from './themes.js';
import { loadSettings, applyBackground, createAppearanceEditor } from './appearance.js';
import { loadCommands, createCommandManager, createCommandPalette } from './commands.js';
import { shortcutFromEvent, shortcutTable } from './shortcuts.js';
import { TerminalConnection } from './terminal-connection.js';
import { EXTRA_KEYS, applyModifiers, extraKeySequence } from './terminal-keys.js';
import { explainFailure, detailsBlock } from './messages.js';

const PALETTE_SHORTCUT = 'Ctrl+Shift+P';
const COPY_SHORTCUT = 'Ctrl+Shift+C';
const PASTE_SHORTCUTS = new Set(['Ctrl+V', 'Ctrl+Shift+V']);
const SEARCH_SHORTCUT = 'Ctrl+Shift+F';
const TABS_KEY = 'pelmora.tabs';
const PREFS_KEY = 'pelmora.terminal-prefs';
const FONT_SIZE_LIMITS = { min: 8, max: 40 };
const ESC_TAB_WINDOW_MS = 1500;
const SEARCH_DECORATIONS = {
  matchBackground: '#5c4b00', matchOverviewRuler: '#e5c07b',
  activeMatchBackground: '#a06800', activeMatchColorOverviewRuler: '#ffb000',
};

const stateLabel = $('#connection-state');
const banner = $('#banner');
const titleNode = $('#terminal-title');
const tabStrip = $('#tab-strip');
const panes = $('#terminal-panes');
const selectionHint = $('#selection-hint');

// Preferences of this browser (not of the server's appearance settings).
const prefs = {
  copyOnSelect: false, screenReader: false, extraKeys: 'auto', fontZoom: 0,
  ...readJson(localStorage, PREFS_KEY, {}),
};
function savePrefs() { localStorage.setItem(PREFS_KEY, JSON.stringify(prefs)); }

function readJson(storage, key, fallback) {
  try {
    return JSON.parse(storage.getItem(key) ?? 'null') ?? fallback;
  } catch {
    return fallback;
  }
}

let settings = null;
let commands = [];
let shortcuts = new Map();
const tabs = [];
let active = null;
let palette = null;
let lastEscape = 0;
const latched = { ctrl: false, alt: false };

const backButton = () => el('a', { class: 'button', href: '/' }, '返回会话列表');
const fontSize = () => Math.min(FONT_SIZE_LIMITS.max, Math.max(FONT_SIZE_LIMITS.min, Number(settings.fontSize) + prefs.fontZoom));

// ---- Tabs: what each one opens, kept across reloads ------------------------------------

function tabAddress(tab) {
  return `/terminal/${tab.type}?${new URLSearchParams(tab.params)}`;
}

function saveTabs() {
  const open = tabs.filter((tab) => !tab.ended);
  sessionStorage.setItem(TABS_KEY, JSON.stringify({
    tabs: open.map((tab) => ({ type: tab.type, params: tab.params, name: tab.name })),
    active: Math.max(0, open.indexOf(active)),
  }));
  if (active) history.replaceState(null, '', tabAddress(active));
}

function sameTab(a, b) {
  return a.type === b.type && JSON.stringify(a.params) === JSON.stringify(b.params);
}

// What a tab should open. Gives {target} or {error} with the reason nothing can be opened.
async function resolveTarget(type, params) {
  const session = params.session;
  if (type === 'local') {
    if (session) return { target: { kind: 'resume', id: session } };
    return { target: { kind: 'new', name: params.name?.trim() || '本地终端' } };
  }
  try {
    if (params.config) {
      const answer = await apiOk('/api/remote-configs');
      const config = answer.configs?.[params.config];
      return config ? { target: { kind: 'remote', config } } : { error: `找不到已保存的连接 ${params.config}` };
    }
    if (session) {
      const answer = await apiOk('/api/sessions');
      const entry = answer.sessions?.find((s) => s.id === session);
      if (entry?.remote_config) return { target: { kind: 'remote', config: entry.remote_config, sessionId: session } };
      return { error: `找不到远程会话 ${session}` };
    }
  } catch (error) {
    return { error: error.message };
  }
  return { error: '请在会话列表中选择一个远程连接。' };
}

function targetTitle(target) {
  if (target.kind === 'new') return target.name;
  if (target.kind === 'remote') return target.config.name || `${target.config.username}@${target.config.host}`;
  return target.id;
}

// ---- Banners and state of the active tab ----------------------------------------------

const STATE_LABELS = {
  idle: '等待中', connecting: '连接中…', open: '已连接', reconnecting: '重新连接中…', exited: '会话已结束',
  gone: '会话不存在', 'ssh-down': 'SSH 已断开', failed: '连接失败', closed: '已断开', 'signed-out': '需要登录',
};

function renderActiveState() {
  if (!active) return;
  stateLabel.dataset.state = active.state;
  stateLabel.textContent = STATE_LABELS[active.state] ?? active.state;
  titleNode.textContent = active.name;
  document.title = `${active.name} - Pelmora`;
  $('#end-session').disabled = !active.connection?.sessionId || active.ended;
  const notice = active.banner;
  if (!notice) {
    banner.hidden = true;
    banner.replaceChildren();
    return;
  }
  const { summary, details } = notice.tone === 'error' ? explainFailure(notice.message) : { summary: notice.message, details: null };
  const tab = active;
  banner.replaceChildren(
    el('div', { class: 'banner-text' }, el('p', {}, summary), detailsBlock(details)),
    el('div', { class: 'button-row' }, notice.actions ?? []),
    el('button', { type: 'button', class: 'icon-button banner-close', title: '关闭提示', 'aria-label': '关闭提示', onclick: () => setBanner(tab, null) }, '×'));
  banner.dataset.tone = notice.tone;
  banner.hidden = false;
}

function setBanner(tab, notice) {
  tab.banner = notice;
  if (tab === active) renderActiveState();
}

function editConnectionLink(tab) {
  const id = tab.params.config ?? tab.target?.config?.id;
  return id ? el('a', { class: 'button', href: `/?edit=${encodeURIComponent(id)}` }, '编辑连接') : null;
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

function newLocalLink(tab) {
  return el('a', { class: 'button primary', href: `/terminal/local?name=${encodeURIComponent(tab.name)}` }, '打开新终端');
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
      signOut('登录已失效，请重新登录');
      break;
    case 'reconnecting':
      setBanner(tab, detail.delay
        ? {
          tone: 'warning',
          message: `连接已断开，${Math.round(detail.delay / 1000)} 秒后第 ${detail.attempt} 次重新连接…`,
          actions: [el('button', { class: 'button primary', onclick: () => tab.connection.reconnectNow() }, '立即重连')],
        }
        : { tone: 'warning', message: '正在重新连接…' });
      break;
    case 'exited':
      tab.ended = true;
      setBanner(tab, {
        tone: 'info',
        message: '会话已结束。',
        actions: [backButton(), tab.type === 'remote'
          ? el('button', { class: 'button primary', onclick: () => reconnectRemote(tab) }, '重新连接')
          : newLocalLink(tab)],
      });
      break;
    case 'gone':
      tab.ended = true;
      setBanner(tab, { tone: 'info', message: '这个终端已不存在：它已被关闭或删除，或者主机重启过。', actions: [backButton(), newLocalLink(tab)] });
      break;
    case 'ssh-down':
      setBanner(tab, {
        tone: 'error',
        message: `SSH 连接已于 ${detail.time} 断开。`,
        actions: [backButton(), editConnectionLink(tab), el('button', { class: 'button primary', onclick: () => reconnectRemote(tab) }, '重新建立连接')],
      });
      break;
    case 'failed':
      setBanner(tab, {
        tone: 'error',
        message: detail.text,
        actions: [backButton(), tab.type === 'remote' ? editConnectionLink(tab) : null, detail.canRetry ? retry('重试') : null],
      });
      break;
    case 'closed':
      setBanner(tab, { tone: 'info', message: '已断开，会话仍在后台运行。', actions: [backButton(), retry('重新连接')] });
      break;
    default:
      break;
  }
  if (tab.ended) saveTabs();
  if (tab === active) {
    renderActiveState();
    if (state === 'open') tab.term.focus();
  }
}

// ---- Clipboard -------------------------------------------------------------------------

// Copies the selection. The asynchronous clipboard exists only on secure origins (https or
// localhost); a NAS reached over plain http falls back to the older copy command.
function copySelection(term, { refocus = true } = {}) {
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
  if (refocus) term.focus();
}

// Right-click paste. Reading the clipboard needs a secure origin; elsewhere the hint
// points to the keys, whose paste the browser allows everywhere.
async function pasteFromClipboard(tab) {
  if (navigator.clipboard?.readText && window.isSecureContext) {
    try {
      const text = await navigator.clipboard.readText();
      if (text) tab.term.paste(text);
      tab.term.focus();
      return;
    } catch {
      // Refused by the browser: fall through to the hint.
    }
  }
  showSelectionHint('浏览器不允许在此读取剪贴板，请按 Ctrl+V 粘贴', 4000);
}

let hintTimer = null;
function showSelectionHint(text, duration = 0) {
  clearTimeout(hintTimer);
  selectionHint.textContent = text;
  selectionHint.hidden = !text;
  if (text && duration) hintTimer = setTimeout(() => { selectionHint.hidden = true; }, duration);
}

function updateSelectionHint(tab) {
  if (tab !== active) return;
  if (!tab.term.hasSelection()) {
    showSelectionHint('');
    return;
  }
  if (prefs.copyOnSelect) {
    copySelection(tab.term, { refocus: false });
    showSelectionHint('已复制选中的文字', 2000);
  } else {
    showSelectionHint('按 Ctrl+Shift+C 复制选中的文字');
  }
}

// ---- Keys ------------------------------------------------------------------------------

function runCommand(command) {
  const tab = active;
  if (!tab?.connection || tab.connection.state !== 'open') return;
  // paste() wraps the text in bracketed-paste marks when the shell asks for them, so a
  // multi-line command is not run line by line before its end.
  tab.term.paste(command.code);
  if (command.autoExecute) tab.connection.send('\r');
  tab.term.focus();
}

function setZoom(change) {
  prefs.fontZoom = change === 0 ? 0 : prefs.fontZoom + change;
  prefs.fontZoom = fontSize() - Number(settings.fontSize);
  savePrefs();
  for (const tab of tabs) tab.term.options.fontSize = fontSize();
  refit();
}

// Keys the page takes before xterm.js sees them. Returning false keeps a key from the
// terminal; without preventDefault the browser then does its own thing (Ctrl+V pastes).
function pageKeyHandler(tab, event) {
  if (event.type !== 'keydown') return true;
  // Esc, then Tab within a moment: the focus leaves the terminal (to its tab), for
  // keyboard users, since Tab alone belongs to the shell.
  if (event.key === 'Escape' && !event.ctrlKey && !event.altKey && !event.metaKey) {
    lastEscape = Date.now();
    return true;
  }
  if (event.key === 'Tab' && !event.ctrlKey && !event.altKey && Date.now() - lastEscape < ESC_TAB_WINDOW_MS) {
    lastEscape = 0;
    event.preventDefault();
    tab.button.focus();
    return false;
  }
  if (event.ctrlKey && !event.altKey && !event.metaKey && ['=', '+', '-', '_', '0'].includes(event.key)) {
    event.preventDefault();
    setZoom(event.key === '0' ? 0 : (event.key === '-' || event.key === '_') ? -1 : 1);
    return false;
  }
  const shortcut = shortcutFromEvent(event);
  if (!shortcut) return true;
  const command = shortcuts.get(shortcut);
  if (command) {
    event.preventDefault();
    runCommand(command);
    return false;
  }
  if (shortcut === PALETTE_SHORTCUT) {
    event.preventDefault();
    palette.open();
    return false;
  }
  if (shortcut === SEARCH_SHORTCUT) {
    event.preventDefault();
    openSearch();
    return false;
  }
  if (shortcut === COPY_SHORTCUT && tab.term.hasSelection()) {
    event.preventDefault();
    copySelection(tab.term);
    return false;
  }
  if (PASTE_SHORTCUTS.has(shortcut)) return false; // the browser's paste event reaches xterm
  return true;
}

// A swipe scrolls the scroll-back; in a full-screen program (which has none) it sends
// arrow keys, as a mouse wheel does there.
function enableTouchScroll(tab) {
  let lastY = null;
  let rest = 0;
  const host = tab.host;
  host.addEventListener('touchstart', (event) => {
    lastY = event.touches.length === 1 ? event.touches[0].clientY : null;
    rest = 0;
  }, { passive: true });
  host.addEventListener('touchmove', (event) => {
    if (lastY === null || event.touches.length !== 1) return;
    const y = event.touches[0].clientY;
    const rowHeight = (tab.host.querySelector('.xterm-screen')?.clientHeight || 1) / tab.term.rows;
    rest += lastY - y;
    lastY = y;
    const lines = Math.trunc(rest / rowHeight);
    if (!lines) return;
    rest -= lines * rowHeight;
    event.preventDefault();
    if (tab.term.buffer.active.type === 'normal') {
      tab.term.scrollLines(lines);
    } else {
      const key = lines > 0 ? 'ArrowDown' : 'ArrowUp';
      const sequence = extraKeySequence(key, { applicationCursor: tab.term.modes.applicationCursorKeysMode });
      tab.connection?.send(sequence.repeat(Math.abs(lines)));
    }
  }, { passive: false });
  host.addEventListener('touchend', () => { lastY = null; }, { passive: true });
}

// ---- Tabs ------------------------------------------------------------------------------

// Every pane keeps its size while another tab is shown (it is only made invisible), so
// each terminal fits the window and its program sees the right size.
function fitTab(tab) {
  try { tab.fit.fit(); } catch { /* not laid out yet */ }
}

function refit() {
  requestAnimationFrame(() => { for (const tab of tabs) fitTab(tab); });
}

function activate(tab) {
  active = tab;
  for (const other of tabs) {
    const selected = other === tab;
    other.pane.classList.toggle('inactive', !selected);
    other.pane.setAttribute('aria-hidden', String(!selected));
    other.button.setAttribute('aria-selected', String(selected));
    other.button.tabIndex = selected ? 0 : -1;
  }
  window.pelmoraTerminal = { term: tab.term, get connection() { return tab.connection; }, tabs };
  saveTabs();
  renderActiveState();
  closeSearch({ focus: false });
  refit();
  tab.term.focus();
}

function closeTab(tab) {
  tab.connection?.close(); // detaches: the session stays for later
  tab.term.dispose();
  tab.pane.remove();
  tab.item.remove();
  const index = tabs.indexOf(tab);
  tabs.splice(index, 1);
  if (!tabs.length) {
    sessionStorage.removeItem(TABS_KEY);
    window.location.assign('/');
    return;
  }
  if (active === tab) activate(tabs[Math.min(index, tabs.length - 1)]);
  else saveTabs();
}

function createTab(descriptor) {
  const tab = {
    type: descriptor.type === 'remote' ? 'remote' : 'local',
    params: { ...descriptor.params },
    name: descriptor.name || descriptor.params.name || descriptor.params.session || '终端',
    named: Boolean(descriptor.name),
    state: 'idle',
    banner: null,
    ended: false,
    connection: null,
    target: null,
  };
  tab.term = new Terminal({
    ...terminalOptions(settings),
    fontSize: fontSize(),
    allowTransparency: true,
    cursorBlink: true,
    scrollback: 10000,
    screenReaderMode: prefs.screenReader,
    allowProposedApi: true, // the search addon's match highlights and count use decorations
    fontFamily: '"DejaVu Sans Mono", "Noto Sans Mono CJK SC", Menlo, Consolas, monospace',
  });
  tab.fit = new FitAddon();
  tab.search = new SearchAddon();
  tab.term.loadAddon(tab.fit);
  tab.term.loadAddon(tab.search);
  tab.term.loadAddon(new WebLinksAddon((event, uri) => {
    // A link opens in a new tab without handing this page to it.
    const opened = window.open(uri, '_blank', 'noopener,noreferrer');
    if (opened) opened.opener = null;
  }));
  tab.search.onDidChangeResults(({ resultIndex, resultCount }) => {
    if (tab !== active) return;
    $('#search-count').textContent = resultCount
      ? `${resultIndex >= 0 ? resultIndex + 1 : '?'} / ${resultCount}`
      : '无匹配';
  });

  tab.host = el('div', { class: 'terminal-host' });
  tab.pane = el('div', { class: 'terminal-pane inactive', role: 'tabpanel' }, tab.host);
  panes.append(tab.pane);
  tab.button = el('button', {
    type: 'button', class: 'tab', role: 'tab', 'aria-selected': 'false', tabIndex: -1,
    dataset: { type: tab.type, state: 'idle' }, onclick: () => activate(tab),
  }, el('span', { class: 'tab-kind' }, tab.type === 'remote' ? 'SSH' : '本地'), el('span', { class: 'tab-name' }, tab.name));
  tab.button.addEventListener('keydown', (event) => {
    const index = tabs.indexOf(tab);
    const step = { ArrowRight: 1, ArrowLeft: -1 }[event.key];
    if (step) {
      event.preventDefault();
      const next = tabs[(index + step + tabs.length) % tabs.length];
      activate(next);
      next.button.focus();
    } else if (event.key === 'Enter' || event.key === ' ') {
      event.preventDefault();
      tab.term.focus();
    }
  });
  const closeButton = el('button', {
    type: 'button', class: 'tab-close', title: '关闭标签页（会话在后台继续运行）', 'aria-label': `关闭标签页 ${tab.name}`,
    onclick: () => closeTab(tab),
  }, '×');
  tab.item = el('div', { class: 'tab-item' }, tab.button, closeButton);
  tabStrip.append(tab.item);
  tab.setName = (name) => {
    tab.name = name;
    tab.button.querySelector('.tab-name').textContent = name;
    closeButton.setAttribute('aria-label', `关闭标签页 ${name}`);
    if (tab === active) renderActiveState();
  };

  tab.term.open(tab.host);
  tab.term.attachCustomKeyEventHandler((event) => pageKeyHandler(tab, event));
  tab.term.onSelectionChange(() => updateSelectionHint(tab));
  tab.host.addEventListener('contextmenu', (event) => {
    event.preventDefault();
    pasteFromClipboard(tab);
  });
  enableTouchScroll(tab);
  tabs.push(tab);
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
  if (!tab.named) tab.setName(targetTitle(target));
  if (target.kind === 'resume' && !tab.named) {
    apiOk('/api/sessions').then((answer) => {
      const entry = answer.sessions?.find((s) => s.id === target.id);
      if (entry?.name) tab.setName(entry.name);
    }).catch(() => {});
  }
  const term = tab.term;
  fitTab(tab); // the first frame of the socket is the size
  const connection = new TerminalConnection(target, {
    getToken,
    getSize: () => ({ cols: term.cols, rows: term.rows }),
    validateToken: () => checkToken(getToken()),
    write: (bytes, rendered) => term.write(bytes, rendered),
    // The history replaces what the terminal shows, scroll-back included; the terminal's
    // modes (set by the program in the pane) stay, since the program keeps running. The
    // clearing travels in the write queue, so output still queued before it is cleared too.
    showHistory: (text) => term.write(`\x1b[H\x1b[2J\x1b[3J${text}`),
    onState: (state, detail) => onState(tab, state, detail),
    onSessionId(id) {
      if (tab.type === 'local' && tab.params.session !== id) {
        tab.params = { session: id };
        saveTabs();
      }
      if (tab === active) renderActiveState();
    },
  });
  tab.connection = connection;
  term.onData((data) => {
    const typed = applyModifiers(data, latched);
    if (latched.ctrl || latched.alt) releaseLatches();
    connection.send(typed);
  });
  term.onResize(({ cols, rows }) => connection.resize(cols, rows));
  connection.connect();
}

// ---- Search ----------------------------------------------------------------------------

const searchBar = $('#search-bar');
const searchInput = $('#search-input');

function openSearch() {
  searchBar.hidden = false;
  const selected = active?.term.getSelection();
  if (selected && !selected.includes('\n')) searchInput.value = selected;
  searchInput.select();
  searchInput.focus();
  refit();
}

function closeSearch({ focus = true } = {}) {
  if (searchBar.hidden) return;
  searchBar.hidden = true;
  $('#search-count').textContent = '';
  for (const tab of tabs) tab.search.clearDecorations();
  refit();
  if (focus) active?.term.focus();
}

function find(direction, incremental = false) {
  const text = searchInput.value;
  if (!active) return;
  if (!text) {
    active.search.clearDecorations();
    $('#search-count').textContent = '';
    return;
  }
  const options = { decorations: SEARCH_DECORATIONS, incremental };
  const found = direction < 0 ? active.search.findPrevious(text, options) : active.search.findNext(text, options);
  if (!found) $('#search-count').textContent = '无匹配';
}

function setUpSearch() {
  $('#open-search').addEventListener('click', openSearch);
  searchInput.addEventListener('input', () => find(1, true));
  searchBar.addEventListener('submit', (event) => { event.preventDefault(); find(1); });
  $('#search-previous').addEventListener('click', () => find(-1));
  $('#search-close').addEventListener('click', () => closeSearch());
  searchInput.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.shiftKey) {
      event.preventDefault();
      find(-1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      closeSearch();
    }
  });
}

// ---- Extra keys for touch screens ------------------------------------------------------

const extraKeys = $('#extra-keys');

function releaseLatches() {
  latched.ctrl = false;
  latched.alt = false;
  for (const key of extraKeys.querySelectorAll('[aria-pressed]')) key.setAttribute('aria-pressed', 'false');
}

function touchDevice() {
  return navigator.maxTouchPoints > 0 || window.matchMedia('(pointer: coarse)').matches;
}

function showExtraKeys() {
  extraKeys.hidden = prefs.extraKeys === 'off' || (prefs.extraKeys === 'auto' && !touchDevice());
  refit();
}

function setUpExtraKeys() {
  for (const [id, label, name] of EXTRA_KEYS) {
    const latch = id === 'Ctrl' || id === 'Alt';
    const key = el('button', {
      type: 'button', class: 'extra-key', 'aria-label': name, dataset: { key: id },
      'aria-pressed': latch ? 'false' : undefined,
    }, label);
    // The terminal keeps the focus (and the on-screen keyboard stays up).
    key.addEventListener('pointerdown', (event) => event.preventDefault());
    key.addEventListener('click', () => {
      if (!active?.connection) return;
      if (latch) {
        const flag = id === 'Ctrl' ? 'ctrl' : 'alt';
        latched[flag] = !latched[flag];
        key.setAttribute('aria-pressed', String(latched[flag]));
      } else {
        const sequence = extraKeySequence(id, { applicationCursor: active.term.modes.applicationCursorKeysMode });
        active.connection.send(id.length === 1 ? applyModifiers(sequence, latched) : sequence);
        releaseLatches();
      }
      active.term.focus();
    });
    extraKeys.append(key);
  }
  showExtraKeys();
}

// ---- Preferences of this browser ---------------------------------------------------------

function createSettingsDialog() {
  const checkbox = (id, checked, onchange) => el('input', { type: 'checkbox', id, checked, onchange });
  const copyOnSelect = checkbox('pref-copy-on-select', prefs.copyOnSelect, () => {
    prefs.copyOnSelect = copyOnSelect.checked;
    savePrefs();
  });
  const screenReader = checkbox('pref-screen-reader', prefs.screenReader, () => {
    prefs.screenReader = screenReader.checked;
    savePrefs();
    for (const tab of tabs) tab.term.options.screenReaderMode = prefs.screenReader;
  });
  const extraKeySelect = el('select', {
    id: 'pref-extra-keys',
    onchange: () => { prefs.extraKeys = extraKeySelect.value; savePrefs(); showExtraKeys(); },
  }, el('option', { value: 'auto' }, '触摸屏上显示'), el('option', { value: 'on' }, '总是显示'), el('option', { value: 'off' }, '不显示'));
  extraKeySelect.value = prefs.extraKeys;
  const zoom = el('output', { id: 'pref-zoom' });
  const showZoom = () => { zoom.textContent = `${fontSize()} px`; };
  const dialog = createDialog({
    title: '终端设置（本浏览器）',
    className: 'settings-dialog',
    body: [
      el('label', { class: 'checkbox' }, copyOnSelect, el('span', {}, '选中即复制')),
      el('label', { class: 'checkbox' }, screenReader, el('span', {}, '屏幕阅读器模式')),
      el('div', { class: 'field' }, el('label', { for: 'pref-extra-keys' }, '附加按键行（Esc、Ctrl、方向键…）'), extraKeySelect),
      el('div', { class: 'button-row' }, el('span', {}, '字号'),
        el('button', { type: 'button', class: 'button small', 'aria-label': '缩小字体', onclick: () => { setZoom(-1); showZoom(); } }, 'A−'),
        zoom,
        el('button', { type: 'button', class: 'button small', 'aria-label': '放大字体', onclick: () => { setZoom(1); showZoom(); } }, 'A+'),
        el('button', { type: 'button', class: 'button small', onclick: () => { setZoom(0); showZoom(); } }, '还原')),
      el('dl', { class: 'key-help' },
        el('dt', {}, el('kbd', {}, 'Ctrl+Shift+C')), el('dd', {}, '复制选中的文字'),
        el('dt', {}, el('kbd', {}, 'Ctrl+V'), ' / ', el('kbd', {}, 'Ctrl+Shift+V'), ' / 右键'), el('dd', {}, '粘贴'),
        el('dt', {}, el('kbd', {}, 'Ctrl+Shift+F')), el('dd', {}, '在输出中搜索'),
        el('dt', {}, el('kbd', {}, 'Ctrl+Shift+P')), el('dd', {}, '快捷命令'),
        el('dt', {}, el('kbd', {}, 'Ctrl+='), ' / ', el('kbd', {}, 'Ctrl+-'), ' / ', el('kbd', {}, 'Ctrl+0')), el('dd', {}, '放大、缩小、还原字号'),
        el('dt', {}, el('kbd', {}, 'Esc'), ' 然后 ', el('kbd', {}, 'Tab')), el('dd', {}, '焦点离开终端（到标签页）')),
    ],
  });
  return { open() { showZoom(); dialog.showModal(); } };
}

// ---- New tabs ------------------------------------------------------------------------------

function createNewTabDialog() {
  const name = el('input', { type: 'text', id: 'new-tab-name', maxlength: 100, autocomplete: 'off' });
  const remoteList = el('ul', { class: 'remote-choices' });
  const form = el('form', { class: 'inline-form' },
    el('label', { class: 'visually-hidden', for: 'new-tab-name' }, '终端名称'), name,
    el('button', { type: 'submit', class: 'button primary' }, '打开本地终端'));
  const dialog = createDialog({
    title: '新标签页',
    className: 'new-tab-dialog',
    body: [el('h3', {}, '本地终端'), form, el('h3', {}, '远程连接'), remoteList],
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
      name.placeholder = `终端 ${tabs.length + 1}`;
      remoteList.replaceChildren(el('li', { class: 'muted' }, '正在加载…'));
      dialog.showModal();
      name.focus();
      try {
        const configs = Object.values((await apiOk('/api/remote-configs')).configs ?? {});
        remoteList.replaceChildren(...configs.map((config) => el('li', {},
          el('button', {
            type: 'button', class: 'button wide', onclick: () => open({ type: 'remote', params: { config: config.id } }),
          }, `${config.name}（${config.username}@${config.host}:${config.port}）`))));
        if (!configs.length) remoteList.replaceChildren(el('li', { class: 'empty' }, '还没有保存的远程连接。'));
      } catch (error) {
        remoteList.replaceChildren(el('li', { class: 'status', dataset: { tone: 'error' } }, error.message));
      }
    },
  };
}

// ---- Page ------------------------------------------------------------------------------

async function endSession() {
  const tab = active;
  const id = tab?.connection?.sessionId;
  if (!id) return;
  if (!await confirmAction('结束这个会话？其中运行的程序都会被终止。', { confirmLabel: '结束会话' })) return;
  try {
    await apiOk(`/api/sessions/${encodeURIComponent(id)}`, { method: 'DELETE' });
  } catch (error) {
    setBanner(tab, { tone: 'error', message: `结束会话失败: ${error.message}` });
  }
}

// The tabs to open: those kept for this browser tab, and the one the address names
// (made active; added when it is not among them).
function initialTabs() {
  const type = document.body.dataset.terminalType === 'remote' ? 'remote' : 'local';
  const fromAddress = { type, params: Object.fromEntries(new URLSearchParams(window.location.search)) };
  const stored = readJson(sessionStorage, TABS_KEY, null);
  const list = Array.isArray(stored?.tabs) ? stored.tabs.filter((t) => t && typeof t.params === 'object') : [];
  let index = list.findIndex((t) => sameTab(t, fromAddress));
  if (index < 0) {
    list.push(fromAddress);
    index = list.length - 1;
  }
  return { list, index };
}

async function main() {
  await ensureSignedIn({ onSignedIn: () => { for (const tab of tabs) tab.connection?.afterSignIn(); } });

  settings = await loadSettings();
  applyBackground($('#terminal-background'), settings);
  new ResizeObserver(refit).observe(panes);
  window.addEventListener('resize', refit);

  const appearance = createAppearanceEditor({
    initial: settings,
    onApply(next) {
      settings = next;
      for (const tab of tabs) {
        tab.term.options.theme = terminalOptions(next).theme;
        tab.term.options.fontSize = fontSize();
      }
      applyBackground($('#terminal-background'), next);
      refit();
    },
  });
  const setCommands = (list) => { commands = list; shortcuts = shortcutTable(list); };
  const manager = createCommandManager({ onChange: setCommands });
  palette = createCommandPalette({ getCommands: () => commands, run: runCommand, onManage: () => manager.open() });
  const settingsDialog = createSettingsDialog();
  const newTab = createNewTabDialog();
  for (const dialog of document.querySelectorAll('dialog')) dialog.addEventListener('close', () => active?.term.focus());
  loadCommands().then(setCommands).catch(() => setCommands([]));

  $('#open-palette').addEventListener('click', () => palette.open());
  $('#open-appearance').addEventListener('click', () => appearance.open());
  $('#open-settings').addEventListener('click', () => settingsDialog.open());
  $('#new-tab').addEventListener('click', () => newTab.open());
  $('#detach').addEventListener('click', () => {
    for (const tab of tabs) tab.connection?.close();
    sessionStorage.removeItem(TABS_KEY);
    window.location.assign('/');
  });
  $('#end-session').addEventListener('click', endSession);
  setUpSearch();
  setUpExtraKeys();

  const { list, index } = initialTabs();
  const opened = list.map(createTab);
  activate(opened[index]);
  // Back on this page, each window takes this browser's size again (another device may
  // have resized it meanwhile); the frame also makes a connection that died while the
  // computer slept fail now rather than at the next keystroke.
  const reassertSize = () => {
    if (document.visibilityState !== 'visible') return;
    for (const tab of tabs) tab.connection?.resize(tab.term.cols, tab.term.rows);
  };
  document.addEventListener('visibilitychange', reassertSize);
  window.addEventListener('online', reassertSize);
  await Promise.all(opened.map(startTab));
}

main().catch((error) => {
  banner.replaceChildren(el('p', { class: 'banner-text' }, `页面加载失败: ${error.message}`), backButton());
  banner.dataset.tone = 'error';
  banner.hidden = false;
});
