// Names the page puts on window for the browser tests and the benchmark.
interface Window {
  pelmoraTerminal?: { term: import('@xterm/xterm').Terminal; connection: any; renderer: string; tabs: any[] };
}
