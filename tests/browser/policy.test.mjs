// The isolation switch, the access rules and the speed limits as a user
// sets them in the panel, in headless Chromium against the real tunlark.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { eventually, openPanel } from './helpers.mjs';

let session;
let lab;
let page;
let dialogs;

const row = () => page.locator('.client-row');
const isolation = () => page.locator('.server-section button', { hasText: 'Изоляция' });
const api = (path) => page.evaluate(async (p) => (await fetch(p)).json(), path);

before(async () => {
  session = await openPanel({ logIn: true, log: 'policy-panel.log' });
  ({ lab, page, dialogs } = session);
  await page.click('button:has-text("+ Сервер")');
  await page.fill('#server-name', 'Office');
  await page.click('#create-server-modal button[type=submit]');
  await page.locator('.server-section').waitFor();
  await page.click('.server-section button:has-text("+ Клиент")');
  await page.fill('#client-name', 'phone');
  await page.click('#add-client-modal button[type=submit]');
  await row().waitFor();
});

after(() => session?.close());

test('the server card switches isolation on and off', async () => {
  assert.equal((await isolation().textContent()).trim(), '🔓 Изоляция');
  await isolation().click();
  await eventually(async () => assert.equal((await isolation().textContent()).trim(), '🔒 Изоляция'));
  const servers = (await api('/api/policies')).servers;
  assert.equal(servers.length, 1);
  assert.equal(servers[0].isolated, true);
  await isolation().click();
  await eventually(async () => assert.equal((await isolation().textContent()).trim(), '🔓 Изоляция'));
  assert.deepEqual((await api('/api/policies')).servers, []);
});

test('the edit dialog sets rules and speeds, the row shows the speeds', async () => {
  assert.equal(await row().locator('.client-speed').count(), 0);
  await row().locator('button', { hasText: 'Изменить' }).click();
  await page.fill('#edit-client-rules', '192.0.2.2:80/tcp\n10.0.0.0/8');
  await page.fill('#edit-client-down', '2000');
  await page.fill('#edit-client-up', '1000');
  await page.click('#edit-client-modal button[type=submit]');
  await eventually(async () =>
    assert.equal((await row().locator('.client-speed').textContent()).trim(), '🚦 ↓ 2000 ↑ 1000 кбит/с'),
  );
  const client = (await api('/api/policies')).clients[0];
  assert.deepEqual(client.rules, ['192.0.2.2/32:80/tcp', '10.0.0.0/8']);

  // The dialog opens with what is stored; a bad entry is refused with its reason.
  await row().locator('button', { hasText: 'Изменить' }).click();
  assert.equal(await page.inputValue('#edit-client-rules'), '192.0.2.2/32:80/tcp\n10.0.0.0/8');
  assert.equal(await page.inputValue('#edit-client-down'), '2000');
  const seen = dialogs.seen.length;
  await page.fill('#edit-client-rules', '192.0.2.2:99999');
  await page.click('#edit-client-modal button[type=submit]');
  const box = await dialogs.next(seen);
  assert.match(box.message, /^Ошибка: Invalid rules: entry "192\.0\.2\.2:99999"/);
  assert.ok(await page.locator('#edit-client-modal').evaluate((el) => el.classList.contains('active')));

  // Emptied fields take the rules and the limits away.
  await page.fill('#edit-client-rules', '');
  await page.fill('#edit-client-down', '');
  await page.fill('#edit-client-up', '');
  await page.click('#edit-client-modal button[type=submit]');
  await eventually(async () => assert.equal(await row().locator('.client-speed').count(), 0));
  assert.deepEqual((await api('/api/policies')).clients, []);
});
