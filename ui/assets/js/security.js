// @ts-check
// The "登录与安全" dialog of the main page: the second factor (TOTP: QR code and key from
// the server, proven by one code; ten recovery codes shown once), the tokens in use with
// "sign out this one" and "sign out everywhere else", and the recent logins of the audit
// log.

import { apiOk, setToken } from './api.js';
import { el, createDialog, setStatus, confirmAction } from './dom.js';
import { t } from './i18n.js';

// What a table cell shows when the server does not know the value.
const UNKNOWN = '—';

// "Mozilla/5.0 (X11; Linux x86_64) ... Chrome/120.0 Safari/537.36" -> "Chrome 120 · Linux".
/** @param {string | null | undefined} userAgent */
export function browserName(userAgent) {
  if (!userAgent) return UNKNOWN;
  const browsers = [['Edg/', 'Edge'], ['Firefox/', 'Firefox'], ['Chrome/', 'Chrome'], ['Version/', 'Safari']];
  let name = '';
  for (const [marker, label] of browsers) {
    const at = userAgent.indexOf(marker);
    if (at >= 0) {
      name = `${label} ${userAgent.slice(at + marker.length).split(/[ .]/)[0]}`;
      break;
    }
  }
  const systems = [['Android', 'Android'], ['iPhone', 'iPhone'], ['iPad', 'iPad'], ['Windows', 'Windows'], ['Mac OS', 'macOS'], ['Linux', 'Linux']];
  const system = systems.find(([marker]) => userAgent.includes(marker))?.[1];
  if (!name) return userAgent.slice(0, 60);
  return system ? `${name} · ${system}` : name;
}

// The reasons the server records for failed logins, in the reader's language.
function failureReason(detail) {
  return { 密码错误: t('密码错误'), 两步验证码错误: t('两步验证码错误') }[detail] ?? detail ?? '';
}

// An address breaks only after the colons of an IPv6 address, never inside a number.
function addressText(address) {
  if (!address) return UNKNOWN;
  return el('span', { class: 'value' }, ...String(address).split(':').flatMap((part, i) => (i ? [':', el('wbr'), part] : [part])));
}

