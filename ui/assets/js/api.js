// @ts-check
// Calls to the service's HTTP API with the bearer token kept in localStorage. A refusal of
// the token (401, or the in-handler refusals of the password change and backup import)
// forgets the token and raises the "pelmora:signed-out" event with the server's message,
// on which the sign-in screen opens.

import { t } from './i18n.js';

const TOKEN_KEY = 'pelmora.token';

// The service's own addresses ("/api/...", "/terminal/...", "/") as seen from this page.
// The page is told the way back to the service's top (`data-root` on <html>, such as "../"),
// so everything works below a reverse proxy's sub-path (https://nas/terminal/) as well.
// Other addresses (https:, data:, blob:) come back unchanged.
export function appUrl(path) {
  const root = new URL(document.documentElement.dataset.root || './', document.baseURI);
  return path.startsWith('/') && !path.startsWith('//') ? new URL(path.slice(1), root).href : path;
}
const TOKEN_REFUSALS = new Set(['缺少认证令牌', '认证令牌无效', '认证令牌无效或已过期', '认证令牌已过期', '认证失败']);

export function getToken() {
  return localStorage.getItem(TOKEN_KEY) ?? '';
}

export function setToken(token) {
  localStorage.setItem(TOKEN_KEY, token);
}

export function clearToken() {
  localStorage.removeItem(TOKEN_KEY);
}

export function signOut(message = '') {
  clearToken();
  window.dispatchEvent(new CustomEvent('pelmora:signed-out', { detail: { message } }));
}

// The failure of a call, with the server's text when it gave one.
export class ApiError extends Error {
  /** @param {string} message @param {number} [status] @param {any} [answer] the parsed body of the refusal */
  constructor(message, status = 0, answer = null) {
    super(message);
    this.name = 'ApiError';
    this.status = status;
    this.answer = answer;
  }
}

export class SignedOut extends ApiError {
  constructor(message) {
    super(message || t('登录已失效，请重新登录'), 401);
    this.name = 'SignedOut';
  }
}

function detailText(body, fallback) {
  const detail = body?.detail;
  if (typeof detail === 'string' && detail) return detail;
  if (Array.isArray(detail) && detail.length) {
    return detail.map((item) => item?.msg ?? JSON.stringify(item)).join('; ');
  }
  if (typeof body?.error === 'string' && body.error) return body.error;
  return fallback;
}

