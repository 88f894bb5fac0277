// @ts-check
// One xterm.js terminal with everything the page gives it: the WebGL renderer where the
// browser has WebGL (the DOM renderer otherwise, or when the GPU context is lost), fitting,
// search, links, copying through OSC 52, Sixel and iTerm inline images, and Unicode 11
// widths for CJK and emoji.

import { Terminal } from '../vendor/xterm.js';
import { FitAddon } from '../vendor/addon-fit.js';
import { SearchAddon } from '../vendor/addon-search.js';
import { WebLinksAddon } from '../vendor/addon-web-links.js';
import { WebglAddon } from '../vendor/addon-webgl.js';
import { ClipboardAddon } from '../vendor/addon-clipboard.js';
import { ImageAddon } from '../vendor/addon-image.js';
import { Unicode11Addon } from '../vendor/addon-unicode11.js';
import { copyText } from './terminal-clipboard.js';

export const FONT_FAMILY = '"DejaVu Sans Mono", "Noto Sans Mono CJK SC", Menlo, Consolas, monospace';
// Rows at 1.0 cut the underscore of common monospace fonts at some sizes (it sits on the
// last pixel row of the glyph's box, which rounding drops); 1.2 keeps it at every size.
export const LINE_HEIGHT = 1.2;

// Images cost memory until they scroll out: a bounded store, and no single picture larger
// than a 4K screen.
const IMAGE_OPTIONS = {
  storageLimit: 32, // MB of decoded pixels kept for all images of a terminal
  pixelLimit: 3840 * 2160,
  sixelSizeLimit: 8_000_000,
  iipSizeLimit: 8_000_000,
  enableSizeReports: true,
};

// OSC 52 from programs in the terminal (vim, tmux, a remote shell) may write the local
// clipboard, whatever selection they name: tmux sends an empty one ("ESC ] 52 ; ; data").
// Reading the clipboard this way stays off: a query is swallowed without an answer.
const clipboardProvider = {
  readText: async () => '',
  async writeText(_selection, text) {
    if (text) await copyText(text);
  },
};

/**
 * @param {object} options  xterm.js options (theme, font size, ...)
 * @param {{renderer: 'auto'|'dom', onLink: (uri: string) => void}} choices
 */
export function createEmulator(options, { renderer, onLink }) {
  const term = new Terminal({
    allowTransparency: true,
    cursorBlink: true,
    scrollback: 10000,
    fontFamily: FONT_FAMILY,
    lineHeight: LINE_HEIGHT,
    allowProposedApi: true, // search decorations and Unicode 11 widths use it
    ...options,
  });
  const fit = new FitAddon();
  const search = new SearchAddon();
  term.loadAddon(fit);
  term.loadAddon(search);
  term.loadAddon(new WebLinksAddon((_event, uri) => onLink(uri)));
  term.loadAddon(new Unicode11Addon());
  term.unicode.activeVersion = '11';
  term.loadAddon(new ClipboardAddon(undefined, clipboardProvider));
  // Handlers registered later run first: queries end here, writes go on to the addon.
  term.parser.registerOscHandler(52, (data) => data.split(';')[1] === '?');

  const emulator = {
    term,
    fit,
    search,
    /** @type {'webgl'|'dom'} */
    renderer: 'dom',
    /** Shows the terminal in `host`; picks the renderer, which needs the element. */
    open(host) {
      term.open(host);
      syncScrollbarOncePerFrame(term);
      if (renderer !== 'dom') useWebgl(emulator, host);
      // Draws on a layer of the opened terminal.
      term.loadAddon(new ImageAddon(IMAGE_OPTIONS));
      // After the image addon, whose answer to DA1 would otherwise come first.
      answerOnlyWhatTmuxDoesNot(term, () => replaying);
      host.dataset.renderer = emulator.renderer;
    },
    /** Writes a resumed terminal's history: nothing in it is answered. */
    replay(text) {
      // The empty write's callback runs just before the history is parsed.
      term.write('', () => { replaying = true; });
      term.write(text, () => { replaying = false; });
    },
  };
  let replaying = false;
  return emulator;
}

