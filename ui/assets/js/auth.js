// @ts-check
// The sign-in screen of both pages: first-use password setup when the service has no
// password yet, otherwise the login form. `ensureSignedIn` resolves once the browser holds
// a token that the server accepts; later refusals reopen the screen with the server's text.

import { api, appUrl, getToken, setToken, clearToken, signOut } from './api.js';
import { el, setStatus } from './dom.js';
import { t } from './i18n.js';

let screen = null;

function buildScreen() {
  const status = el('p', { class: 'status', role: 'alert', hidden: true });
  const password = el('input', { type: 'password', name: 'password', autocomplete: 'current-password', required: true, id: 'auth-password' });
  const confirm = el('input', { type: 'password', name: 'confirm', autocomplete: 'new-password', id: 'auth-confirm' });
  const confirmRow = el('label', { class: 'field' }, el('span', {}, t('确认密码')), confirm);
  // Shown once the server says the password was right and the second factor is on.
  const code = el('input', { type: 'text', name: 'code', autocomplete: 'one-time-code', inputmode: 'numeric', maxlength: 20, spellcheck: false, id: 'auth-code' });
  const codeRow = el('label', { class: 'field' }, el('span', {}, t('两步验证码（或恢复码）')), code);
  // Asked for only when the server says so: a first password chosen from another machine.
  const setupCode = el('input', { type: 'text', name: 'setup_code', autocomplete: 'off', maxlength: 40, spellcheck: false, id: 'auth-setup-code' });
  const setupCodeRow = el('label', { class: 'field' }, el('span', {}, t('首次设置码（见服务日志）')), setupCode);
  const hint = el('p', { class: 'hint' });
  const submit = el('button', { type: 'submit', class: 'button primary wide' });
  const title = el('h1', { id: 'auth-title' });
  const form = el('form', { class: 'auth-card', autocomplete: 'on' },
    el('div', { class: 'brand' }, el('span', { class: 'brand-mark' }, '>_'), el('span', {}, 'Pelmora')),
    title, hint,
    el('label', { class: 'field' }, el('span', {}, t('密码')), password),
    confirmRow, setupCodeRow, codeRow, status, submit);
  // A labelled region: a landmark of its own above whatever page lies beneath.
  const root = el('section', { class: 'auth-screen', 'aria-labelledby': 'auth-title', hidden: true }, form);
  document.body.append(root);
  return { root, form, title, hint, password, confirm, confirmRow, setupCode, setupCodeRow, code, codeRow, status, submit, onDone: null };
}

function showForm(mode, message, needsSetupCode = false) {
  screen ??= buildScreen();
  const s = screen;
  const isSetup = mode === 'setup';
  s.mode = mode;
  s.title.textContent = isSetup ? t('设置管理员密码') : t('登录');
  s.hint.textContent = !isSetup ? t('请输入管理员密码。')
    : needsSetupCode ? t('首次使用，请设置管理员密码（至少 6 个字符）。从本机以外设置时，还需输入服务启动时写入日志的首次设置码（journalctl -u pelmora）。')
      : t('首次使用，请设置管理员密码（至少 6 个字符）。');
  for (const node of s.form.querySelectorAll('label, button')) node.hidden = false;
  s.confirmRow.hidden = !isSetup;
  s.confirm.required = isSetup;
  s.setupCodeRow.hidden = !(isSetup && needsSetupCode);
  s.setupCode.required = !s.setupCodeRow.hidden;
  s.setupCode.value = '';
  s.codeRow.hidden = true;
  s.code.value = '';
  s.password.autocomplete = isSetup ? 'new-password' : 'current-password';
  s.submit.textContent = isSetup ? t('设置密码并进入') : t('登录');
  s.password.value = '';
  s.confirm.value = '';
  setStatus(s.status, message ?? '', 'error');
  for (const dialog of document.querySelectorAll('dialog')) dialog.close();
  document.body.classList.add('signed-out');
  s.root.hidden = false;
  s.password.focus();
}

function hideScreen() {
  if (!screen) return;
  screen.root.hidden = true;
  document.body.classList.remove('signed-out');
}