async function readJson(response) {
  const text = await response.text();
  if (!text) return null;
  try {
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function authHeaders() {
  const token = getToken();
  return token ? { Authorization: `Bearer ${token}` } : {};
}

// Sends a request and gives the parsed JSON answer. Error statuses throw ApiError with
// the server's detail; 401 signs out first. Answers of the success/error style come back
// as they are, except that a token refusal inside them signs out as well.
/** @param {string} path @param {{method?: string, json?: any, body?: BodyInit, headers?: Record<string, string>}} [options] */
export async function api(path, { method = 'GET', json, body, headers = {} } = {}) {
  const init = { method, headers: { ...authHeaders(), ...headers } };
  if (json !== undefined) {
    init.headers['Content-Type'] = 'application/json';
    init.body = JSON.stringify(json);
  } else if (body !== undefined) {
    init.body = body;
  }
  let response;
  try {
    response = await fetch(appUrl(path), init);
  } catch (error) {
    throw new ApiError(t('无法连接服务器: {error}', { error: error.message }));
  }
  const answer = await readJson(response);
  if (response.status === 401) {
    const message = detailText(answer, t('登录已失效，请重新登录'));
    signOut(message);
    throw new SignedOut(message);
  }
  if (!response.ok) {
    throw new ApiError(detailText(answer, t('请求失败 (HTTP {status})', { status: response.status })), response.status, answer);
  }
  if (answer && answer.success === false && TOKEN_REFUSALS.has(answer.error)) {
    signOut(answer.error);
    throw new SignedOut(answer.error);
  }
  return answer;
}

// For the success/error style: gives the answer when `success` is true, throws otherwise.
export async function apiOk(path, options) {
  const answer = await api(path, options);
  if (!answer || answer.success !== true) {
    throw new ApiError(answer?.error || t('操作失败'));
  }
  return answer;
}

// Records a server's host key after the user checked its fingerprint; the server keeps it
// only while the host still offers exactly that key.
export function trustHostKey({ host, port, fingerprint }) {
  return apiOk('/api/known-hosts', { method: 'POST', json: { host, port, fingerprint } });
}

// Upload with progress (fetch reports none for request bodies). `onProgress` gets the
// sent fraction. Resolves with the parsed JSON answer; errors as for api().
export function upload(path, formData, onProgress) {
  return new Promise((resolve, reject) => {
    const request = new XMLHttpRequest();
    request.open('POST', appUrl(path));
    for (const [name, value] of Object.entries(authHeaders())) request.setRequestHeader(name, value);
    request.upload.addEventListener('progress', (event) => {
      if (event.lengthComputable) onProgress?.(event.loaded / event.total);
    });
    request.addEventListener('error', () => reject(new ApiError(t('上传失败: 无法连接服务器'))));
    request.addEventListener('load', () => {
      let answer = null;
      try {
        answer = request.responseText ? JSON.parse(request.responseText) : null;
      } catch {
        answer = null;
      }
      if (request.status === 401) {
        const message = detailText(answer, t('登录已失效，请重新登录'));
        signOut(message);
        reject(new SignedOut(message));
      } else if (request.status < 200 || request.status >= 300) {
        reject(new ApiError(detailText(answer, t('上传失败 (HTTP {status})', { status: request.status })), request.status));
      } else if (answer && answer.success === false && TOKEN_REFUSALS.has(answer.error)) {
        signOut(answer.error);
        reject(new SignedOut(answer.error));
      } else {
        resolve(answer);
      }
    });
    request.send(formData);
  });
}

// Download with the token and progress: gives {blob, filename}. `onProgress` gets the
// received fraction, or null while the total size is unknown. With `json`, the request is
// a POST carrying it.
/** @param {string} path @param {(fraction: number | null, received: number) => void} [onProgress] @param {{json?: any}} [options] */
export async function download(path, onProgress, { json } = {}) {
  let response;
  try {
    response = await fetch(appUrl(path), json === undefined
      ? { headers: authHeaders() }
      : { method: 'POST', headers: { ...authHeaders(), 'Content-Type': 'application/json' }, body: JSON.stringify(json) });
  } catch (error) {
    throw new ApiError(t('无法连接服务器: {error}', { error: error.message }));
  }
  if (!response.ok) {
    const answer = await readJson(response);
    const message = detailText(answer, t('下载失败 (HTTP {status})', { status: response.status }));
    if (response.status === 401) {
      signOut(message);
      throw new SignedOut(message);
    }
    throw new ApiError(message, response.status);
  }
  const total = Number(response.headers.get('Content-Length')) || 0;
  const chunks = [];
  let received = 0;
  const reader = response.body.getReader();
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    chunks.push(value);
    received += value.length;
    onProgress?.(total ? received / total : null, received);
  }
  const type = response.headers.get('Content-Type') || 'application/octet-stream';
  return { blob: new Blob(chunks, { type }), filename: attachmentName(response.headers.get('Content-Disposition')) };
}

// File name of a Content-Disposition header (filename* preferred), or null.
export function attachmentName(header) {
  if (!header) return null;
  const extended = /filename\*\s*=\s*(?:UTF-8|utf-8)''([^;]+)/.exec(header);
  if (extended) {
    try {
      return decodeURIComponent(extended[1].trim());
    } catch {
      /* fall through to the plain form */
    }
  }
  const plain = /filename\s*=\s*(?:"([^"]*)"|([^;\s]+))/.exec(header);
  return plain ? (plain[1] ?? plain[2]) : null;
}

// Offers a blob to the user as a file download.
export function saveBlob(blob, filename) {
  const url = URL.createObjectURL(blob);
  const link = document.createElement('a');
  link.href = url;
  link.download = filename;
  document.body.append(link);
  link.click();
  link.remove();
  setTimeout(() => URL.revokeObjectURL(url), 60000);
}
