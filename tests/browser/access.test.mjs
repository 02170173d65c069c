// The access features of the panel in headless Chromium against the real
// tunlark in the lab: the initial-password warning and the password dialog.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, launchBrowser, recordDialogs, startLab } from './helpers.mjs';

let lab;
let browser;
let page;
let dialogs;
let password;

async function eventually(check, timeout = 10000) {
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

const isActive = (id) => page.locator('#' + id).evaluate((el) => el.classList.contains('active'));
const waitActive = (id, active = true) =>
  eventually(async () => assert.equal(await isActive(id), active, id));

async function loginWith(pass) {
  await page.goto(lab.url + '/login');
  await page.fill('#username', lab.user);
  await page.fill('#password', pass);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

before(async () => {
  lab = await startLab();
  password = lab.password;
  browser = await launchBrowser(lab);
  const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 860 } });
  page = await context.newPage();
  dialogs = recordDialogs(page);
});

after(async () => {
  await browser?.close();
  if (lab) {
    writeFileSync(join(artifacts, 'access-panel.log'), lab.panelLog());
    await lab.stop();
  }
});

test('the initial password shows a warning bar that can be dismissed', async () => {
  await loginWith(password);
  assert.equal(page.url(), lab.url + '/');
  await waitActive('password-warning');
  assert.match(await page.locator('#password-warning').textContent(), /Используется начальный пароль/);
  await page.click('#password-warning button[title="Скрыть"]');
  await waitActive('password-warning', false);
});

test('the password dialog refuses bad input and changes the password', async () => {
  await page.click('.header button:has-text("🔑 Пароль")');
  await waitActive('password-modal');
  const error = page.locator('#password-error');
  const fill = async (current, next, again) => {
    await page.fill('#current-password', current);
    await page.fill('#new-password', next);
    await page.fill('#new-password-confirm', again);
    await page.click('#password-modal button[type=submit]');
  };
  await fill(password, 'long-enough-1', 'long-enough-2');
  await eventually(async () => assert.equal(await error.textContent(), 'Новые пароли не совпадают'));
  await fill('wrong', 'long-enough-1', 'long-enough-1');
  await eventually(async () => assert.equal(await error.textContent(), 'Ошибка: Current password is wrong'));
  assert.ok(await isActive('password-modal'));
  // Too short: the browser itself refuses and nothing changes.
  await fill(password, 'short', 'short');
  assert.ok(await isActive('password-modal'));

  const seen = dialogs.seen.length;
  await fill(password, 'Новый пароль 1', 'Новый пароль 1');
  assert.equal((await dialogs.next(seen)).message, '✅ Пароль изменён');
  await waitActive('password-modal', false);
  assert.equal(await page.locator('#current-password').inputValue(), '');

  await page.goto(lab.url + '/logout');
  await loginWith(password);
  assert.equal(page.url(), lab.url + '/login?error=1', 'the old password is refused');
  password = 'Новый пароль 1';
  await loginWith(password);
  assert.equal(page.url(), lab.url + '/');
  await page.waitForTimeout(300);
  assert.equal(await isActive('password-warning'), false, 'no warning after the change');
});
