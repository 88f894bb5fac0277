// The page below a reverse proxy's sub-path, as a NAS's HTTPS front end serves it: Debian's
// nginx forwards /pelmora/ (HTTP and WebSocket) to the service, and a terminal opens there
// with every request staying below the sub-path. And a warm load of a page asks the
// service for nothing but the page and the API: assets have versioned, immutable addresses.

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService, waitFor } from './support/service.mjs';
import { inBrowser, uniqueMarker, waitForShell, waitForTerminalLine } from './support/browser.mjs';

const NGINX = process.env.PELMORA_NGINX ?? '/usr/sbin/nginx';
const SUB_PATH = '/pelmora/';

function freePort() {
  return new Promise((resolve, reject) => {
    const server = net.createServer();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

// nginx in the foreground with its own prefix folder, so nothing of the system's nginx is
// used or touched; stopped by its pid.
async function startNginx(upstreamPort) {
  assert.ok(fs.existsSync(NGINX), `${NGINX} is missing: scripts/install-deps.sh --with-tests installs nginx`);
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-nginx-'));
  const port = await freePort();
  fs.writeFileSync(path.join(dir, 'nginx.conf'), `
pid ${dir}/nginx.pid;
error_log ${dir}/error.log info;
worker_processes 1;
events { worker_connections 64; }
http {
  access_log ${dir}/access.log;
  client_body_temp_path ${dir}/body;
  proxy_temp_path ${dir}/proxy;
  fastcgi_temp_path ${dir}/fastcgi;
  uwsgi_temp_path ${dir}/uwsgi;
  scgi_temp_path ${dir}/scgi;
  map $http_upgrade $connection_upgrade { default upgrade; '' close; }
  server {
    listen 127.0.0.1:${port};
    location = ${SUB_PATH.slice(0, -1)} { return 301 ${SUB_PATH}; }
    location ${SUB_PATH} {
      proxy_pass http://127.0.0.1:${upstreamPort}/;
      proxy_http_version 1.1;
      proxy_set_header Host $http_host;
      proxy_set_header Upgrade $http_upgrade;
      proxy_set_header Connection $connection_upgrade;
      proxy_read_timeout 1h;
      proxy_buffering off;
    }
    location / { return 404; }
  }
}
`);
  const child = spawn(NGINX, ['-p', dir, '-c', path.join(dir, 'nginx.conf'), '-g', 'daemon off;'], { stdio: ['ignore', 'ignore', 'pipe'] });
  let stderr = '';
  child.stderr.on('data', (chunk) => { stderr += chunk; });
  await waitFor(async () => {
    if (child.exitCode !== null) throw new Error(`nginx exited: ${stderr}`);
    return (await fetch(`http://127.0.0.1:${port}${SUB_PATH}api/auth/check`)).ok;
  }, { what: 'nginx in front of the service' });
  return {
    url: `http://127.0.0.1:${port}${SUB_PATH}`,
    async stop() {
      if (child.exitCode === null) {
        child.kill('SIGTERM');
        await new Promise((resolve) => child.once('exit', resolve));
      }
      fs.rmSync(dir, { recursive: true, force: true });
    },
  };
}

describe('sub-path proxy and caching', () => {
  let service;
  let token;
  let nginx;

  before(async () => {
    service = await startService('proxy-and-cache');
    token = await service.setUpPassword();
    nginx = await startNginx(service.port);
  });

  after(async () => {
    await nginx?.stop();
    await service?.dispose();
  });

  test('below an nginx sub-path the session list and a terminal work, and every request stays below it', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      const outside = [];
      const sockets = [];
      page.on('websocket', (socket) => sockets.push(socket.url()));
      page.on('request', (request) => {
        if (!request.url().startsWith(nginx.url) && !/^(data|blob):/.test(request.url())) outside.push(request.url());
      });
      await page.goto(nginx.url);
      await page.locator('#new-terminal-name').fill('e2e-proxied');
      await page.locator('#new-terminal-form button[type=submit]').click();
      await page.waitForURL((url) => url.href.startsWith(`${nginx.url}terminal/local?`));
      await waitForShell(page);
      await page.waitForURL(/session=pelmora_/);
      const marker = uniqueMarker('proxied');
      await page.keyboard.type(`echo ${marker}`);
      await page.keyboard.press('Enter');
      await waitForTerminalLine(page, marker);
      assert.deepEqual(outside, [], 'no request left the sub-path');
      assert.equal(sockets.length, 1);
      assert.ok(sockets[0].startsWith(`${nginx.url.replace('http:', 'ws:')}ws/terminal/e2e-proxied?ticket=`), sockets[0]);
      assert.ok(!sockets[0].includes(token), 'the token stays out of the socket address');

      // Back to the list through the page's own link, still below the sub-path.
      await page.click('.terminal-bar a[title="返回会话列表"]');
      await page.waitForURL(nginx.url);
      await page.locator('#sessions-list .session-row', { hasText: 'e2e-proxied' }).waitFor();
      assert.deepEqual(outside, []);
    });
  });

  test('assets have versioned immutable addresses, so a warm load fetches only the page and the API', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      const assets = [];
      page.on('response', async (response) => {
        if (new URL(response.url()).pathname.startsWith('/assets/')) assets.push(response);
      });
      await page.goto(`${service.url}/`);
      await page.locator('#sessions-list').waitFor({ state: 'attached' });
      await page.waitForLoadState('networkidle');
      assert.ok(assets.length >= 10, `${assets.length} assets on a cold load`);
      for (const response of assets) {
        assert.match(new URL(response.url()).pathname, /^\/assets\/v-[0-9a-f]{12}\//, response.url());
        assert.match(response.headers()['cache-control'] ?? '', /immutable/, response.url());
      }

      // Count what reaches the network on a second visit (memory or disk cache aside).
      const client = await page.context().newCDPSession(page);
      await client.send('Network.enable');
      const answered = [];
      const fromCache = new Set();
      client.on('Network.requestServedFromCache', ({ requestId }) => fromCache.add(requestId));
      client.on('Network.responseReceived', ({ requestId, response }) => {
        if (!response.fromDiskCache && response.url.startsWith(service.url)) answered.push({ requestId, url: response.url });
      });
      await page.goto(`${service.url}/?again=1`);
      await page.locator('#sessions-list').waitFor({ state: 'attached' });
      await page.waitForLoadState('networkidle');
      const paths = answered.filter(({ requestId }) => !fromCache.has(requestId)).map(({ url }) => new URL(url).pathname);
      const other = paths.filter((p) => p !== '/' && !p.startsWith('/api/'));
      assert.deepEqual(other, [], `a warm load asked for: ${paths.join(', ')}`);
    });
  });
});
