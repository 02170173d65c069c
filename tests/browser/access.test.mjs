// The access features of the panel in headless Chromium against the real
// tunlark in the lab: the initial-password warning, the password dialog, a
// read-only API token from the token dialog, a share link opened in a fresh
// browser, and two-factor enrolment and login with codes from oathtool.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, eventually, openPanel } from './helpers.mjs';

let session;
let lab;
let browser;
let page;
let dialogs;
let password;

const isActive = (id) => page.locator('#' + id).evaluate((el) => el.classList.contains('active'));
const waitActive = (id, active = true) =>
  eventually(async () => assert.equal(await isActive(id), active, id));

// A code of the TOTP secret from an independent implementation; `ago` in
// seconds.
function totp(secret, ago = 0) {
  const now = Math.floor(Date.now() / 1000) - ago;
  return execFileSync('oathtool', ['--totp', '-b', secret, '--now', '@' + now]).toString().trim();
}

async function loginWith(pass) {
  await page.goto(lab.url + '/login');
  await page.fill('#username', lab.user);
  await page.fill('#password', pass);
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
}

before(async () => {
  session = await openPanel({ context: { acceptDownloads: true }, log: 'access-panel.log' });
  ({ lab, browser, page, dialogs } = session);
  password = lab.password;
});

after(() => session?.close());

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
  const account = page.waitForResponse((reply) => new URL(reply.url()).pathname === '/api/account');
  await loginWith(password);
  assert.equal(page.url(), lab.url + '/');
  assert.equal((await (await account).json()).initial_password, false, 'the panel reports the changed password');
  // The page's own account check has applied its answer once it returns.
  await page.evaluate(() => loadAccount());
  assert.equal(await isActive('password-warning'), false, 'no warning after the change');
});

test('the token dialog makes a read-only token that reads without private keys', async () => {
  await page.click('.header button:has-text("🎫 Токены")');
  await waitActive('tokens-modal');
  assert.equal(await page.locator('#token-kind').inputValue(), 'full', 'a full token unless chosen');
  await page.fill('#token-name', 'grafana');
  await page.selectOption('#token-kind', 'read');
  await page.click('#tokens-modal button[type=submit]');
  const value = page.locator('#token-created-value');
  await eventually(async () => assert.match(await value.textContent(), /^tl_/));
  await eventually(async () =>
    assert.match(await page.locator('#token-list').textContent(), /grafana.*только чтение/s));
  const token = await value.textContent();
  const read = await page.evaluate(async (bearer) => {
    const headers = { Authorization: 'Bearer ' + bearer };
    const servers = await fetch('/api/servers', { headers, credentials: 'omit' });
    const change = await fetch('/api/server/create', { method: 'POST', headers, credentials: 'omit' });
    return { list: servers.status, change: change.status, text: await change.text() };
  }, token);
  assert.deepEqual(read, { list: 200, change: 403, text: 'Token is read-only\n' });
  await page.click('#tokens-modal button:has-text("Закрыть")');
  await waitActive('tokens-modal', false);
});

