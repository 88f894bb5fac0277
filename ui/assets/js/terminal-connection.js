// @ts-check
// One terminal's socket over its whole life on the page: opens it, speaks the grammar of
// terminal-protocol.js, and reconnects with back-off when the socket drops without an
// explicit close. A new local terminal turns into a resumable one as soon as the server
// names its tmux session; a remote one reconnects with its configuration. Every
// (re)connect sends the current size first, so full-screen programs redraw to fit. Each
// socket opens with a single-use ticket asked for just before, so the token itself never
// travels in a socket address (which proxies write to their logs).

import {
  ACK_STEP, CLOSE_TERMINAL, FLOW_PAUSE, ackFrame, FLOW_RESUME, REMOTE_TERMINAL_PATH, connectFrame, keystrokeFrame,
  newTerminalPath, parseServerText, reconnectDelay, resizeFrame, resumePath, socketUrl,
} from './terminal-protocol.js';
import { SignedOut, appUrl } from './api.js';
import { t } from './i18n.js';
import { OutputPacer, interruptsOutput } from './terminal-output.js';

// States reported to `onState(state, detail)`:
//   connecting, open, reconnecting {attempt, delay}, exited, gone, ssh-down {time},
//   failed {text, canRetry}, closed, signed-out.
export class TerminalConnection {
  // target: {kind: 'new', name} | {kind: 'resume', id} | {kind: 'remote', config}
  // io: {getSocketTicket, getSize, validateToken, write(bytes, rendered), showHistory(text),
  //      onState, onSessionId}; `rendered` is called once the emulator has processed the
  //      bytes; `getSocketTicket` resolves to a ticket for one socket.
  constructor(target, io) {
    this.target = target;
    this.io = io;
    this.socket = null;
    this.sessionId = target.kind === 'resume' ? target.id : (target.sessionId ?? null);
    this.attempt = 0;
    this.timer = null;
    this.connecting = 0; // counts connects, so that a late ticket of an earlier one is dropped
    this.state = 'idle';
    this.finished = false; // no automatic reconnect from here on
    /** @type {OutputPacer | null} */
    this.pacer = null;
    /** @type {{cols: number, rows: number} | null} the pane's size, as last sent or told */
    this.paneSize = null;
    this.onOnline = () => { if (this.state === 'reconnecting') this.reconnectNow(); };
    window.addEventListener('online', this.onOnline);
  }

  setState(state, detail = {}) {
    this.state = state;
    this.io.onState(state, detail);
  }

  // Asks for a socket ticket, then opens the socket for the current target.
  connect() {
    clearTimeout(this.timer);
    this.finished = false;
    const connecting = ++this.connecting;
    this.setState(this.attempt ? 'reconnecting' : 'connecting', { attempt: this.attempt, delay: 0 });
    this.io.getSocketTicket().then((ticket) => {
      if (this.finished || connecting !== this.connecting || this.socket) return;
      this.openSocket(ticket);
    }, (error) => {
      if (this.finished || connecting !== this.connecting) return;
      if (error instanceof SignedOut) this.setState('signed-out');
      else if (this.target.kind === 'new') this.finish('failed', { text: error.message, canRetry: true });
      else this.scheduleReconnect();
    });
  }

  openSocket(ticket) {
    const path = this.target.kind === 'new' ? newTerminalPath(this.target.name)
      : this.target.kind === 'resume' ? resumePath(this.target.id)
        : REMOTE_TERMINAL_PATH;
    const socket = new WebSocket(socketUrl(appUrl('/'), path, ticket));
    socket.binaryType = 'arraybuffer';
    this.socket = socket;
    // Output of an earlier socket that has not reached the emulator yet: the new socket
    // starts with the screen as it is now.
    this.pacer?.dropQueued();
    const pacer = new OutputPacer((bytes, done) => this.io.write(bytes, done), (held) => {
      if (socket.readyState === WebSocket.OPEN) socket.send(held ? FLOW_PAUSE : FLOW_RESUME);
    });
    this.pacer = pacer;
    let heardFromServer = false;
    let received = 0; // output bytes on this socket, and how many of them were confirmed
    let confirmed = 0;

    socket.addEventListener('open', () => {
      if (this.socket !== socket) return;
      const reattaching = this.target.kind === 'resume' || Boolean(this.sessionId);
      if (this.target.kind === 'remote') socket.send(connectFrame(this.target.config));
      this.sendSize(socket, reattaching);
    });

    socket.addEventListener('message', (event) => {
      if (this.socket !== socket) return;
      if (!heardFromServer) {
        heardFromServer = true;
        this.attempt = 0;
        if (this.state !== 'open') this.setState('open');
      }
      if (typeof event.data !== 'string') {
        received += event.data.byteLength;
        if (received - confirmed >= ACK_STEP) {
          confirmed = received;
          socket.send(ackFrame(received));
        }
        pacer.push(new Uint8Array(event.data));
        return;
      }
      this.handleText(parseServerText(event.data));
    });

    socket.addEventListener('close', () => {
      if (this.socket !== socket) return;
      this.socket = null;
      if (this.finished) return;
      if (this.target.kind === 'new') {
        // Nothing to resume yet: another attempt would open a second terminal.
        this.finish('failed', { text: t('无法建立终端连接'), canRetry: true });
        return;
      }
      this.scheduleReconnect();
    });
  }