/** @param {number | null | undefined} seconds */
function formatSeconds(seconds) {
  if (!seconds) return UNKNOWN;
  const date = new Date(seconds * 1000);
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())} ${pad(date.getHours())}:${pad(date.getMinutes())}`;
}

// "2026-12-16T10:30:04Z" (the audit log's UTC time) in local time.
function formatUtcText(text) {
  const time = Date.parse(text);
  return Number.isFinite(time) ? formatSeconds(time / 1000) : UNKNOWN;
}

function passwordInput(id) {
  const input = el('input', { type: 'password', id, autocomplete: 'current-password' });
  return { input, field: el('label', { class: 'field' }, el('span', {}, t('当前密码')), input) };
}

function codeInput(id, label) {
  const input = el('input', { type: 'text', id, inputmode: 'numeric', autocomplete: 'one-time-code', maxlength: 20, spellcheck: false });
  return { input, field: el('label', { class: 'field' }, el('span', {}, label), input) };
}

function createSecondFactorSection() {
  const state = el('p', { class: 'hint', id: 'second-factor-state' });
  const status = el('p', { class: 'status', role: 'status', hidden: true });
  // A token alone changes no sign-in method: setting up, turning on and turning off ask
  // for the current password.
  const startPassword = passwordInput('second-factor-password');
  const startButton = el('button', { type: 'submit', class: 'button primary', id: 'second-factor-start' }, t('开启两步验证'));
  const startForm = el('form', { class: 'stack' }, startPassword.field, el('div', { class: 'button-row' }, startButton));
  let stepUpPassword = ''; // from the start of a setup until it is confirmed or cancelled

  // Setting up: QR code, key, first code.
  const qr = el('img', { class: 'qr-code', alt: t('两步验证二维码'), id: 'second-factor-qr' });
  const key = el('code', { class: 'secret-key', id: 'second-factor-key' });
  const confirmCode = codeInput('second-factor-confirm-code', t('应用中显示的 6 位验证码'));
  const confirmButton = el('button', { type: 'submit', class: 'button primary', id: 'second-factor-confirm' }, t('确认开启'));
  const cancelButton = el('button', { type: 'button', class: 'button' }, t('取消'));
  const setupForm = el('form', { class: 'stack second-factor-setup', hidden: true },
    el('p', { class: 'hint' }, t('用验证器应用扫描二维码；无法扫描时，手动输入下面的密钥。')), qr,
    el('p', {}, `${t('密钥')}: `, key),
    confirmCode.field,
    el('div', { class: 'button-row' }, cancelButton, confirmButton));

  // Recovery codes, shown once after turning it on.
  const codesList = el('ol', { class: 'recovery-codes', id: 'recovery-codes' });
  const copyButton = el('button', { type: 'button', class: 'button small' }, t('复制恢复码'));
  const codesBox = el('div', { class: 'stack', hidden: true },
    el('h4', {}, t('恢复码')), el('p', { class: 'hint' }, t('请立即保存这些恢复码：手机丢失时，每个恢复码可代替验证码登录一次。它们只显示这一次。')), codesList,
    el('div', { class: 'button-row' }, copyButton));

  // Turning it off.
  const disablePassword = passwordInput('second-factor-disable-password');
  const disableCode = codeInput('second-factor-disable-code', t('验证码或恢复码'));
  const disableButton = el('button', { type: 'submit', class: 'button danger', id: 'second-factor-disable' }, t('关闭两步验证'));
  const disableForm = el('form', { class: 'stack', hidden: true }, disablePassword.field, disableCode.field, el('div', { class: 'button-row' }, disableButton));

  const section = el('section', { class: 'group' },
    el('h3', {}, t('两步验证')), el('p', { class: 'hint' }, t('开启后，登录时除密码外还需输入验证器应用（如 Google Authenticator、Microsoft Authenticator）中的 6 位验证码。')),
    state, startForm, setupForm, codesBox, disableForm, status);

  async function refresh() {
    const answer = await apiOk('/api/auth/second-factor');
    state.textContent = answer.enabled ? t('已开启，剩余 {left} 个恢复码。', { left: answer.recovery_codes_left }) : t('未开启。');
    startForm.hidden = answer.enabled || !setupForm.hidden;
    disableForm.hidden = !answer.enabled;
  }

  startForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    setStatus(status, '');
    const password = startPassword.input.value;
    if (!password) {
      setStatus(status, t('请输入当前密码'), 'error');
      startPassword.input.focus();
      return;
    }
    startButton.disabled = true;
    try {
      const answer = await apiOk('/api/auth/second-factor/setup', { method: 'POST', json: { password } });
      stepUpPassword = password;
      startPassword.input.value = '';
      qr.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(answer.qr_svg)}`;
      key.textContent = answer.secret.replace(/(.{4})/g, '$1 ').trim();
      confirmCode.input.value = '';
      setupForm.hidden = false;
      startForm.hidden = true;
      codesBox.hidden = true;
      confirmCode.input.focus();
    } catch (error) {
      setStatus(status, error.message, 'error');
    } finally {
      startButton.disabled = false;
    }
  });

  cancelButton.addEventListener('click', () => {
    stepUpPassword = '';
    setupForm.hidden = true;
    startForm.hidden = false;
  });

  setupForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    confirmButton.disabled = true;
    try {
      const answer = await apiOk('/api/auth/second-factor/enable', { method: 'POST', json: { code: confirmCode.input.value.trim(), password: stepUpPassword } });
      stepUpPassword = '';
      setToken(answer.token);
      setupForm.hidden = true;
      codesList.replaceChildren(...answer.recovery_codes.map((code) => el('li', {}, el('code', {}, code))));
      codesBox.hidden = false;
      setStatus(status, t('两步验证已开启。其他设备上的登录均已退出。'), 'ok');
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
      copyButton.textContent = t('已复制');
      setTimeout(() => { copyButton.textContent = t('复制恢复码'); }, 1500);
    } catch (error) {
      setStatus(status, error.message, 'error');
    }
  });

  disableForm.addEventListener('submit', async (event) => {
    event.preventDefault();
    if (!disablePassword.input.value) {
      setStatus(status, t('请输入当前密码'), 'error');
      disablePassword.input.focus();
      return;
    }
    if (!await confirmAction(t('关闭两步验证后，只凭密码即可登录。确定关闭？'), { confirmLabel: t('关闭两步验证') })) return;
    disableButton.disabled = true;
    try {
      await apiOk('/api/auth/second-factor/disable', { method: 'POST', json: { code: disableCode.input.value.trim(), password: disablePassword.input.value } });
      disablePassword.input.value = '';
      disableCode.input.value = '';
      codesBox.hidden = true;
      setStatus(status, t('两步验证已关闭。'), 'ok');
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
      stepUpPassword = '';
      startPassword.input.value = '';
      disablePassword.input.value = '';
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
  const endOthersButton = el('button', { type: 'button', class: 'button small danger', id: 'end-other-sign-ins' }, t('退出其他所有登录'));
  const c = { issued: t('登录时间'), address: t('地址'), browser: t('浏览器'), lastUsed: t('最后使用') };
  const r = { time: t('时间'), address: t('地址'), result: t('结果'), detail: t('浏览器 / 原因') };

  const section = el('div', {},
    el('section', { class: 'group' },
      el('div', { class: 'card-head' }, el('h3', {}, t('已登录的设备')), endOthersButton),
      el('p', { class: 'hint' }, t('以下登录令牌当前有效。退出某个登录后，该设备需重新登录；已打开的终端会自动重新连接。')),
      el('div', { class: 'table-wrap' }, el('table', { class: 'data-table sign-ins-table' },
        el('thead', {}, el('tr', {}, el('th', {}, c.issued), el('th', {}, c.address), el('th', {}, c.browser), el('th', {}, c.lastUsed),
          el('th', {}, el('span', { class: 'visually-hidden' }, t('操作'))))),
        tokensBody)),
      status),
    el('section', { class: 'group' },
      el('h3', {}, t('最近登录')),
      el('div', { class: 'table-wrap' }, el('table', { class: 'data-table recent-logins-table' },
        el('thead', {}, el('tr', {}, el('th', {}, r.time), el('th', {}, r.address), el('th', {}, r.result), el('th', {}, r.detail))),
        recentBody))));

  function tokenRow(token) {
    const end = el('button', { type: 'button', class: 'button small', onclick: () => endOne(token) }, t('退出此登录'));
    const issued = token.older ? t('较早的登录（升级前签发）') : formatSeconds(token.issued_at);
    return el('tr', { dataset: { tokenId: token.id }, class: token.current ? 'current' : undefined },
      el('td', { 'data-label': c.issued }, el('span', { class: 'value' }, issued, token.current ? el('span', { class: 'badge' }, t('当前设备')) : null)),
      el('td', { 'data-label': c.address, class: 'address' }, addressText(token.address)),
      // Two sign-ins of one browser read alike: the start of the token's id tells them apart.
      el('td', { 'data-label': c.browser, class: 'browser', title: token.user_agent || '' },
        el('span', { class: 'value' }, browserName(token.user_agent), token.older ? null : el('span', { class: 'sign-in-id' }, ` #${String(token.id).slice(0, 6)}`))),
      el('td', { 'data-label': c.lastUsed }, formatSeconds(token.last_used)),
      el('td', { class: 'actions' }, end));
  }

  function loginRow(login) {
    return el('tr', {},
      el('td', { 'data-label': r.time }, formatUtcText(login.time)),
      el('td', { 'data-label': r.address, class: 'address' }, addressText(login.address)),
      el('td', { 'data-label': r.result }, login.success ? t('成功') : t('失败')),
      el('td', { 'data-label': r.detail, title: login.success ? login.detail || '' : '' },
        login.success ? browserName(login.detail) : failureReason(login.detail)));
  }

  const emptyRow = (text, columns) => el('tr', { class: 'empty' }, el('td', { colspan: columns }, text));

  async function refresh() {
    const answer = await apiOk('/api/auth/sign-ins');
    tokensBody.replaceChildren(...(answer.tokens.length ? answer.tokens.map(tokenRow) : [emptyRow(t('没有其他有效的登录。'), 5)]));
    recentBody.replaceChildren(...(answer.recent_logins.length ? answer.recent_logins.map(loginRow) : [emptyRow(t('暂无登录记录。'), 4)]));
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
    if (!await confirmAction(t('退出除本设备外的所有登录？'), { confirmLabel: t('退出其他所有登录') })) return;
    try {
      const answer = await apiOk('/api/auth/sign-ins/end-others', { method: 'POST', json: {} });
      setStatus(status, t('已退出其他 {count} 个登录。', { count: answer.ended }), 'ok');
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
  const dialog = createDialog({ title: t('登录与安全'), className: 'security-dialog', body: [secondFactor.section, signIns.section, status] });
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