test('a share link opens in a fresh browser, downloads once, then is gone', async () => {
  // Requests from the page itself: the browser runs in the panel's network.
  await page.evaluate(async () => {
    const form = (fields) => {
      const body = new FormData();
      for (const [k, v] of Object.entries(fields)) body.append(k, v);
      return { method: 'POST', body };
    };
    const server = await (await fetch('/api/server/create',
      form({ name: 'office', address: '10.68.0.1', port: '51822', dns: '1.1.1.1' }))).json();
    await fetch('/api/client/create', form({ server_id: server.id, name: 'Laptop' }));
  });
  await page.reload();
  const row = page.locator('.client-row').filter({ hasText: 'Laptop' });
  await row.locator('button', { hasText: '🔗 Ссылка' }).click();
  await waitActive('share-modal');
  const link = await page.locator('#share-link').textContent();
  assert.match(link, new RegExp('^' + lab.url + '/share/[A-Za-z0-9_-]{22}$'));

  const fresh = await browser.newContext({ acceptDownloads: true });
  try {
    const other = await fresh.newPage();
    const opened = await other.goto(link);
    assert.equal(opened.status(), 200);
    assert.equal(await other.title(), 'Korvid - Конфигурация');
    await other.screenshot({ path: join(artifacts, 'share-page.png') });
    // On a phone's screen the card keeps a margin on both sides.
    const margins = async () => {
      await other.setViewportSize({ width: 390, height: 844 });
      const box = await other.locator('.login-container').boundingBox();
      await other.setViewportSize({ width: 1280, height: 720 });
      return [box.x, 390 - box.x - box.width];
    };
    for (const side of await margins()) assert.ok(side >= 16, 'margin ' + side);
    const [download] = await Promise.all([other.waitForEvent('download'), other.click('#download')]);
    assert.equal(download.suggestedFilename(), 'Laptop.conf');
    const text = readFileSync(await download.path(), 'utf8');
    assert.match(text, /^\[Interface\]\nPrivateKey = /);
    assert.match(text, /\nAddress = 10\.68\.0\.2\/32\n/);
    await eventually(async () => assert.equal(await other.locator('#note').textContent(), 'Ссылка использована.'));
    const again = await other.goto(link);
    assert.equal(again.status(), 410);
    assert.match(await other.locator('.login-header p').textContent(), /Ссылка больше не действует/);
    for (const side of await margins()) assert.ok(side >= 16, 'margin on the page of a used link ' + side);
    assert.deepEqual(await fresh.cookies(), []);
  } finally {
    await fresh.close();
  }
  await page.click('#share-modal button:has-text("Закрыть")');
});

test('two-factor enrolment, then a login asks for the code', async () => {
  await page.click('.header button:has-text("🛡️ 2FA")');
  await waitActive('totp-modal');
  await page.click('#totp-off button:has-text("Включить")');
  const secret = await eventually(async () => {
    const text = (await page.locator('#totp-secret').textContent()).trim();
    assert.match(text, /^[A-Z2-7]{32}$/);
    return text;
  });
  await eventually(async () =>
    assert.equal(await page.locator('#totp-qr').evaluate((img) => img.naturalWidth), 256));
  await page.fill('#totp-code', '000000');
  await page.click('#totp-enable-form button[type=submit]');
  await eventually(async () => assert.equal(await page.locator('#totp-error').textContent(), 'Ошибка: Invalid code'));
  // The previous step's code, so that the current one is left for the login.
  await page.fill('#totp-code', totp(secret, 30));
  await page.click('#totp-enable-form button[type=submit]');
  await eventually(async () => assert.equal(await page.locator('#totp-recovery-list li').count(), 10));
  const recovery = await page.locator('#totp-recovery-list li').allTextContents();
  await page.click('#totp-recovery button:has-text("Готово")');

  await page.goto(lab.url + '/logout');
  await loginWith(password);
  assert.equal(page.url(), lab.url + '/login/code');
  assert.equal(await page.title(), 'Korvid - Код входа');
  // The step page is the login page's card.
  const card = await page.locator('.login-container').evaluate((el) => {
    const style = getComputedStyle(el);
    return [style.backgroundColor, style.borderRadius, style.maxWidth].join(' ');
  });
  assert.equal(card, 'rgb(255, 255, 255) 20px 400px');
  await page.screenshot({ path: join(artifacts, 'login-code.png') });
  await page.fill('#code', '123456');
  await Promise.all([page.waitForNavigation(), page.click('button[type=submit]')]);
  assert.equal(page.url(), lab.url + '/login/code?error=1');
  assert.equal(await page.locator('.error').textContent(), 'Неверный код');
  await page.fill('#code', totp(secret));
  await Promise.all([page.waitForURL(lab.url + '/'), page.click('button[type=submit]')]);

  // A recovery code also logs in, once.
  await page.goto(lab.url + '/logout');
  await loginWith(password);
  await page.fill('#code', recovery[0]);
  await Promise.all([page.waitForURL(lab.url + '/'), page.click('button[type=submit]')]);

  await page.click('.header button:has-text("🛡️ 2FA")');
  await eventually(async () => assert.notEqual(await page.locator('#totp-disable-form').evaluate((f) => f.style.display), 'none'));
  await page.fill('#totp-disable-code', recovery[1]);
  const seen = dialogs.seen.length;
  await page.click('#totp-disable-form button[type=submit]');
  assert.equal((await dialogs.next(seen)).message, 'Двухфакторный вход отключён');
});
