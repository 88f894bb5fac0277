// @ts-check
// Paces a terminal's output between the socket and the emulator. Output waits in a queue of
// its own and goes to the emulator in small slices, one after the other, so that:
//   - the page stays responsive in a flood: parsing runs for a few milliseconds, then
//     yields to the event loop (input, rendering, other scripts) before it goes on;
//   - between those pauses the emulator parses as fast as it can, so a long `cat` is not
//     slowed by waiting for timers;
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
// Largest piece handed to the emulator at once. The emulator parses a piece in one go:
// small pieces let the page yield often, even for output of many short lines.
export const EMULATOR_SLICE = 16 * 1024;
// Parsing time after which the page yields to the event loop before the next slice. In a
// flood, a key or a script waits for the running slice and a frame's rendering: 4 ms keeps
// that wait near 17 ms with either renderer (8 ms: 27). The rate of a long `cat` is bounded
// by the rendering, not by this budget: 4 and 8 ms gave the same.
export const WORK_BUDGET_MS = 4;
// Waiting output above which an interrupt (Ctrl+C, Ctrl+\, Ctrl+Z) holds the stream first,
// so that the server answers it with the current screen instead of the rest of the flood.
export const INTERRUPT_BACKLOG = 256 * 1024;
const SCREEN_WAIT_MS = 1000;

const INTERRUPT_KEYS = ['\x03', '\x1c', '\x1a'];
/** Whether typed text holds a key whose signal makes a terminal drop unshown output. @param {string} text */
export function interruptsOutput(text) {
  return INTERRUPT_KEYS.some((key) => text.includes(key));
}

// Runs `callback` in a later task of the event loop, after what waits already (input,
// rendering); setTimeout where the browser's task scheduler is missing (node).
/** @param {() => void} callback */
function nextTask(callback) {
  const scheduler = /** @type {any} */ (globalThis).scheduler;
  if (scheduler?.postTask) scheduler.postTask(callback);
  else setTimeout(callback, 0);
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
    this.screenDue = 0; // after a held interrupt: until when the screen is awaited
    /** @type {number | null} */
    this.taskStarted = null; // when the current task parsed its first slice
    this.yielding = false; // the next slice waits for a task of its own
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

  /** @param {boolean} held */
  hold(held) {
    this.held = held;
    this.setHeld(held);
  }

  maybeGoOn() {
    if (this.held && this.waiting < FLOW_LOW_WATERMARK) this.hold(false);
  }

  // Hands the emulator the next slice once it has parsed the last one: at once while the
  // current task has parsed for less than WORK_BUDGET_MS, else in a task of its own, so
  // that input, rendering and other scripts run in between.
  pump() {
    if (this.timer !== null || this.yielding || this.inEmulator > 0 || !this.queue.length) return;
    const wait = this.screenDue - performance.now();
    if (wait > 0) {
      this.timer = setTimeout(() => {
        this.timer = null;
        this.pump();
      }, wait);
      return;
    }
    const slice = this.takeSlice();
    this.inEmulator += slice.length;
    this.write(slice, () => {
      this.inEmulator -= slice.length;
      this.maybeGoOn();
      if (this.overBudget()) this.yieldThenPump();
      else this.pump();
    });
  }

  // Whether the task that runs now has parsed for WORK_BUDGET_MS. The emulator parses
  // several slices in one task: the first slice parsed in a task starts its clock, which
  // stops when the task's code has run (the microtask).
  overBudget() {
    const now = performance.now();
    if (this.taskStarted === null) {
      this.taskStarted = now;
      queueMicrotask(() => { this.taskStarted = null; });
    }
    return now - this.taskStarted >= WORK_BUDGET_MS;
  }

  yieldThenPump() {
    this.yielding = true;
    nextTask(() => {
      this.yielding = false;
      this.pump();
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
