// The panel as a user first sees it: scripts/demo.sh with its phone on the
// VPN, opened from this machine's own browser at the loopback address the
// demo prints. The pictures of README are taken here (light, dark, a phone's
// width, an English browser); with UPDATE_SCREENSHOTS=1 they are written to docs/screenshots as
// well, otherwise only to artifacts/.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { artifacts, launchBrowser, login, startDemo, transitionsDone } from './helpers.mjs';

const docs = join(dirname(fileURLToPath(import.meta.url)), '../../docs/screenshots');

let demo;
let browser;
let page;

const clientRow = (name) =>
  page.locator('.client-row').filter({ has: page.locator('.client-name strong').getByText(name, { exact: true }) });

// The window grows to the page's height, so the whole list is in the picture.
async function picture(name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.mouse.move(0, 0); // no row lit up by the pointer
  await transitionsDone(page);
  const path = join(artifacts, name);
  await page.screenshot({ path });
  await page.setViewportSize(size);
  if (process.env.UPDATE_SCREENSHOTS === '1') {
    mkdirSync(docs, { recursive: true });
    copyFileSync(path, join(docs, name));
  }
}

async function setTheme(theme) {
  await page.evaluate((t) => localStorage.setItem('theme', t), theme);
  await page.reload();
  await clientRow('Телефон').waitFor();
  await transitionsDone(page);
}

before(async () => {
  demo = await startDemo(4);
  browser = await launchBrowser(demo);
  const context = await browser.newContext({ viewport: { width: 1440, height: 600 } });
  page = await context.newPage();
});

after(async () => {
  await browser?.close();
  if (demo) assert.equal(await demo.stop(), 0, 'the demo ends cleanly after Ctrl-C');
});

test('the demo panel shows the phone online with traffic, and the pictures are taken', async () => {
  await login(page, demo);
  const phone = clientRow('Телефон');
  await phone.waitFor();
  assert.equal(await phone.locator('.status-dot').getAttribute('title'), 'Онлайн');
  const received = await phone.locator('.client-traffic span[title="Получено"]').textContent();
  assert.notEqual(received, '↓ 0 B', 'the phone has received traffic');
  assert.equal(await clientRow('Ноутбук').locator('.status-dot').getAttribute('title'), 'Не подключен');
  assert.equal(await page.locator('.client-row').count(), 4);

  await setTheme('light');
  await picture('panel-light.png');
  await setTheme('dark');
  await picture('panel-dark.png');
  await setTheme('light');
  await page.setViewportSize({ width: 390, height: 844 });
  await picture('panel-phone.png');
});

test('the same panel for an English browser, and its picture', async () => {
  const context = await browser.newContext({ locale: 'en-US', viewport: { width: 1440, height: 600 } });
  page = await context.newPage();
  await login(page, demo);
  const phone = clientRow('Телефон');
  await phone.waitFor();
  assert.equal(await phone.locator('.status-dot').getAttribute('title'), 'Online');
  assert.equal(await page.evaluate(() => document.documentElement.lang), 'en');
  await picture('panel-english.png');
  await context.close();
});
