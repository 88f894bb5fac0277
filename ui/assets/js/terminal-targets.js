// @ts-check
// What the tabs of the terminal page open, and which tabs a (re)loaded page starts with.
//   /terminal/local?name=NAME      a new local terminal named NAME
//   /terminal/local?session=ID     resume the local session ID (tmux session name)
//   /terminal/remote?config=ID     connect with the saved connection ID
//   /terminal/remote?session=ID    reconnect the remote session ID from the session list
// The open tabs are kept in this browser tab's sessionStorage, so a reload resumes all.

import { apiOk, appUrl } from './api.js';
import { readJson } from './terminal-prefs.js';
import { t } from './i18n.js';

export const TABS_KEY = 'pelmora.tabs';

/** @typedef {{type: 'local'|'remote', params: Record<string, string>, name?: string}} TabDescriptor */

/** The page address that opens `tab`. */
export function tabAddress(tab) {
  return appUrl(`/terminal/${tab.type}?${new URLSearchParams(tab.params)}`);
}

export function sameTab(a, b) {
  return a.type === b.type && JSON.stringify(a.params) === JSON.stringify(b.params);
}

/** Keeps the open tabs (those not ended) and which one is active. */
export function saveTabs(open, active) {
  sessionStorage.setItem(TABS_KEY, JSON.stringify({
    tabs: open.map((tab) => ({ type: tab.type, params: tab.params, name: tab.named ? tab.name : undefined })),
    active: Math.max(0, open.indexOf(active)),
  }));
}

export function forgetTabs() {
  sessionStorage.removeItem(TABS_KEY);
}

/**
 * The tabs to open: those kept for this browser tab, and the one the address names (made
 * active; added when it is not among them).
 * @returns {{list: TabDescriptor[], index: number}}
 */
export function initialTabs() {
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

/** What a tab should open: {target} or {error} with the reason nothing can be opened. */
export async function resolveTarget(type, params) {
  const session = params.session;
  if (type === 'local') {
    if (session) return { target: { kind: 'resume', id: session } };
    return { target: { kind: 'new', name: params.name?.trim() || t('本地终端') } };
  }
  try {
    if (params.config) {
      const answer = await apiOk('/api/remote-configs');
      const config = answer.configs?.[params.config];
      return config ? { target: { kind: 'remote', config } } : { error: t('找不到已保存的连接 {id}', { id: params.config }) };
    }
    if (session) {
      const answer = await apiOk('/api/sessions');
      const entry = answer.sessions?.find((s) => s.id === session);
      if (entry?.remote_config) return { target: { kind: 'remote', config: entry.remote_config, sessionId: session } };
      return { error: t('找不到远程会话 {id}', { id: session }) };
    }
  } catch (error) {
    return { error: error.message };
  }
  return { error: t('请在会话列表中选择一个远程连接。') };
}

export function targetTitle(target) {
  if (target.kind === 'new') return target.name;
  if (target.kind === 'remote') return target.config.name || `${target.config.username}@${target.config.host}`;
  return target.id;
}
