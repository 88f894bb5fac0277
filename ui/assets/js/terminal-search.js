// @ts-check
// The search bar of the terminal page: finds text in the active terminal's scroll-back
// with match highlights and a count.

import { $ } from './dom.js';
import { t } from './i18n.js';

// Every match gets a yellow frame and the current one an orange, brighter one: the frames
// show on any theme, where a background alone is faint and the selection covers the current one.
const SEARCH_DECORATIONS = {
  matchBackground: '#6b5800', matchBorder: '#e5c07b', matchOverviewRuler: '#e5c07b',
  activeMatchBackground: '#b35c00', activeMatchBorder: '#ff8c00', activeMatchColorOverviewRuler: '#ff8c00',
};

/**
 * @param {{active: () => any, tabs: () => any[], refit: () => void}} page
 */
export function createSearchBar({ active, tabs, refit }) {
  const bar = $('#search-bar');
  const input = $('#search-input');
  const count = $('#search-count');

  function open() {
    bar.hidden = false;
    const selected = active()?.term.getSelection();
    if (selected && !selected.includes('\n')) input.value = selected;
    input.select();
    input.focus();
    refit();
  }

  function close({ focus = true } = {}) {
    if (bar.hidden) return;
    bar.hidden = true;
    count.textContent = '';
    for (const tab of tabs()) tab.search.clearDecorations();
    refit();
    if (focus) active()?.term.focus();
  }

  function find(direction, incremental = false) {
    const tab = active();
    if (!tab) return;
    const text = input.value;
    if (!text) {
      tab.search.clearDecorations();
      count.textContent = '';
      return;
    }
    const options = { decorations: SEARCH_DECORATIONS, incremental };
    const found = direction < 0 ? tab.search.findPrevious(text, options) : tab.search.findNext(text, options);
    if (!found) count.textContent = t('无匹配');
  }

  // Shows the results of `tab`'s search addon while it is the active tab.
  function follow(tab) {
    tab.search.onDidChangeResults(({ resultIndex, resultCount }) => {
      if (tab !== active()) return;
      count.textContent = resultCount ? `${resultIndex >= 0 ? resultIndex + 1 : '?'} / ${resultCount}` : t('无匹配');
    });
  }

  $('#open-search').addEventListener('click', open);
  input.addEventListener('input', () => find(1, true));
  bar.addEventListener('submit', (event) => { event.preventDefault(); find(1); });
  $('#search-previous').addEventListener('click', () => find(-1));
  $('#search-close').addEventListener('click', () => close());
  input.addEventListener('keydown', (event) => {
    if (event.key === 'Enter' && event.shiftKey) {
      event.preventDefault();
      find(-1);
    } else if (event.key === 'Escape') {
      event.preventDefault();
      close();
    }
  });
  return { open, close, follow };
}
