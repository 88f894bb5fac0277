// @ts-check
// Every text of the second factor and of the list of sign-ins, in one place (the login
// form's code field and the restore dialog's checkbox use them too).

export const SECURITY_TEXT = {
  openButton: '登录与安全',
  dialogTitle: '登录与安全',

  // Login form
  codeLabel: '两步验证码（或恢复码）',
  codeHint: '请输入验证器应用中的 6 位验证码，或一个恢复码。',

  // Second factor
  secondFactorHeading: '两步验证',
  secondFactorIntro: '开启后，登录时除密码外还需输入验证器应用（如 Google Authenticator、Microsoft Authenticator）中的 6 位验证码。',
  stateOn: (left) => `已开启，剩余 ${left} 个恢复码。`,
  stateOff: '未开启。',
  startSetup: '开启两步验证',
  scanHint: '用验证器应用扫描二维码；无法扫描时，手动输入下面的密钥。',
  qrAlt: '两步验证二维码',
  keyLabel: '密钥',
  confirmCodeLabel: '应用中显示的 6 位验证码',
  confirmSetup: '确认开启',
  cancelSetup: '取消',
  enabled: '两步验证已开启。其他设备上的登录均已退出。',
  recoveryCodesHeading: '恢复码',
  recoveryCodesHint: '请立即保存这些恢复码：手机丢失时，每个恢复码可代替验证码登录一次。它们只显示这一次。',
  copyRecoveryCodes: '复制恢复码',
  copied: '已复制',
  disableCodeLabel: '验证码或恢复码',
  disable: '关闭两步验证',
  disableConfirm: '关闭两步验证后，只凭密码即可登录。确定关闭？',
  disabled: '两步验证已关闭。',

  // Sign-ins
  signInsHeading: '已登录的设备',
  signInsIntro: '以下登录令牌当前有效。退出某个登录后，该设备需重新登录；已打开的终端会自动重新连接。',
  columns: { issued: '登录时间', address: '地址', browser: '浏览器', lastUsed: '最后使用' },
  current: '当前设备',
  olderSignIn: '较早的登录（升级前签发）',
  unknown: '—',
  endOne: '退出此登录',
  endOthers: '退出其他所有登录',
  endOthersConfirm: '退出除本设备外的所有登录？',
  endedOthers: (count) => `已退出其他 ${count} 个登录。`,
  noSignIns: '没有其他有效的登录。',

  // Recent logins from the audit log
  recentHeading: '最近登录',
  recentColumns: { time: '时间', address: '地址', result: '结果', detail: '浏览器 / 原因' },
  loginSucceeded: '成功',
  loginFailed: '失败',
  noRecent: '暂无登录记录。',

  // Restore dialog
  restoreClearLabel: '导入后关闭两步验证',
  restoreClearHint: '备份中不包含密码和两步验证；默认导入后保持不变。勾选后需输入当前验证码。',
  restoreCodeLabel: '当前验证码或恢复码',
};

// "Mozilla/5.0 (X11; Linux x86_64) ... Chrome/120.0 Safari/537.36" -> "Chrome 120 · Linux".
export function browserName(userAgent) {
  if (!userAgent) return SECURITY_TEXT.unknown;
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
