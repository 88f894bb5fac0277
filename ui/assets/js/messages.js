// @ts-check
// Failure texts for people: the server's answers keep the raw text of tar, libssh or curl
// ("SSH连接失败: Access denied for 'password'..."), which the page turns into a sentence
// with the next step. The original text stays available under "详细信息".

import { el } from './dom.js';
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
