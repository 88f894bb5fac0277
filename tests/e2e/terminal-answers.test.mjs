// Questions a program asks its terminal (device attributes, cursor position, colours) get
// exactly one answer. tmux is the program's terminal and answers most of them itself; the
// page, which parses the same bytes, answers only what tmux leaves unanswered (the colour
// queries) and nothing while it replays a resumed terminal's history. Checked in a local
// and an SSH terminal, with `read` in the pane, and with tmux started inside.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';
import { startService, trustTestSshServer } from './support/service.mjs';
import {
  inBrowser, terminalLines, waitForConnectionState, waitForShell, waitForTerminalLine,
} from './support/browser.mjs';

const ssh = {
  port: process.env.PELMORA_E2E_SSH_PORT,
  user: process.env.PELMORA_E2E_SSH_USER,
  password: process.env.PELMORA_E2E_SSH_PASSWORD,
};

// Asks each question, then one that only the page answers (OSC 12, the cursor colour), and
// prints everything that came back before the page's answer to it, in hex. The page answers
// in order, so an answer of its own to the question would stand before that last one; tmux
// answers at once, before either.
const PROBE = String.raw`
stty -echo -icanon min 1 time 0
ask() {
  printf '%b' "$2" '\e]12;?\e\\'
  local reply='' c
  while IFS= read -r -N1 -t 10 c; do
    reply+=$c
    [[ $reply == *$'\e]12;rgb:'*$'\e\\' ]] && break
  done
  reply=${'$'}{reply%$'\e]12;rgb:'*}
  printf 'QA %s %s\n' "$1" "$(printf '%s' "$reply" | od -An -tx1 | tr -d ' \n')"
}
ask DA1 '\e[c'
ask DA2 '\e[>c'
ask DSR '\e[5n'
ask CPR '\e[6n'
ask XTVERSION '\e[>q'
ask OSC10 '\e]10;?\e\\'
ask OSC11 '\e]11;?\e\\'
stty sane
echo QA-DONE
`;

