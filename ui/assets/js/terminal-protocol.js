// @ts-check
// The terminal socket grammar as the browser speaks it: socket addresses, the frames the
// page sends, and the classification of the text frames the server sends. Pure functions
// without DOM access, so that node can test them too.

export const CLOSE_TERMINAL = 'close_terminal';
const RESIZE_PREFIX = 'resize:';
const FLOW_PREFIX = 'flow:';
// Flow control: the page holds the server's output stream while its emulator is behind.
export const FLOW_PAUSE = `${FLOW_PREFIX}pause`;
export const FLOW_RESUME = `${FLOW_PREFIX}resume`;
// The page confirms the output it has received, every ACK_STEP bytes: the server keeps
// little more than a window of unconfirmed output on its way.
export const ACK_STEP = 128 * 1024;
export function ackFrame(receivedBytes) {
  return `${FLOW_PREFIX}ack:${receivedBytes}`;
}

// Path segment of a new local terminal's socket. The server percent-decodes the segment
// twice, so the name is encoded twice: a "%" in the name then survives both decodings.
export function newTerminalPath(name) {
  return `/ws/terminal/${encodeURIComponent(encodeURIComponent(name))}`;
}

export function resumePath(sessionId) {
  return `/ws/terminal/resume/${encodeURIComponent(sessionId)}`;
}

export const REMOTE_TERMINAL_PATH = '/ws/remote-terminal';

// Full socket URL for a service path such as "/ws/x", below the service's top address
// `root` (an http(s) URL ending in "/", perhaps a reverse proxy's sub-path), with a
// single-use socket ticket as the `ticket` query parameter (a browser socket cannot carry
// an Authorization header, and the token itself stays out of addresses that proxies log).
export function socketUrl(root, path, ticket) {
  const url = new URL(path.replace(/^\/+/, ''), root);
  url.protocol = url.protocol === 'https:' ? 'wss:' : 'ws:';
  url.search = `ticket=${encodeURIComponent(ticket)}`;
  return url.href;
}

export function resizeFrame(cols, rows) {
  return `${RESIZE_PREFIX}${cols},${rows}`;
}

export function connectFrame(config) {
  return `connect:${JSON.stringify(config)}`;
}

// The frame that types `data` into the pane: binary (UTF-8), so that no input, however it
// begins, can be taken for one of the text commands ("resize:", "flow:", "close_terminal").
// Null for empty input.
const utf8 = new TextEncoder();
export function keystrokeFrame(data) {
  return data.length ? utf8.encode(data) : null;
}

// What a text frame from the server means. Everything outside the known notices is an
// error text after which the server closes the socket.
export function parseServerText(text) {
  if (text.startsWith('session_id:')) return { kind: 'session-id', id: text.slice('session_id:'.length) };
  if (text.startsWith('restore_history:')) return { kind: 'history', text: text.slice('restore_history:'.length) };
  if (text === 'session_exited') return { kind: 'exited' };
  // The pane's size as another page of the session set it.
  const paneSize = /^pane_size:(\d+),(\d+)$/.exec(text);
  if (paneSize) return { kind: 'pane-size', cols: Number(paneSize[1]), rows: Number(paneSize[2]) };
  if (text.startsWith('ssh_disconnected:')) return { kind: 'ssh-disconnected', time: text.slice('ssh_disconnected:'.length) };
  if (text.startsWith('host_key_unknown:')) {
    try {
      return { kind: 'host-key-unknown', key: JSON.parse(text.slice('host_key_unknown:'.length)) };
    } catch {
      return { kind: 'error', text };
    }
  }
  if (text.startsWith('error:')) return { kind: 'error', text: text.slice('error:'.length) };
  return { kind: 'error', text };
}

// Waiting time before reconnect attempt `attempt` (0 for the first): doubles from one
// second up to a ceiling, so a long outage costs one attempt every 15 seconds.
export function reconnectDelay(attempt) {
  return Math.min(1000 * 2 ** Math.max(0, attempt), 15000);
}
