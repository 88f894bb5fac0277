// @ts-check
// The local clipboard from the terminal page. The asynchronous clipboard exists only on
// secure origins (https or localhost); a NAS reached over plain http falls back to the
// older copy command, which works while the user's key press or click is being handled.

/** Copies `text`; gives whether the browser took it. @param {string} text */
export async function copyText(text) {
  if (navigator.clipboard && window.isSecureContext) {
    try {
      await navigator.clipboard.writeText(text);
      return true;
    } catch {
      // Refused (no permission, page not focused): try the copy command.
    }
  }
  const focused = document.activeElement;
  const scratch = document.createElement('textarea');
  scratch.className = 'visually-hidden';
  scratch.value = text;
  document.body.append(scratch);
  scratch.select();
  let copied = false;
  try {
    copied = document.execCommand('copy');
  } catch {
    copied = false;
  }
  scratch.remove();
  if (focused instanceof HTMLElement) focused.focus();
  return copied;
}

/** The clipboard's text, or null where the browser does not let the page read it. */
export async function readClipboard() {
  if (!navigator.clipboard?.readText || !window.isSecureContext) return null;
  try {
    return await navigator.clipboard.readText();
  } catch {
    return null;
  }
}
