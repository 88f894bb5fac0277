// Starts the real pelmora binary for browser tests: a temporary data directory, the
// repository as install directory (so ui/ is served), a free port on 127.0.0.1 and a
// private tmux server (TMUX_TMPDIR), so that no test touches anyone else's sessions.
// Stopping ends the service by its pid and the private tmux server with kill-server.

import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { fileURLToPath } from 'node:url';

export const repoRoot = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../..');
export const artifactsDir = path.join(repoRoot, 'tests/e2e/artifacts');

export async function waitFor(condition, { timeout = 15000, interval = 100, what = 'condition' } = {}) {
  const deadline = Date.now() + timeout;
  let lastError = null;
  for (;;) {
    try {
      const value = await condition();
      if (value) return value;
    } catch (error) {
      lastError = error;
    }
    if (Date.now() > deadline) {
      throw new Error(`timed out after ${timeout} ms waiting for ${what}${lastError ? `: ${lastError.message}` : ''}`);
    }
    await new Promise((resolve) => setTimeout(resolve, interval));
  }
}

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

function exited(child) {
  return child.exitCode !== null || child.signalCode !== null;
}

function waitForExit(child, timeout) {
  if (exited(child)) return Promise.resolve(true);
  return new Promise((resolve) => {
    const timer = setTimeout(() => resolve(false), timeout);
    child.once('exit', () => { clearTimeout(timer); resolve(true); });
  });
}

export class Service {
  constructor(name) {
    const binary = process.env.PELMORA_BINARY;
    if (!binary) throw new Error('PELMORA_BINARY must name the built pelmora binary (tests/e2e/run.sh sets it)');
    this.binary = path.resolve(binary);
    this.name = name;
    this.dataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-data-'));
    // Short path: tmux puts its socket below it, and socket paths are limited in length.
    this.tmuxDir = fs.mkdtempSync(path.join(os.tmpdir(), 'pme2e-'));
    fs.mkdirSync(artifactsDir, { recursive: true });
    this.logPath = path.join(artifactsDir, `${name}-service.log`);
    this.child = null;
    this.port = 0;
  }

  get url() {
    return `http://127.0.0.1:${this.port}`;
  }

  // A port found free may be taken before the service binds it (by another test's
  // connection, say): a fresh port is then tried, up to three times. A restart keeps its
  // port, which the open pages reconnect to.
  async start() {
    const freshPort = !this.port;
    for (let attempt = 1; ; attempt += 1) {
      this.port ||= await freePort();
      const logged = fs.existsSync(this.logPath) ? fs.statSync(this.logPath).size : 0;
      try {
        return await this.startOnPort();
      } catch (error) {
        const taken = fs.readFileSync(this.logPath).subarray(logged).toString().includes('Address already in use');
        if (!freshPort || !taken || attempt === 3) throw error;
        this.port = 0;
      }
    }
  }

  async startOnPort() {
    const log = fs.openSync(this.logPath, 'a');
    this.child = spawn(this.binary, [], {
      env: {
        ...process.env,
        VORN_PKGVAR: this.dataDir,
        VORN_APPDEST: repoRoot,
        VORN_SERVICE_PORT: String(this.port),
        TMUX_TMPDIR: this.tmuxDir,
      },
      stdio: ['ignore', log, log],
    });
    fs.closeSync(log);
    const child = this.child;
    await waitFor(async () => {
      if (exited(child)) throw new Error(`pelmora exited early (${child.exitCode ?? child.signalCode}); see ${this.logPath}`);
      const response = await fetch(`${this.url}/api/auth/check`);
      return response.ok;
    }, { timeout: 30000, what: `pelmora on port ${this.port}` });
    return this;
  }

  // Ends the service by its pid: politely first, by force after a deadline.
  async stop() {
    const child = this.child;
    this.child = null;
    if (!child || exited(child)) return;
    child.kill('SIGTERM');
    if (!await waitForExit(child, 15000)) {
      child.kill('SIGKILL');
      await waitForExit(child, 5000);
    }
  }

  // An abrupt end, as a crash or a pulled cable looks to the browser: no shutdown hook,
  // so the tmux sessions and their records stay.
  async crash() {
    const child = this.child;
    this.child = null;
    if (!child || exited(child)) return;
    child.kill('SIGKILL');
    await waitForExit(child, 5000);
  }

  // Runs tmux against the service's private tmux server.
  tmux(...args) {
    return spawnSync('tmux', args, { env: { ...process.env, TMUX_TMPDIR: this.tmuxDir }, encoding: 'utf8', timeout: 10000 });
  }

  async dispose() {
    await this.stop();
    this.tmux('kill-server');
    fs.rmSync(this.dataDir, { recursive: true, force: true });
    fs.rmSync(this.tmuxDir, { recursive: true, force: true });
  }

  async api(pathname, { method = 'GET', token, json } = {}) {
    const headers = {};
    if (token) headers.Authorization = `Bearer ${token}`;
    if (json !== undefined) headers['Content-Type'] = 'application/json';
    const response = await fetch(`${this.url}${pathname}`, {
      method, headers, body: json === undefined ? undefined : JSON.stringify(json),
    });
    const text = await response.text();
    return { status: response.status, body: text ? JSON.parse(text) : null };
  }

  // Sets the administrator password and gives the token of the setup answer.
  async setUpPassword(password = 'e2e-secret') {
    const { body } = await this.api('/api/auth/setup', { method: 'POST', json: { password } });
    if (!body?.success) throw new Error(`password setup failed: ${JSON.stringify(body)}`);
    return body.token;
  }
}

// Trusts the test SSH server of run.sh as a user would after checking its fingerprint.
export async function trustTestSshServer(service, token) {
  const { body } = await service.api('/api/known-hosts', {
    method: 'POST',
    token,
    json: { host: '127.0.0.1', port: Number(process.env.PELMORA_E2E_SSH_PORT), fingerprint: process.env.PELMORA_E2E_SSH_FINGERPRINT },
  });
  if (body?.success !== true) throw new Error(`trusting the test SSH server failed: ${JSON.stringify(body)}`);
}

export async function startService(name) {
  const service = new Service(name);
  try {
    return await service.start();
  } catch (error) {
    await service.dispose();
    throw error;
  }
}
