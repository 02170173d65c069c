// Shared pieces of the browser tests: the lab with a running panel, a
// headless Chromium inside the panel's network, and a recorder of the
// page's alert and confirm boxes.
import { execFileSync, spawn } from 'node:child_process';
import { createInterface } from 'node:readline';
import { mkdirSync, mkdtempSync, readFileSync, existsSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const artifacts = join(here, 'artifacts');

const chromiumFlags = [
  '--headless',
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

// Starts lab.sh and resolves with the lab's description once the panel
// answers. stop() closes the helper's input, which tears the lab down.
export async function startLab() {
  const child = spawn('bash', [join(here, 'lab.sh')], { stdio: ['pipe', 'pipe', 'inherit'] });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  const lines = createInterface({ input: child.stdout });
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the lab did not come up within 90 s')), 90000);
    lines.on('line', (line) => {
      if (line.startsWith('LAB ')) {
        clearTimeout(timer);
        resolve(JSON.parse(line.slice(4)));
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error('lab.sh ended with status ' + code + ' before the panel answered'));
    });
  });
  return {
    ...info,
    panelLog() {
      return existsSync(info.log) ? readFileSync(info.log, 'utf8') : '';
    },
    async stop() {
      child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGTERM'), 30000);
      await exited;
      clearTimeout(timer);
    },
  };
}

// Chromium keeps crash reports and settings under the home folder: it gets
// a temporary one, removed when the browser closes.
export async function launchBrowser(lab) {
  mkdirSync(artifacts, { recursive: true });
  const home = mkdtempSync(join(tmpdir(), 'tunlark-browser-'));
  const env = { ...process.env, HOME: home, XDG_CONFIG_HOME: join(home, '.config'), XDG_CACHE_HOME: join(home, '.cache') };
  const browser = await chromium.launch({ executablePath: lab.chromium, args: chromiumFlags, env });
  browser.on('disconnected', () => rmSync(home, { recursive: true, force: true }));
  // The panel answers in the browser's language: the tests read a Russian
  // browser's panel unless they ask for another locale.
  const newContext = browser.newContext.bind(browser);
  browser.newContext = (options = {}) => newContext({ locale: 'ru-RU', ...options });
  return browser;
}

// Answers every alert and confirm of the page and keeps their texts.
// Confirms are accepted unless a test queued another answer.
export function recordDialogs(page) {
  const recorder = {
    seen: [],
    answers: [],
    // Resolves with the next box shown after `since` boxes were seen.
    async next(since, timeout = 10000) {
      const deadline = Date.now() + timeout;
      while (recorder.seen.length <= since) {
        if (Date.now() > deadline) throw new Error('no alert or confirm box appeared');
        await new Promise((r) => setTimeout(r, 50));
      }
      return recorder.seen[since];
    },
  };
  page.on('dialog', async (dialog) => {
    recorder.seen.push({ type: dialog.type(), message: dialog.message() });
    if (dialog.type() === 'confirm' && recorder.answers.length && recorder.answers.shift() === false) {
      await dialog.dismiss();
    } else {
      await dialog.accept();
    }
  });
  return recorder;
}

// The usual start of a suite: the lab, a browser and one page of a new
// context (`context`: newContext's options over a 1280×860 window) whose
// boxes are answered and recorded. `ready(page)` runs before the page loads
// anything, for listeners that must see every request; `logIn` logs it in.
// close() ends the browser and the lab and keeps the panel's log as
// artifacts/`log` when one is named.
export async function openPanel({ context = {}, ready, logIn = false, log } = {}) {
  const lab = await startLab();
  let browser;
  const close = async () => {
    await browser?.close();
    if (log) writeFileSync(join(artifacts, log), lab.panelLog());
    await lab.stop();
  };
  try {
    browser = await launchBrowser(lab);
    const pageContext = await browser.newContext({ viewport: { width: 1280, height: 860 }, ...context });
    const page = await pageContext.newPage();
    const dialogs = recordDialogs(page);
    ready?.(page);
    if (logIn) await login(page, lab);
    return { lab, browser, context: pageContext, page, dialogs, close };
  } catch (error) {
    await close();
    throw error;
  }
}

export async function login(page, lab) {
  await page.goto(lab.url + '/');
  await page.waitForURL(/\/login$/);
  await page.fill('#username', lab.user);
  await page.fill('#password', lab.password);
  await Promise.all([page.waitForURL(lab.url + '/'), page.click('button[type=submit]')]);
}

// Starts scripts/demo.sh on a free loopback port of this machine and
// resolves once it prints that it is ready, with the address and password
// it printed. stop() sends the Ctrl-C of a terminal to the demo's process
// group, which removes everything the demo made.
export async function startDemo(clients) {
  const port = 20000 + Math.floor(Math.random() * 12000); // below the ephemeral ports
  const child = spawn('bash', [join(here, '../../scripts/demo.sh'), '--port', String(port), '--clients', String(clients)], {
    stdio: ['ignore', 'pipe', 'inherit'],
    detached: true,
  });
  const exited = new Promise((resolve) => child.on('exit', (code) => resolve(code)));
  let output = '';
  const info = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('the demo was not ready within 120 s:\n' + output)), 120000);
    createInterface({ input: child.stdout }).on('line', (line) => {
      output += line + '\n';
      const password = /^🔑 Пароль: (.*)$/.exec(line);
      if (password) {
        clearTimeout(timer);
        resolve({ url: 'http://127.0.0.1:' + port, user: 'admin', password: password[1] });
      }
    });
    exited.then((code) => {
      clearTimeout(timer);
      reject(new Error('demo.sh ended with status ' + code + ':\n' + output));
    });
  });
  const browser = execFileSync('sh', ['-c', 'command -v chromium'], { encoding: 'utf8' }).trim();
  return {
    ...info,
    chromium: browser,
    async stop() {
      process.kill(-child.pid, 'SIGINT');
      const timer = setTimeout(() => process.kill(-child.pid, 'SIGKILL'), 30000);
      const code = await exited;
      clearTimeout(timer);
      return code;
    },
  };
}

// Polls a predicate until it holds; when the time is up, fails naming what
// it waited for.
export async function waitUntil(what, predicate, timeout = 10000) {
  const deadline = Date.now() + timeout;
  while (!(await predicate())) {
    if (Date.now() > deadline) throw new Error(`${what}: not so after ${timeout} ms`);
    await new Promise((r) => setTimeout(r, 50));
  }
}

// Waits until no CSS transition of the page runs, so that a picture or a
// colour read shows where a change (a theme switch, a pointer that left a
// row) ends. Asking for the animations brings the styles up to date, so a
// change made just before is seen with its transitions.
export async function transitionsDone(page, timeout = 5000) {
  await waitUntil(
    'the colours stop fading',
    async () =>
      page.evaluate(() =>
        document.getAnimations().every((a) => !(a instanceof CSSTransition) || a.playState !== 'running')
      ),
    timeout
  );
}

// Retries an assertion until it holds or the time is up.
export async function eventually(check, timeout = 10000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    try {
      return await check();
    } catch (error) {
      if (Date.now() > deadline) throw error;
      await new Promise((r) => setTimeout(r, 100));
    }
  }
}