// What each question must get: exactly one answer, tmux's where tmux answers.
const EXPECTED = {
  DA1: /^\x1b\[\?1;2c$/,
  DA2: /^\x1b\[>84;0;0c$/,
  DSR: /^\x1b\[0n$/,
  CPR: /^\x1b\[\d+;\d+R$/,
  XTVERSION: /^\x1bP>\|tmux [\w.]+\x1b\\$/,
  OSC10: /^\x1b\]10;rgb:[\da-f]{4}\/[\da-f]{4}\/[\da-f]{4}\x1b\\$/,
  OSC11: /^\x1b\]11;rgb:[\da-f]{4}\/[\da-f]{4}\/[\da-f]{4}\x1b\\$/,
};

async function typeLine(page, text) {
  await page.keyboard.type(text);
  await page.keyboard.press('Enter');
}

// Runs the probe in the terminal and gives the answers by question.
async function askEverything(page, probePath) {
  await typeLine(page, `bash ${probePath}`);
  await waitForTerminalLine(page, 'QA-DONE', 90000);
  const answers = {};
  for (const line of await terminalLines(page)) {
    const found = /^QA (\w+) ?([\da-f]*)$/.exec(line.trim());
    if (found) answers[found[1]] = Buffer.from(found[2], 'hex').toString('latin1');
  }
  return answers;
}

function assertOneAnswerEach(answers) {
  for (const [question, wanted] of Object.entries(EXPECTED)) {
    assert.match(answers[question] ?? '(no line)', wanted, `${question}: ${JSON.stringify(answers[question])}`);
  }
}

// A line with a leftover answer typed at the prompt, such as "0;276;0c" or "^[[>0;276;0c".
const LEFTOVER = /\d+;\d+;\d+c|\[\?[\d;]+c/;

describe('answers to terminal queries', () => {
  let service;
  let token;
  let folder;
  let probePath;

  before(async () => {
    service = await startService('terminal-answers');
    token = await service.setUpPassword();
    // Readable by the shell's account and the SSH test account alike.
    folder = fs.mkdtempSync(path.join(os.tmpdir(), 'pelmora-e2e-answers-'));
    fs.chmodSync(folder, 0o755);
    probePath = path.join(folder, 'probe.sh');
    fs.writeFileSync(probePath, PROBE, { mode: 0o644 });
  });

  after(async () => {
    await service?.dispose();
    if (folder) fs.rmSync(folder, { recursive: true, force: true });
  });

  test('in a local terminal each query gets one answer, also after a reload resumed it', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-answers`);
      await waitForShell(page);
      await page.waitForURL(/session=pelmora_/);
      assertOneAnswerEach(await askEverything(page, probePath));

      // The resumed page replays the screen, questions of the probe included in what it
      // printed: nothing of that is answered again.
      await page.reload();
      await waitForConnectionState(page, 'open');
      await waitForTerminalLine(page, 'QA-DONE');
      await typeLine(page, 'clear');
      await page.waitForFunction(() => !window.pelmoraTerminal.term.buffer.active.getLine(0).translateToString(true).includes('QA'));
      assertOneAnswerEach(await askEverything(page, probePath));
      // An answer typed by the replay would stand on the command line before the probe.
      const commandLine = (await terminalLines(page)).find((line) => line.includes(probePath));
      assert.match(commandLine, new RegExp(`[$#] bash ${probePath}$`));
    });
  });

  test('the page answers the colour queries it is shown, but not tmux\'s queries nor anything in a replayed history', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-replay`);
      await waitForShell(page);
      const answered = await page.evaluate(async () => {
        const { term, tabs } = window.pelmoraTerminal;
        const answers = [];
        const listener = term.onData((data) => answers.push(data));
        const questions = '\x1b[c\x1b[>c\x1b[6n\x1b]11;?\x1b\\\x1b[?2004$p';
        const collect = async (write) => {
          answers.length = 0;
          await write();
          await new Promise((resolve) => term.write('', resolve));
          return answers.join('');
        };
        const shown = await collect(() => new Promise((resolve) => term.write(questions, resolve)));
        const replayed = await collect(() => tabs[0].replay(questions));
        listener.dispose();
        return { shown, replayed };
      });
      assert.match(answered.shown, /^\x1b\]11;rgb:[\da-f/]+\x1b\\\x1b\[\?2004;\d\$y$/, JSON.stringify(answered.shown));
      assert.equal(answered.replayed, '');
    });
  });

  test('tmux started inside a terminal leaves nothing on the command line', async (t) => {
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/local?name=e2e-nested`);
      await waitForShell(page);
      // A tmux server of its own, whose socket lies where the test can end it.
      const socketFolder = path.join(folder, 'inner');
      fs.mkdirSync(socketFolder, { mode: 0o1777 });
      fs.chmodSync(socketFolder, 0o1777);
      const socket = path.join(socketFolder, 'tmux');
      t.after(() => spawnSync('tmux', ['-S', socket, 'kill-server']));
      await typeLine(page, `env -u TMUX tmux -S ${socket} -f /dev/null new-session "bash --norc -i"`);
      await page.waitForFunction(() => {
        const buffer = window.pelmoraTerminal.term.buffer.active;
        const last = buffer.getLine(buffer.baseY + window.pelmoraTerminal.term.rows - 1);
        return /^\[0\] 0:bash/.test(last?.translateToString(true) ?? '');
      }, null, { timeout: 20000 });
      await typeLine(page, 'echo inner-$((6*7))');
      await waitForTerminalLine(page, 'inner-42');
      const inner = (await terminalLines(page)).filter((line) => LEFTOVER.test(line));
      assert.deepEqual(inner, [], 'inside the inner tmux');

      await typeLine(page, 'exit');
      await waitForTerminalLine(page, '[exited]');
      await typeLine(page, 'echo outer-$((6*7))');
      await waitForTerminalLine(page, 'outer-42');
      const outer = (await terminalLines(page)).filter((line) => LEFTOVER.test(line));
      assert.deepEqual(outer, [], 'back in the outer shell');
    });
  });

  test('in an SSH terminal each query gets one answer', { skip: ssh.port ? false : 'needs the test OpenSSH server of run.sh' }, async (t) => {
    await trustTestSshServer(service, token);
    const created = await service.api('/api/remote-configs', {
      method: 'POST',
      token,
      json: { name: 'e2e answers', host: '127.0.0.1', port: Number(ssh.port), username: ssh.user, password: ssh.password },
    });
    assert.equal(created.body.success, true, JSON.stringify(created.body));
    await inBrowser(t, { token }, async (page) => {
      await page.goto(`${service.url}/terminal/remote?config=${encodeURIComponent(created.body.config.id)}`);
      await waitForConnectionState(page, 'open', 30000);
      await page.waitForFunction(() => window.pelmoraTerminal.connection?.sessionId?.startsWith('remote_'));
      await waitForShell(page);
      assertOneAnswerEach(await askEverything(page, probePath));
    });
  });
});