// CSI t requests that report something (sizes, positions, titles).
const WINDOW_REPORTS = new Set([11, 13, 14, 15, 16, 18, 19, 20, 21]);
const firstParam = (params) => (typeof params[0] === 'number' ? params[0] : 0);

// The program in the pane asks tmux, its terminal, and tmux answers device attributes,
// status and cursor reports, its version and the text area's size itself. The page parses
// the same bytes from the pane's output: an answer of its own would reach the program as
// a second one (and stay at the prompt of a program that reads one, such as a tmux
// started inside). What tmux passes on unanswered (the colour queries, mode and setting
// reports, image and pixel sizes) the page answers, except while `replaying()`: a
// history shown again asks nothing. Handlers registered later run first; true ends the
// sequence there.
function answerOnlyWhatTmuxDoesNot(term, replaying) {
  const { parser } = term;
  parser.registerCsiHandler({ final: 'c' }, () => true); // DA1
  parser.registerCsiHandler({ prefix: '>', final: 'c' }, () => true); // DA2
  parser.registerCsiHandler({ prefix: '>', final: 'q' }, () => true); // XTVERSION
  parser.registerCsiHandler({ final: 'n' }, (params) => [5, 6].includes(firstParam(params)) || replaying()); // DSR, CPR
  parser.registerCsiHandler({ final: 't' }, (params) => firstParam(params) === 18
    || (replaying() && WINDOW_REPORTS.has(firstParam(params))));
  parser.registerCsiHandler({ prefix: '?', final: 'n' }, () => replaying()); // DECXCPR and the like
  parser.registerCsiHandler({ intermediates: '$', final: 'p' }, () => replaying()); // DECRQM
  parser.registerCsiHandler({ prefix: '?', intermediates: '$', final: 'p' }, () => replaying());
  parser.registerCsiHandler({ prefix: '?', final: 'S' }, () => replaying()); // XTSMGRAPHICS
  parser.registerDcsHandler({ intermediates: '$', final: 'q' }, () => replaying()); // DECRQSS
  for (const osc of [4, 10, 11, 12]) {
    parser.registerOscHandler(osc, (data) => replaying() && data.split(';').includes('?'));
  }
}

// xterm.js 6 brings its scroll bar up to date on every new line while the scroll-back
// grows (a timer set and cleared per line): the first 10000 lines of a terminal, or of a
// resumed history, parsed at 3.4 MB/s instead of 5.4. Once a frame is enough, as xterm.js
// does after a resize. This reaches into the viewport's internals; where they are not as
// expected (another xterm.js version) the terminal keeps the stock behaviour.
function syncScrollbarOncePerFrame(term) {
  const viewport = /** @type {any} */ (term)._core?._viewport;
  const syncNow = viewport?._sync;
  if (typeof syncNow !== 'function') return;
  /** @type {unknown[] | null} */
  let due = null; // the arguments of the latest call, until the frame runs it
  viewport._sync = (...args) => {
    const first = due === null;
    due = args;
    if (!first) return;
    requestAnimationFrame(() => {
      const latest = due ?? [];
      due = null;
      if (term.element?.isConnected) syncNow.apply(viewport, latest);
    });
  };
}

function useWebgl(emulator, host) {
  try {
    const webgl = new WebglAddon();
    // A lost GPU context (driver reset, too many contexts) falls back to the DOM renderer.
    webgl.onContextLoss(() => {
      webgl.dispose();
      emulator.renderer = 'dom';
      host.dataset.renderer = 'dom';
    });
    emulator.term.loadAddon(webgl);
    emulator.renderer = 'webgl';
  } catch {
    emulator.renderer = 'dom'; // no WebGL 2 in this browser
  }
}

// The whole buffer, scroll-back included, as text: wrapped rows joined into their line,
// trailing blanks dropped.
export function bufferText(term) {
  const buffer = term.buffer.normal;
  const lines = [];
  for (let i = 0; i < buffer.length; i += 1) {
    const line = buffer.getLine(i);
    if (!line) continue;
    const text = line.translateToString(!buffer.getLine(i + 1)?.isWrapped);
    if (line.isWrapped && lines.length) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length && !lines[lines.length - 1]) lines.pop();
  return `${lines.join('\n')}\n`;
}
