// @ts-check
// Paces a terminal's output between the socket and the emulator. Output waits in a queue of
// its own and goes to the emulator in slices, so that:
//   - the emulator parses large slices between two renders (a flood renders as often as
//     a quiet terminal, but far more text is parsed per frame);
//   - the server is asked to hold the stream while much is waiting, and to go on well
//     before the queue runs dry, so the page never idles in a long `cat`;
//   - output still waiting when the current screen arrives (after an interrupt, a
//     resume or a skip) is dropped, as the screen replaces it: Ctrl+C during a flood does
//     not wait for megabytes that nobody would see.
// Pure: no DOM and no socket, so that node tests it.

// Bytes waiting (queued or in the emulator): above the high mark the server is asked to
// hold the stream, below the low mark to go on. The low mark is a few hundred
// milliseconds of parsing, enough to cover the round trip of "go on".
export const FLOW_HIGH_WATERMARK = 2 * 1024 * 1024;
export const FLOW_LOW_WATERMARK = 512 * 1024;
// Largest piece handed to the emulator at once. The emulator yields to rendering only
// between pieces: larger ones parse more per frame, smaller ones keep the page responsive.
export const EMULATOR_SLICE = 256 * 1024;
// Shortest time between two slices handed to the emulator.
export const WRITE_INTERVAL_MS = 40;
// Waiting output above which an interrupt (Ctrl+C, Ctrl+\, Ctrl+Z) holds the stream first,
// so that the server answers it with the current screen instead of the rest of the flood.
export const INTERRUPT_BACKLOG = 256 * 1024;
const SCREEN_WAIT_MS = 1000;

/** Whether typed text holds a key whose signal makes a terminal drop unshown output. */
const INTERRUPT_KEYS = ['\x03', '\x1c', '\x1a'];
export function interruptsOutput(text) {
  return INTERRUPT_KEYS.some((key) => text.includes(key));
}

export class OutputPacer {
  /**
   * @param {(bytes: Uint8Array, done: () => void) => void} write  to the emulator; `done`
   *   once it has processed the bytes
   * @param {(held: boolean) => void} setHeld  asks the server to hold or go on
   */
  constructor(write, setHeld) {
    this.write = write;
    this.setHeld = setHeld;
    /** @type {Uint8Array[]} */
    this.queue = [];
    this.queued = 0;
    this.inEmulator = 0;
    this.held = false;
    this.lastWrite = -Infinity;
    this.screenDue = 0; // after a held interrupt: until when the screen is awaited
    /** @type {ReturnType<typeof setTimeout> | null} */
    this.timer = null;
  }

  get waiting() {
    return this.queued + this.inEmulator;
  }

  /** @param {Uint8Array} bytes */
  push(bytes) {
    if (!bytes.length) return;
    this.queue.push(bytes);
    this.queued += bytes.length;
    if (!this.held && this.waiting > FLOW_HIGH_WATERMARK) this.hold(true);
    this.pump();
  }

  // The current screen is about to be written: what waits in the queue is older than it.
  dropQueued() {
    this.queue = [];
    this.queued = 0;
    this.screenDue = 0;
    if (this.timer !== null) clearTimeout(this.timer);
    this.timer = null;
    this.maybeGoOn();
  }

  // Before typing an interrupt: true when the stream was held for it (much is waiting).
  // The server answers a held interrupt with the current screen; until it arrives (for a
  // second at most) nothing more of the old output goes to the emulator.
  holdForInterrupt() {
    if (this.waiting <= INTERRUPT_BACKLOG) return false;
    if (!this.held) this.hold(true);
    this.screenDue = performance.now() + SCREEN_WAIT_MS;
    return true;
  }

  hold(held) {
    this.held = held;
    this.setHeld(held);
  }

  maybeGoOn() {
    if (this.held && this.waiting < FLOW_LOW_WATERMARK) this.hold(false);
  }

  // Hands the emulator the next slice once it has parsed the last one, and not sooner than
  // WRITE_INTERVAL_MS after it: output that arrives meanwhile is parsed in one go, so a
  // flood is drawn a few dozen times a second instead of once per arriving frame. Output
  // after a quiet moment goes at once.
  pump() {
    if (this.timer !== null || this.inEmulator > 0 || !this.queue.length) return;
    const now = performance.now();
    const wait = Math.max(this.lastWrite + WRITE_INTERVAL_MS, this.screenDue) - now;
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    this.lastWrite = now;
    const slice = this.takeSlice();
    this.inEmulator += slice.length;
    this.write(slice, () => {
      this.inEmulator -= slice.length;
      this.pump();
      this.maybeGoOn();
    });
  }

  // Up to EMULATOR_SLICE bytes from the front of the queue, in one array.
  takeSlice() {
    const first = this.queue[0];
    if (first.length >= EMULATOR_SLICE || this.queue.length === 1) {
      const slice = first.subarray(0, EMULATOR_SLICE);
      if (slice.length === first.length) this.queue.shift();
      else this.queue[0] = first.subarray(EMULATOR_SLICE);
      this.queued -= slice.length;
      return slice;
    }
    let size = 0;
    let count = 0;
    while (count < this.queue.length && size + this.queue[count].length <= EMULATOR_SLICE) {
      size += this.queue[count].length;
      count += 1;
    }
    const slice = new Uint8Array(size);
    let at = 0;
    for (const piece of this.queue.splice(0, count)) {
      slice.set(piece, at);
      at += piece.length;
    }
    this.queued -= size;
    return slice;
  }
}