  handleText(message) {
    switch (message.kind) {
      case 'session-id':
        this.sessionId = message.id;
        if (this.target.kind === 'new') this.target = { kind: 'resume', id: message.id };
        this.io.onSessionId?.(message.id);
        break;
      case 'history':
        // The screen as it is now replaces whatever output still waits.
        this.pacer?.dropQueued();
        this.io.showHistory(message.text);
        break;
      case 'pane-size':
        this.paneSize = { cols: message.cols, rows: message.rows };
        break;
      case 'exited':
        this.finish('exited');
        break;
      case 'ssh-disconnected':
        this.finish('ssh-down', { time: message.time });
        break;
      case 'host-key-unknown':
        this.finish('host-key', { key: message.key });
        break;
      case 'error':
        // A resume of a session that has ended (deleted, or the machine restarted): no
        // retry can bring it back.
        if (this.target.kind === 'resume' && message.text.includes('不存在')) {
          this.finish('gone');
          break;
        }
        this.finish('failed', { text: message.text, canRetry: true });
        break;
      default:
        this.finish('failed', { text: message.text, canRetry: true });
    }
  }

  // Ends automatic reconnecting; the socket stays as the server leaves it.
  finish(state, detail) {
    this.finished = true;
    clearTimeout(this.timer);
    this.setState(state, detail);
  }

  // The size first; on a re-attach one row less and back again, because tmux ignores a
  // resize to the size it already has and a full-screen program would not redraw.
  sendSize(socket, nudge) {
    const { cols, rows } = this.io.getSize();
    socket.send(resizeFrame(cols, rows));
    this.paneSize = { cols, rows };
    if (nudge && rows > 2) {
      socket.send(resizeFrame(cols, rows - 1));
      socket.send(resizeFrame(cols, rows));
    }
  }

  scheduleReconnect() {
    const delay = reconnectDelay(this.attempt);
    this.attempt += 1;
    this.setState('reconnecting', { attempt: this.attempt, delay });
    clearTimeout(this.timer);
    this.timer = setTimeout(() => this.reconnectNow(), delay);
  }

  // Reconnects unless the token has lapsed, in which case the sign-in screen takes over
  // and `afterSignIn` continues.
  async reconnectNow() {
    clearTimeout(this.timer);
    if (this.finished || this.socket) return;
    const verdict = await this.io.validateToken();
    if (this.finished || this.socket) return;
    if (verdict === 'unreachable') {
      this.scheduleReconnect();
    } else if (verdict === 'invalid') {
      this.setState('signed-out');
    } else {
      this.connect();
    }
  }

  afterSignIn() {
    if (this.state === 'signed-out') this.connect();
  }

  // Retries after a failure: a new local terminal opens anew, the others reconnect.
  retry() {
    this.attempt = 0;
    if (this.socket) this.socket.close();
    this.socket = null;
    this.connect();
  }

  send(data) {
    if (!this.socket || this.socket.readyState !== WebSocket.OPEN) return false;
    const frame = keystrokeFrame(data);
    if (!frame) return true;
    // With much output still waiting, the stream is held first: the server then answers
    // the interrupt with the current screen, and the rest of the flood is never drawn.
    if (interruptsOutput(data)) this.pacer?.holdForInterrupt();
    this.socket.send(frame);
    return true;
  }

  resize(cols, rows) {
    if (this.socket?.readyState !== WebSocket.OPEN) return;
    this.socket.send(resizeFrame(cols, rows));
    this.paneSize = { cols, rows };
  }

  // The device in use owns the size: this page's goes to the pane when another page of the
  // session has set a different one.
  claimSize() {
    const { cols, rows } = this.io.getSize();
    if (this.paneSize && (this.paneSize.cols !== cols || this.paneSize.rows !== rows)) this.resize(cols, rows);
  }

  // The explicit close: the server detaches the terminal and keeps it for later.
  close() {
    this.finished = true;
    clearTimeout(this.timer);
    window.removeEventListener('online', this.onOnline);
    if (this.socket?.readyState === WebSocket.OPEN) this.socket.send(CLOSE_TERMINAL);
    this.socket?.close();
    this.socket = null;
    this.setState('closed');
  }
}
