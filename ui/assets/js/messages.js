// @ts-check
// Failure texts for people: the server's answers keep the raw text of tar, libssh or curl
// ("SSH连接失败: Access denied for 'password'..."), which the page turns into a sentence
// with the next step. The original text stays available under "详细信息".

import { trustHostKey } from './api.js';
import { el, setStatus } from './dom.js';
import { t } from './i18n.js';

// [pattern of the raw text, sentence shown, sentence where the connection cannot be edited
// from here (its own dialog, or one not saved yet)]. The first match wins.
/** @type {[RegExp, string, string?][]} */
const EXPLANATIONS = [
  // Connection test (libssh) and remote terminals; a refused key before a refused password.
  [/denied for 'publickey'|permission denied \(publickey/i,
    '主机拒绝了这个密钥。请确认公钥已加入主机账号的 authorized_keys，或编辑这个连接换用其他密钥。',
    '主机拒绝了这个密钥。请确认公钥已加入主机账号的 authorized_keys，或换用其他密钥。'],
  [/access denied|authentication failed|permission denied|auth(entication)? (methods|denied)|invalid password/i,
    '用户名或密码错误。请检查密码，或编辑这个连接。',
    '用户名或密码错误。请检查用户名和密码。'],
  [/host key|known.?hosts|man-in-the-middle|REMOTE HOST IDENTIFICATION/i,
    '主机的 SSH 密钥与上次记录的不同，连接已被拒绝。如果主机重装过系统，请让管理员确认后再更新记录。'],
  [/could not resolve|couldn't resolve|failed to resolve|name or service not known|getaddrinfo|temporary failure in name resolution|no address associated/i,
    '找不到这台主机：主机名无法解析。请检查地址是否写对。'],
  [/connection refused|couldn't connect|could not connect|failed to connect|no route to host|network is unreachable|connection failed|connect to server/i,
    '无法连接到主机：主机不可达，或端口没有服务在监听。请检查地址和端口，以及主机是否开机。'],
  [/timed? ?out|timeout/i, '连接超时：主机没有应答。请检查网络和防火墙，稍后再试。'],
  // Backup import (tar and gzip).
  [/tar 解压失败|not in gzip format|does not look like a tar|unexpected end of file|invalid tar|tar: /i,
    '这不是本服务导出的备份文件，或文件已损坏。请选择用“导出备份”生成的 .tar.gz 文件。'],
  [/tar 打包失败/, '生成备份失败。请检查数据目录的磁盘空间后重试。'],
  // Image download (curl).
  [/SSL|certificate/i, '图片所在网站的证书无法验证。请换用一个可信的 https 地址。'],
  [/下载失败: HTTP [45]\d\d|returned error/i, '图片所在的网站拒绝了请求或找不到这张图片。请检查网址。'],
];

/**
 * {summary, details}: details is the raw text when the summary replaces it, else null.
 * `canEdit` false leaves out the advice to edit the connection (shown in its own dialog).
 * @param {unknown} text @param {{canEdit?: boolean}} [options]
 */
export function explainFailure(text, { canEdit = true } = {}) {
  const raw = String(text ?? '').trim();
  for (const [pattern, summary, withoutEdit] of EXPLANATIONS) {
    if (pattern.test(raw)) {
      return { summary: t(!canEdit && withoutEdit ? withoutEdit : summary), details: raw };
    }
  }
  return { summary: raw || t('操作失败'), details: null };
}

// Shows a failure in a status line (see dom.js setStatus): the sentence, and the raw
// text in a collapsed "详细信息" block.
/** @param {HTMLElement} node @param {unknown} text @param {{canEdit?: boolean}} [options] */
export function setFailureStatus(node, text, options) {
  const { summary, details } = explainFailure(text, options);
  const summaryNode = el('span', { class: 'failure-summary' }, summary);
  const detailsNode = detailsBlock(details);
  node.replaceChildren(...(detailsNode ? [summaryNode, detailsNode] : [summaryNode]));
  node.dataset.tone = 'error';
  node.hidden = false;
}

/** @param {string | null | undefined} details */
export function detailsBlock(details) {
  if (!details) return null;
  return el('details', { class: 'failure-details' }, el('summary', {}, t('详细信息')), el('pre', {}, details));
}

function hostKeyStatus(status) {
  return { known: t('已知'), unknown: t('未知'), changed: t('已改变') }[status] ?? status;
}

// "主机密钥 ssh-ed25519 SHA256:...（已知）" of a connection test's answer, or null.
function hostKeyLine(hostKey) {
  if (!hostKey?.fingerprint) return null;
  return el('span', { class: 'host-key' },
    t('主机密钥 {type} {fingerprint}（{status}）', { type: hostKey.type, fingerprint: hostKey.fingerprint, status: hostKeyStatus(hostKey.status) }));
}

// Shows a connection test's answer in a status line; failures in plain words. A changed
// host key names the recorded and the offered fingerprint, and where to forget the old one;
// an unknown one is shown to be checked and trusted, after which `retest` runs the test again
// (nothing of the login was sent before). `target` is the tested {host, port}.
// `canEdit` false: shown in the connection's own dialog (see explainFailure).
/** @param {HTMLElement} node @param {any} answer
 *  @param {{canEdit?: boolean, target?: {host: string, port: number|string}, retest?: () => Promise<void>}} [options] */
export function showTestResult(node, answer, { canEdit = true, target, retest } = {}) {
  if (answer?.host_key?.status === 'unknown' && target && retest) {
    // The key may be a jump host's, which the answer names.
    const { host = target.host, port = target.port, fingerprint } = answer.host_key;
    const key = { host, port, fingerprint };
    const trust = el('button', { type: 'button', class: 'button small primary' }, t('信任并重试'));
    trust.addEventListener('click', async () => {
      trust.disabled = true;
      try {
        await trustHostKey(key);
        await retest();
      } catch (error) {
        setFailureStatus(node, error.message, { canEdit });
      }
    });
    node.replaceChildren(
      el('span', { class: 'failure-summary' }, t('第一次连接这台主机：请核对它的主机密钥指纹，确认后才会发送密码或密钥。')),
      el('br'), el('span', { class: 'host-key' }, t('{server} 的主机密钥 {type} {fingerprint}', { server: `${host}:${port}`, type: answer.host_key.type, fingerprint })),
      el('br'), trust);
    node.dataset.tone = 'warning';
    node.hidden = false;
  } else if (answer?.success) {
    const output = answer.output ? t('，输出：{output}', { output: answer.output }) : '';
    setStatus(node, `${answer.message}${t('（登录耗时 {seconds} 秒）', { seconds: answer.response_time })}${output}`, 'ok');
    const line = hostKeyLine(answer.host_key);
    if (line) node.append(el('br'), line);
  } else if (answer?.host_key?.status === 'changed') {
    const recorded = (answer.host_key.recorded_fingerprints ?? []).join(', ') || t('未知');
    node.replaceChildren(
      el('span', { class: 'failure-summary' }, t('主机的 SSH 密钥与记录的不同，连接已被拒绝。')),
      el('br'), el('span', { class: 'host-key' }, t('已记录：{fingerprints}', { fingerprints: recorded })),
      el('br'), el('span', { class: 'host-key' }, t('服务器提供：{key}', { key: `${answer.host_key.type} ${answer.host_key.fingerprint}` })),
      el('br'), el('span', {}, t('如确认主机更换了密钥，请在“已知主机”中删除旧记录后重试。')));
    node.dataset.tone = 'error';
    node.hidden = false;
  } else {
    setFailureStatus(node, answer?.error || t('测试失败'), { canEdit });
  }
}