async function submitForm(event) {
  event.preventDefault();
  const s = screen;
  const password = s.password.value;
  if (s.mode === 'setup' && password !== s.confirm.value) {
    setStatus(s.status, t('两次输入的密码不一致'), 'error');
    return;
  }
  s.submit.disabled = true;
  setStatus(s.status, s.mode === 'setup' ? t('正在设置…') : t('正在登录…'), 'info');
  try {
    const path = s.mode === 'setup' ? '/api/auth/setup' : '/api/auth/login';
    const json = { password };
    if (!s.codeRow.hidden) json.code = s.code.value.trim();
    if (s.mode === 'setup' && !s.setupCodeRow.hidden) json.setup_code = s.setupCode.value.trim();
    const answer = await api(path, { method: 'POST', json });
    if (answer?.success && answer.token) {
      setToken(answer.token);
      hideScreen();
      const done = s.onDone;
      s.onDone = null;
      done?.();
    } else {
      setStatus(s.status, answer?.error || t('登录失败'), 'error');
      if (answer?.error === '密码已设置') showForm('login', answer.error);
      if (answer?.needs_code) {
        s.hint.textContent = t('请输入验证器应用中的 6 位验证码，或一个恢复码。');
        s.codeRow.hidden = false;
        s.code.value = '';
        s.code.focus();
      }
    }
  } catch (error) {
    setStatus(s.status, error.message, 'error');
  } finally {
    s.submit.disabled = false;
  }
}

// Opens the right form for the server's state (setup or login).
async function openSignIn(message) {
  let needsSetup = false;
  let needsSetupCode = false;
  try {
    const answer = await api('/api/auth/check');
    needsSetup = Boolean(answer?.success && answer.needs_setup);
    needsSetupCode = Boolean(answer?.success && answer.needs_setup_code);
    if (answer && answer.success === false) message ??= answer.error;
  } catch (error) {
    message ??= error.message;
  }
  showForm(needsSetup ? 'setup' : 'login', message, needsSetupCode);
}

// Whether the server accepts `token`: "valid", "invalid", or "unreachable" when the
// server could not be asked (a network failure must not sign the user out).
export async function checkToken(token) {
  try {
    const response = await fetch(appUrl('/api/auth/validate'), {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ token }),
    });
    const answer = response.ok ? await response.json() : null;
    if (!answer?.success) return 'unreachable';
    return answer.valid ? 'valid' : 'invalid';
  } catch {
    return 'unreachable';
  }
}

function showWaiting(message) {
  screen ??= buildScreen();
  screen.title.textContent = 'Pelmora';
  screen.hint.textContent = '';
  setStatus(screen.status, message, 'info');
  for (const node of screen.form.querySelectorAll('label, button')) node.hidden = true;
  screen.root.hidden = false;
}

// Resolves when signed in. `onSignedIn` runs after every later sign-in as well (after a
// refusal reopened the screen), so that the page can reload what it shows.
/** @param {{onSignedIn?: () => void}} [options] */
export function ensureSignedIn({ onSignedIn } = {}) {
  screen ??= buildScreen();
  screen.form.addEventListener('submit', submitForm);
  window.addEventListener('pelmora:signed-out', (event) => {
    screen.onDone = () => onSignedIn?.();
    openSignIn(/** @type {CustomEvent} */ (event).detail?.message || undefined);
  });
  return new Promise((resolve) => {
    const start = async (attempt) => {
      const token = getToken();
      const verdict = token ? await checkToken(token) : 'invalid';
      if (verdict === 'valid') {
        hideScreen();
        resolve();
      } else if (verdict === 'unreachable') {
        const delay = Math.min(2000 * 2 ** attempt, 10000);
        showWaiting(t('无法连接服务器，{seconds} 秒后重试…', { seconds: Math.round(delay / 1000) }));
        setTimeout(() => start(attempt + 1), delay);
      } else {
        clearToken();
        screen.onDone = resolve;
        openSignIn(token ? t('登录已失效，请重新登录') : undefined);
      }
    };
    start(0);
  });
}

// Signs this token out on the server (so a copy of it is of no use any more), forgets it
// and shows the login form. A server that cannot be reached does not keep the user in.
export async function logOut() {
  try {
    await api('/api/auth/logout', { method: 'POST', json: {} });
  } catch {
    /* signed out here either way */
  }
  signOut('');
}
