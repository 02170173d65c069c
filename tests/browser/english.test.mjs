// The panel for a browser whose language is English: the login, a server
// and its clients, the QR code, the edit dialog, the chart and the share
// page all read in English, with no Russian word on screen; the language
// switch works both ways and is kept.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, eventually, login, openPanel } from './helpers.mjs';

let session;
let lab;
let browser;
let context;
let page;
let dialogs;
const pageErrors = [];

const CYRILLIC = /[\u0400-\u04FF]/;

const serverSection = (name) =>
  page.locator('.server-section').filter({ has: page.locator('.server-title').getByText(name, { exact: true }) });
const clientRow = (name) =>
  page.locator('.client-row').filter({ has: page.locator('.client-name strong').getByText(name, { exact: true }) });
const button = (scope, text) => scope.locator('button', { hasText: text });
const isActive = (id) => page.locator('#' + id).evaluate((el) => el.classList.contains('active'));

async function waitActive(id, active = true) {
  await eventually(async () => assert.equal(await isActive(id), active, id));
}

// Everything a person reads on the page: the text shown and the words in
// tooltips, placeholders and labels for screen readers.
async function russianLeft(target = page) {
  const texts = await target.evaluate(() => {
    const found = [document.title, document.body.innerText];
    for (const el of document.querySelectorAll('[title], [placeholder], [alt], [aria-label]')) {
      for (const name of ['title', 'placeholder', 'alt', 'aria-label']) {
        if (el.hasAttribute(name)) found.push(el.getAttribute(name));
      }
    }
    return found;
  });
  return texts.flatMap((t) => t.split('\n')).filter((line) => CYRILLIC.test(line));
}

async function assertEnglish(where, target = page) {
  assert.deepEqual(await russianLeft(target), [], where);
  assert.equal(await target.evaluate(() => document.documentElement.lang), 'en', where);
}

before(async () => {
  session = await openPanel({
    context: { locale: 'en-US' },
    ready: (p) => p.on('pageerror', (error) => pageErrors.push(String(error))),
    log: 'english.log',
  });
  ({ lab, browser, context, page, dialogs } = session);
});

after(() => session?.close());

test('the login page is English, with its error line', async () => {
  await page.goto(lab.url + '/login?error=1');
  assert.equal(await page.title(), 'Korvid - Sign in');
  assert.equal(await page.locator('.error').textContent(), 'Wrong username or password');
  assert.equal(await page.locator('button[type=submit]').textContent(), 'Sign in');
  await assertEnglish('login');
  await page.screenshot({ path: join(artifacts, 'login-english.png') });
});

test('a server and its clients read in English, with English plurals', async () => {
  await login(page, lab);
  const empty = page.locator('#servers-list .empty-state');
  await empty.waitFor();
  assert.equal(await empty.locator('h2').textContent(), 'No servers');
  await assertEnglish('empty state');

  await button(page.locator('.header'), '+ Server').click();
  await waitActive('create-server-modal');
  assert.equal(await page.locator('#server-address-preview').textContent(), 'Server address: 10.0.0.1/24');
  await assertEnglish('create dialog');
  await page.fill('#server-name', 'Home');
  await page.click('#create-server-modal button[type=submit]');
  await waitActive('create-server-modal', false);
  const section = serverSection('Home');
  await section.waitFor();
  assert.equal(await section.locator('.server-info span').nth(3).textContent(), '👥 0 clients');
  assert.match(await section.locator('.no-clients').textContent(), /^No clients\.\s*Add the first one$/);

  for (const [name, count] of [
    ['Laptop', '👥 1 client'],
    ['Phone', '👥 2 clients'],
  ]) {
    await button(section, '+ Client').click();
    await waitActive('add-client-modal');
    await page.fill('#client-name', name);
    await page.click('#add-client-modal button[type=submit]');
    await clientRow(name).waitFor();
    await eventually(async () => assert.equal(await section.locator('.server-info span').nth(3).textContent(), count));
  }
  const row = clientRow('Laptop');
  assert.deepEqual(await row.locator('.client-traffic span').allTextContents(), ['↓ 0 B', '↑ 0 B', '🕒 never']);
  assert.equal(await row.locator('.status-dot').getAttribute('title'), 'Not connected');
  assert.deepEqual(await row.locator('.client-actions button').allTextContents(), [
    '🔀 Ports',
    '✏️ Edit',
    '💾 Download',
    '📱 QR',
    '⏸ Disable',
    '✕ Delete',
    '🔗 Link',
  ]);
  await assertEnglish('server with clients');
});

