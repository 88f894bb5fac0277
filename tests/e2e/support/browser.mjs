// Headless Chromium from the system (no browser download) with a fresh profile per
// browser, and the helpers the tests share: a screenshot when a test fails, reading the
// terminal's buffer, and waiting for the terminal's connection state.

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';
import { artifactsDir } from './service.mjs';

const CHROMIUM_ARGS = [
  '--no-sandbox', '--disable-background-networking', '--disable-component-update',
  '--disable-sync', '--no-first-run', '--disable-quic',
];
// Without a GPU, WebGL comes from the SwiftShader software renderer; by default the tests
// turn WebGL off, so that the page uses its DOM renderer (as without a usable GPU).
const WEBGL_ARGS = ['--use-angle=swiftshader', '--enable-unsafe-swiftshader'];
const NO_GPU_ARGS = ['--disable-gpu', '--disable-webgl'];
/** The command-line switches of a test browser, with or without (software) WebGL. */
export function chromiumArgs(webgl) {
  return [...CHROMIUM_ARGS, ...(webgl ? WEBGL_ARGS : NO_GPU_ARGS)];
}

// The page speaks the browser's language: Chinese unless `device` names another `locale`.
// `device` adds context options such as {isMobile: true, hasTouch: true} for a phone;
// `webgl` gives the page WebGL (software rendered). Questions before leaving a page
// (beforeunload) are answered "leave" and counted in `leaveQuestions`.
export async function openBrowser({ token, viewport = { width: 1280, height: 800 }, device = {}, webgl = false } = {}) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: process.env.PELMORA_CHROMIUM ?? '/usr/bin/chromium',
    headless: true,
    args: chromiumArgs(webgl),
    viewport,
    acceptDownloads: true,
    locale: 'zh-CN',
    ...device,
  });
  context.setDefaultTimeout(20000);
  if (token) {
    await context.addInitScript((value) => {
      if (!localStorage.getItem('pelmora.token')) localStorage.setItem('pelmora.token', value);
    }, token);
  }
  const page = context.pages()[0] ?? await context.newPage();
  const errors = [];
  context.on('weberror', (error) => errors.push(error.error().message));
  const leaveQuestions = [];
  context.on('dialog', (dialog) => {
    if (dialog.type() === 'beforeunload') {
      leaveQuestions.push(dialog.page()?.url());
      dialog.accept().catch(() => {});
    } else {
      dialog.dismiss().catch(() => {});
    }
  });
  return {
    context,
    page,
    errors,
    leaveQuestions,
    async close() {
      await context.close();
      fs.rmSync(profile, { recursive: true, force: true });
    },
  };
}

function artifactName(name) {
  return name.replace(/[^\w.-]+/g, '-').replace(/^-+|-+$/g, '').slice(0, 120);
}

// Runs a test body; on failure saves a screenshot of every open page, then fails.
export async function withScreenshots(t, browser, body) {
  try {
    await body();
  } catch (error) {
    fs.mkdirSync(artifactsDir, { recursive: true });
    const pages = browser.context.pages();
    await Promise.all(pages.map((page, i) => page.screenshot({
      path: path.join(artifactsDir, `${artifactName(t.name)}${pages.length > 1 ? `-${i}` : ''}.png`),
      fullPage: true,
    }).catch(() => {})));
    throw error;
  }
}

// The terminal's buffer, scroll-back included, one string per line without trailing blanks.
export function terminalLines(page) {
  return page.evaluate(() => {
    const buffer = window.pelmoraTerminal.term.buffer.active;
    const lines = [];
    for (let i = 0; i < buffer.length; i += 1) lines.push(buffer.getLine(i).translateToString(true));
    return lines;
  });
}

// Waits until a line of the terminal equals `text` exactly (an output line, not the
// command line that typed it).
export async function waitForTerminalLine(page, text, timeout = 15000) {
  await page.waitForFunction((wanted) => {
    const buffer = window.pelmoraTerminal?.term.buffer.active;
    if (!buffer) return false;
    for (let i = 0; i < buffer.length; i += 1) {
      if (buffer.getLine(i).translateToString(true).trim() === wanted) return true;
    }
    return false;
  }, text, { timeout });
}

export async function waitForConnectionState(page, state, timeout = 20000) {
  await page.waitForSelector(`#connection-state[data-state="${state}"]`, { timeout });
}

// Waits until the shell has printed its prompt, so typed keys are not lost before it reads.
export async function waitForShell(page) {
  await waitForConnectionState(page, 'open');
  await page.waitForFunction(() => {
    const buffer = window.pelmoraTerminal.term.buffer.active;
    for (let i = 0; i < buffer.length; i += 1) {
      if (/[$#>]\s*$/.test(buffer.getLine(i).translateToString(true))) return true;
    }
    return false;
  }, null, { timeout: 20000 });
}

export function uniqueMarker(prefix) {
  return `${prefix}-${Date.now().toString(36)}${Math.random().toString(36).slice(2, 6)}`;
}

// Opens a browser for one test, runs `body(page, browser)` with screenshots on failure,
// and closes the browser whatever happened.
export async function inBrowser(t, options, body) {
  const browser = await openBrowser(options);
  try {
    await withScreenshots(t, browser, () => body(browser.page, browser));
  } finally {
    await browser.close();
  }
}
