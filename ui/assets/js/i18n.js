// @ts-check
// The page's own texts in the reader's language. The texts are written in Chinese in the
// code and the templates, and each one is its own key into the English dictionary
// (i18n-en.js): t('刷新') is "Refresh" in English. A text without an entry stays as written,
// so texts of the server that the page shows pass through unchanged.
//
// The language comes from this browser's choice in the settings (localStorage
// `pelmora.language`), else from the browser's preferred languages. Templates mark their
// texts with `data-i18n` (the element's text) and `data-i18n-attr="title aria-label"`
// (those attributes); `translatePage()` swaps them once when a page starts.

import { EN } from './i18n-en.js';

const LANGUAGE_KEY = 'pelmora.language';

/** @typedef {'zh'|'en'} Language */

// [code, the language's name in itself].
export const LANGUAGES = /** @type {const} */ ([['zh', '中文'], ['en', 'English']]);

/**
 * The language of the page: a stored choice, else the first of the browser's languages that
 * the page has (Chinese of any region, English); English for every other language.
 * @param {string|null} stored @param {readonly string[]} preferred @returns {Language}
 */
export function chooseLanguage(stored, preferred) {
  if (stored === 'zh' || stored === 'en') return stored;
  for (const tag of preferred) {
    const base = String(tag).toLowerCase().split('-')[0];
    if (base === 'zh' || base === 'en') return base;
  }
  return 'en';
}

function storedLanguage() {
  try {
    return globalThis.localStorage?.getItem(LANGUAGE_KEY) ?? null;
  } catch {
    return null;
  }
}

function browserLanguages() {
  const nav = globalThis.navigator;
  return nav?.languages?.length ? nav.languages : [nav?.language ?? 'zh'];
}

/** @type {Language} */
export let language = chooseLanguage(storedLanguage(), browserLanguages());

// For node tests of the pure modules, which have no browser to ask.
/** @param {Language} value */
export function useLanguage(value) {
  language = value;
}

/**
 * The text in the page's language, with `{name}` placeholders filled from `values`.
 * @param {string} text @param {Record<string, unknown>} [values]
 */
export function t(text, values) {
  const translated = language === 'en' ? (EN[text] ?? text) : text;
  if (!values) return translated;
  return translated.replace(/\{(\w+)\}/g, (whole, name) => (name in values ? String(values[name]) : whole));
}

// Swaps the marked texts of a template for the page's language, and sets <html lang>. The
// service's page title is translated too.
export function translatePage(root = document) {
  document.documentElement.lang = language === 'en' ? 'en' : 'zh-CN';
  if (language !== 'en') return;
  document.title = t(document.title);
  for (const node of root.querySelectorAll('[data-i18n]')) node.textContent = t(node.textContent.trim());
  for (const node of root.querySelectorAll('[data-i18n-attr]')) {
    for (const name of (node.getAttribute('data-i18n-attr') ?? '').split(/\s+/)) {
      const value = node.getAttribute(name);
      if (value) node.setAttribute(name, t(value));
    }
  }
}

// The language switch of the settings: a labelled select that stores the choice of this
// browser and then calls `onChange` (which loads the page again in the new language). Each
// language is named in itself, for readers who cannot read the current one.
/** @param {{id: string, onChange: () => void, showLabel?: boolean}} options */
export function languageSelect({ id, onChange, showLabel = false }) {
  const select = document.createElement('select');
  select.id = id;
  for (const [code, name] of LANGUAGES) {
    const option = document.createElement('option');
    option.value = code;
    option.lang = code === 'zh' ? 'zh-CN' : 'en';
    option.textContent = name;
    select.append(option);
  }
  select.value = language;
  select.addEventListener('change', () => {
    localStorage.setItem(LANGUAGE_KEY, select.value);
    onChange();
  });
  const label = document.createElement('label');
  label.className = showLabel ? 'field' : 'language-field';
  label.htmlFor = id;
  const name = Object.assign(document.createElement('span'), { textContent: t('语言') });
  if (!showLabel) name.className = 'visually-hidden';
  label.append(name, select);
  return label;
}