test('the QR, edit and chart dialogs are English', async () => {
  await button(clientRow('Laptop'), '📱 QR').click();
  await waitActive('qr-modal');
  await eventually(async () =>
    assert.equal(await page.locator('#qr-image').evaluate((img) => img.complete && img.naturalWidth), 256)
  );
  await assertEnglish('QR dialog');
  await page.click('#qr-modal button:has-text("Close")');
  await waitActive('qr-modal', false);

  await button(clientRow('Laptop'), '✏️ Edit').click();
  await waitActive('edit-client-modal');
  assert.equal(await page.locator('#edit-client-modal h2').textContent(), 'Edit client');
  await assertEnglish('edit dialog');
  await page.fill('#edit-client-name', 'Work laptop');
  await page.fill('#edit-client-quota', '5');
  await page.selectOption('#edit-client-quota-period', 'monthly');
  await page.click('#edit-client-modal button[type=submit]');
  await waitActive('edit-client-modal', false);
  const row = clientRow('Work laptop');
  await row.waitFor();
  await eventually(async () => assert.match(await row.locator('.client-limits').textContent(), /0 B \/ 5 GB per month/));

  await row.locator('.client-lifetime button', { hasText: '📈' }).click();
  await waitActive('traffic-modal');
  assert.equal(await page.locator('#traffic-title').textContent(), 'Traffic: Work laptop');
  await eventually(async () => assert.match(await page.locator('#traffic-summary').textContent(), /^Total: ↓ /));
  const legend = await page.evaluate(() =>
    Chart.getChart(document.getElementById('traffic-canvas')).data.datasets.map((d) => d.label)
  );
  assert.deepEqual(legend, ['↓ Received', '↑ Sent']);
  for (const range of ['30 days', '1 year', '24 h']) {
    await page.click(`#traffic-tabs button:has-text("${range}")`);
    await eventually(async () => assert.equal(await page.locator('#traffic-tabs .btn.active').textContent(), range));
  }
  const labels = await page.evaluate(() => Chart.getChart(document.getElementById('traffic-canvas')).data.labels);
  assert.ok(labels.every((label) => !CYRILLIC.test(label)), labels.join());
  await assertEnglish('chart');
  await page.click('#traffic-modal button:has-text("Close")');
  await waitActive('traffic-modal', false);
});

test('confirmations and the page own errors are English', async () => {
  let seen = dialogs.seen.length;
  dialogs.answers.push(false);
  await button(clientRow('Phone'), '✕ Delete').click();
  assert.deepEqual(await dialogs.next(seen), { type: 'confirm', message: 'Delete client "Phone"?' });

  seen = dialogs.seen.length;
  dialogs.answers.push(false);
  await button(serverSection('Home').locator('.server-card'), '✕').click();
  assert.deepEqual(await dialogs.next(seen), {
    type: 'confirm',
    message: 'Delete server "Home"?\nAll its clients will be deleted!',
  });
  assert.equal(await clientRow('Phone').count(), 1, 'nothing was deleted');

  await page.click('[data-action="showPasswordModal"] >> nth=0');
  await waitActive('password-modal');
  await page.fill('#current-password', 'whatever-it-is');
  await page.fill('#new-password', 'a-new-password-1');
  await page.fill('#new-password-confirm', 'another-password-2');
  await page.click('#password-modal button[type=submit]');
  assert.equal(await page.locator('#password-error').textContent(), 'The new passwords do not match');
  await page.click('#password-modal button:has-text("Cancel")');
  await waitActive('password-modal', false);
});

test('the share page opens in English', async () => {
  await button(clientRow('Work laptop'), '🔗 Link').click();
  await waitActive('share-modal');
  await assertEnglish('share dialog');
  const link = await page.locator('#share-link').textContent();
  await page.click('#share-modal button:has-text("Close")');

  const share = await context.newPage();
  share.on('pageerror', (error) => pageErrors.push(String(error)));
  await share.goto(link);
  assert.equal(await share.title(), 'Korvid - Configuration');
  await assertEnglish('share page', share);
  await share.click('#show-qr');
  await eventually(async () => assert.equal(await share.locator('#note').textContent(), 'The link has been used.'));
  await share.reload();
  assert.equal(await share.title(), 'Korvid - Link not valid');
  await assertEnglish('used link', share);
  await share.close();
});

test('the switch goes to Russian and back, and the choice is kept', async () => {
  const lang = () => page.evaluate(() => document.documentElement.lang);
  await page.click('#lang-switch');
  await page.waitForURL(lab.url + '/');
  assert.equal(await lang(), 'ru');
  await button(page.locator('.header'), '+ Сервер').waitFor();
  assert.equal(await page.locator('#lang-switch').textContent(), '🌐 EN');
  await page.reload();
  assert.equal(await lang(), 'ru', 'the choice outlives a reload');
  await page.click('#lang-switch');
  await page.waitForURL(lab.url + '/');
  assert.equal(await lang(), 'en');
  await clientRow('Phone').waitFor();
  await assertEnglish('panel after switching back');
});

test('a Russian browser gets the Russian login without a switch until it switches', async () => {
  const ru = await browser.newContext({ locale: 'ru-RU' });
  const login = await ru.newPage();
  login.on('pageerror', (error) => pageErrors.push(String(error)));
  try {
    await login.goto(lab.url + '/login');
    assert.equal(await login.title(), 'Korvid - Вход');
    assert.equal(await login.locator('#lang-switch').count(), 0);

    // The address a Russian-browser user follows to switch.
    await login.goto(lab.url + '/lang?set=en&next=/login');
    assert.equal(login.url(), lab.url + '/login');
    assert.equal(await login.title(), 'Korvid - Sign in');
    await assertEnglish('switched login', login);
    await login.click('#lang-switch');
    await login.waitForURL(lab.url + '/login');
    assert.equal(await login.title(), 'Korvid - Вход');
    assert.equal(await login.locator('#lang-switch').textContent(), '🌐 EN');

    const other = await ru.newPage();
    await other.goto(lab.url + '/login');
    assert.equal(await other.title(), 'Korvid - Вход', 'the cookie keeps the choice');
    await login.click('#lang-switch');
    await other.reload();
    assert.equal(await other.title(), 'Korvid - Sign in');

    // Never off this panel: "/" without a session, so the login again.
    await login.goto(lab.url + '/lang?set=en&next=//example.com/');
    assert.equal(login.url(), lab.url + '/login');
  } finally {
    await ru.close();
  }
  assert.deepEqual(pageErrors, []);
});
