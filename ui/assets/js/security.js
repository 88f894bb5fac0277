// @ts-check
// The "登录与安全" dialog of the main page: the second factor (TOTP: QR code and key from
// the server, proven by one code; ten recovery codes shown once), the tokens in use with
// "sign out this one" and "sign out everywhere else", and the recent logins of the audit
// log. Texts live in security-texts.js.

import { apiOk, setToken } from './api.js';
import { el, createDialog, setStatus, confirmAction } from './dom.js';
import { SECURITY_TEXT as T, browserName } from './security-texts.js';

/** @param {number | null | undefined} seconds */
function formatSeconds(seconds) {
  if (!seconds) return T.unknown;
  const date = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// "2026-12-16T10:30:04Z" (the audit log's UTC time) in local time.
function formatUtcText(text) {
  const time = Date.parse(text);
  return Number.isFinite(time) ? formatSeconds(time / 1000) : T.unknown;
}

function codeInput(id, label) {
  const input = el('input', { type: 'text', id, inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 20, spellcheck: false });
  return { input, field: el('label', { class: 'field' }, el('span', {}, label), input) };
}

function createSecondFactorSection() {
  const state = el('p', { class: 'hint', id: 'second-factor-state' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const startButton = el('button', { type: 'button', class: 'button primary', id: 'second-factor-start' }, T.startSetup);

  // Setting up: QR code, key, first code.
  const qr = el('img', { class: 'qr-code', alt: T.qrAlt, id: 'second-factor-qr' });
  const key = el('code', { class: 'secret-key', id: 'second-factor-key' });
  const confirmCode = codeInput('second-factor-confirm-code', T.confirmCodeLabel);
  const confirmButton = el('button', { type: 'submit', class: 'button primary', id: 'second-factor-confirm' }, T.confirmSetup);
  const cancelButton = el('button', { type: 'button', class: 'button' }, T.cancelSetup);
  const setupForm = el('form', { class: 'stack second-factor-setup', hidden: true },
    el('p', { class: 'hint' }, T.scanHint), qr,
    el('p', {}, `${T.keyLabel}: `, key),
    confirmCode.field,
    el('div', { class: 'button-row' }, cancelButton, confirmButton));

  // Recovery codes, shown once after turning it on.
  const codesList = el('ol', { class: 'recovery-codes', id: 'recovery-codes' });
  const copyButton = el('button', { type: 'button', class: 'button small' }, T.copyRecoveryCodes);
  const codesBox = el('div', { class: 'stack', hidden: true },
    el('h4', {}, T.recoveryCodesHeading), el('p', { class: 'hint' }, T.recoveryCodesHint), codesList,
    el('div', { class: 'button-row' }, copyButton));

  // Turning it off.
  const disableCode = codeInput('second-factor-disable-code', T.disableCodeLabel);
  const disableButton = el('button', { type: 'submit', class: 'button danger', id: 'second-factor-disable' }, T.disable);
  const disableForm = el('form', { class: 'stack', hidden: true }, disableCode.field, el('div', { class: 'button-row' }, disableButton));

  const section = el('section', { class: 'group' },
    el('h3', {}, T.secondFactorHeading), el('p', { class: 'hint' }, T.secondFactorIntro),
    state, el('div', { class: 'button-row' }, startButton), setupForm, codesBox, disableForm, status);

  async function refresh() {
    const answer = await apiOk('/api/auth/second-factor');
    state.textContent = answer.enabled ? T.stateOn(answer.recovery_codes_left) : T.stateOff;
    startButton.hidden = answer.enabled || !setupForm.hidden;
    disableForm.hidden = !answer.enabled;
  }

  startButton.addEventListener('click', async () => {
    setStatus(status, '');
    try {
      const answer = await apiOk('/api/auth/second-factor/setup', { method: 'POST', json: {} });
      qr.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(answer.qr_svg)}`;
      key.textContent = answer.secret.replace(/(.{4})/g, '$1 ').trim();
      confirmCode.input.value = '';
      setupForm.hidden = false;
      startButton.hidden = true;
      codesBox.hidden = true;
      confirmCode.input.focus();
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  cancelButton.addEventListener('click', () => {
    setupForm.hidden = true;
    startButton.hidden = false;
  });

  setupForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    confirmButton.disabled = true;
    try {
      const answer = await apiOk('/api/auth/second-factor/enable', { method: 'POST', json: { code: confirmCode.input.value.trim() } });
      setToken(answer.token);
      setupForm.hidden = true;
      codesList.replaceChildren(...answer.recovery_codes.map((code) => el('li', {}, el('code', {}, code))));
      codesBox.hidden = false;
      setStatus(status, T.enabled, 'ok');
      await refresh();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      confirmButton.disabled = false;
    }
  });

  copyButton.addEventListener('click', async () => {
    const codes = [...codesList.querySelectorAll('code')].map((node) => node.textContent).join('\n');
    try {
      await navigator.clipboard.writeText(codes);
      copyButton.textContent = T.copied;
      setTimeout(() => { copyButton.textContent = T.copyRecoveryCodes; }, 1500);
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  disableForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!await confirmAction(T.disableConfirm, { confirmLabel: T.disable })) return;
    disableButton.disabled = true;
    try {
      await apiOk('/api/auth/second-factor/disable', { method: 'POST', json: { code: disableCode.input.value.trim() } });
      disableCode.input.value = '';
      codesBox.hidden = true;
      setStatus(status, T.disabled, 'ok');
      await refresh();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      disableButton.disabled = false;
    }
  });

  return {
    section,
    async open() {
      setupForm.hidden = true;
      codesBox.hidden = true;
      setStatus(status, '');
      await refresh();
    },
  };
}

function createSignInsSection() {
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  const tokensBody = el('tbody', { id: 'sign-ins-body' });
  const recentBody = el('tbody', { id: 'recent-logins-body' });
  const endOthersButton = el('button', { type: 'button', class: 'button small danger', id: 'end-other-sign-ins' }, T.endOthers);
  const head = (...names) => el('thead', {}, el('tr', {}, names.map((name) => el('th', {}, name)), el('th', {}, el('span', { class: 'visually-hidden' }, '操作'))));
  const c = T.columns;
  const r = T.recentColumns;

  const section = el('div', {},
    el('section', { class: 'group' },
      el('div', { class: 'card-head' }, el('h3', {}, T.signInsHeading), endOthersButton),
      el('p', { class: 'hint' }, T.signInsIntro),
      el('div', { class: 'table-wrap' }, el('table', { class: 'sessions-table sign-ins-table' }, head(c.issued, c.address, c.browser, c.lastUsed), tokensBody)),
      status),
    el('section', { class: 'group' },
      el('h3', {}, T.recentHeading),
      el('div', { class: 'table-wrap' }, el('table', { class: 'sessions-table recent-logins-table' },
        el('thead', {}, el('tr', {}, el('th', {}, r.time), el('th', {}, r.address), el('th', {}, r.result), el('th', {}, r.detail))),
        recentBody))));

  function tokenRow(token) {
    const end = el('button', { type: 'button', class: 'button small', onclick: () => endOne(token) }, T.endOne);
    const issued = token.older ? T.olderSignIn : formatSeconds(token.issued_at);
    return el('tr', { dataset: { tokenId: token.id }, class: token.current ? 'current' : undefined },
      el('td', { 'data-label': c.issued }, issued, token.current ? el('span', { class: 'badge' }, T.current) : null),
      el('td', { 'data-label': c.address }, token.address || T.unknown),
      el('td', { 'data-label': c.browser, title: token.user_agent || '' }, browserName(token.user_agent)),
      el('td', { 'data-label': c.lastUsed }, formatSeconds(token.last_used)),
      el('td', { class: 'actions' }, end));
  }

  function loginRow(login) {
    return el('tr', {},
      el('td', { 'data-label': r.time }, formatUtcText(login.time)),
      el('td', { 'data-label': r.address }, login.address || T.unknown),
      el('td', { 'data-label': r.result }, login.success ? T.loginSucceeded : T.loginFailed),
      el('td', { 'data-label': r.detail, title: login.detail || '' }, login.success ? browserName(login.detail) : login.detail));
  }

  const emptyRow = (text, columns) => el('tr', { class: 'empty' }, el('td', { colspan: columns }, text));

  async function refresh() {
    const answer = await apiOk('/api/auth/sign-ins');
    tokensBody.replaceChildren(...(answer.tokens.length ? answer.tokens.map(tokenRow) : [emptyRow(T.noSignIns, 5)]));
    recentBody.replaceChildren(...(answer.recent_logins.length ? answer.recent_logins.map(loginRow) : [emptyRow(T.noRecent, 4)]));
  }

  async function endOne(token) {
    try {
      await apiOk(`/api/auth/sign-ins/${encodeURIComponent(token.id)}`, { method: 'DELETE' });
      if (token.current) {
        // This page's own token: the next call signs the page out.
        await apiOk('/api/auth/sign-ins');
        return;
      }
      await refresh();
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  }

  endOthersButton.addEventListener('click', async () => {
    if (!await confirmAction(T.endOthersConfirm, { confirmLabel: T.endOthers })) return;
    try {
      const answer = await apiOk('/api/auth/sign-ins/end-others', { method: 'POST', json: {} });
      setStatus(status, T.endedOthers(answer.ended), 'ok');
      await refresh();
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  return {
    section,
    async open() {
      setStatus(status, '');
      await refresh();
    },
  };
}

export function createSecurityDialog() {
  const secondFactor = createSecondFactorSection();
  const signIns = createSignInsSection();
  const status = el('p', { class: 'status', role: 'alert', hidden: true });
  const dialog = createDialog({ title: T.dialogTitle, className: 'security-dialog', body: [secondFactor.section, signIns.section, status] });
  return {
    async open() {
      setStatus(status, '');
      dialog.showModal();
      try {
        await Promise.all([secondFactor.open(), signIns.open()]);
      } catch (error) {
        setStatus(status, error.message, 'error');
      }
    },
  };
}
