// A client's own settings in the edit dialog, in headless Chromium against
// the real tunlark running in the lab's namespaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, eventually, openPanel } from './helpers.mjs';

let session;
let lab;
let page;
let dialogs;

const row = (name) => page.locator('.client-row', { hasText: name }).first();

async function openEdit(name) {
  await row(name).locator('button', { hasText: '✏️ Изменить' }).click();
  await page.locator('#edit-client-modal.active').waitFor();
}

// The client's id and its settings as the API answers them.
async function settingsOf(name) {
  return page.evaluate(async (clientName) => {
    const clients = await (await fetch('/api/clients')).json();
    const client = clients.find((c) => c.name === clientName);
    const settings = await (await fetch('/api/client/settings?id=' + client.id)).json();
    const text = await (await fetch('/api/client/download?id=' + client.id)).text();
    return { settings, text };
  }, name);
}

// The POSTs the page sends while `action` runs.
async function postsDuring(action) {
  const posted = [];
  const listen = (request) => {
    if (request.method() === 'POST') posted.push(new URL(request.url()).pathname);
  };
  page.on('request', listen);
  await action();
  await new Promise((r) => setTimeout(r, 500));
  page.off('request', listen);
  return posted;
}

before(async () => {
  session = await openPanel({ context: { viewport: { width: 1280, height: 900 } }, logIn: true });
  ({ lab, page, dialogs } = session);
  await page.click('text=+ Сервер');
  await page.fill('#server-name', 'Офис');
  await page.click('#create-server-modal button[type=submit]');
  await page.locator('.server-section').waitFor();
  for (const name of ['router', 'phone']) {
    await page.locator('.server-section button', { hasText: '+ Клиент' }).click();
    await page.fill('#client-name', name);
    await page.click('#add-client-modal button[type=submit]');
    await row(name).waitFor();
  }
});

after(() => session?.close());

test('a client without settings shows today\'s choices and saving sends no settings', async () => {
  await openEdit('phone');
  await eventually(async () => assert.equal(await page.inputValue('#edit-client-routes-mode'), 'all'));
  assert.equal(await page.locator('#edit-client-routes-group').isHidden(), true);
  assert.match(await page.locator('#edit-client-modal .form-note').innerText(), /доступ они не ограничивают/);
  const posted = await postsDuring(() => page.click('#edit-client-modal button[type=submit]'));
  assert.deepEqual(posted, ['/api/client/update']);
});

test('the VPN-only choice, DNS, MTU, keep-alive and a LAN are stored and shown again', async () => {
  await openEdit('router');
  await page.selectOption('#edit-client-routes-mode', 'vpn');
  await page.fill('#edit-client-dns', '10.0.0.1');
  await page.fill('#edit-client-mtu', '1380');
  await page.fill('#edit-client-keepalive', '25');
  await page.fill('#edit-client-networks', '192.168.50.0/24');
  await page.click('#edit-client-modal button[type=submit]');
  await page.locator('#edit-client-modal.active').waitFor({ state: 'detached' });

  const { settings, text } = await settingsOf('router');
  assert.deepEqual(settings.routes, ['10.0.0.0/24']);
  assert.equal(settings.dns, '10.0.0.1');
  assert.deepEqual(settings.networks, ['192.168.50.0/24']);
  assert.match(text, /\nDNS = 10\.0\.0\.1\nMTU = 1380\n/);
  assert.match(text, /\nAllowedIPs = 10\.0\.0\.0\/24\nPersistentKeepalive = 25\n$/);

  await openEdit('router');
  await eventually(async () => assert.equal(await page.inputValue('#edit-client-routes-mode'), 'vpn'));
  assert.equal(await page.inputValue('#edit-client-dns'), '10.0.0.1');
  assert.equal(await page.inputValue('#edit-client-mtu'), '1380');
  assert.equal(await page.inputValue('#edit-client-networks'), '192.168.50.0/24');
  await page.screenshot({ path: join(artifacts, 'client-settings-dialog.png') });
  // Own networks show their field; "no DNS" takes the DNS field out.
  await page.selectOption('#edit-client-routes-mode', 'custom');
  assert.equal(await page.locator('#edit-client-routes-group').isVisible(), true);
  await page.fill('#edit-client-routes', '10.0.0.0/24, 172.16.0.0/12');
  await page.check('#edit-client-no-dns');
  assert.equal(await page.locator('#edit-client-dns').isDisabled(), true);
  await page.click('#edit-client-modal button[type=submit]');
  await page.locator('#edit-client-modal.active').waitFor({ state: 'detached' });
  const changed = await settingsOf('router');
  assert.deepEqual(changed.settings.routes, ['10.0.0.0/24', '172.16.0.0/12']);
  assert.equal(changed.settings.dns, 'none');
  assert.doesNotMatch(changed.text, /DNS =/);
});

test('an overlapping network is refused with the panel\'s message and the dialog stays', async () => {
  await openEdit('phone');
  await eventually(async () => assert.equal(await page.inputValue('#edit-client-routes-mode'), 'all'));
  await page.fill('#edit-client-networks', '192.168.50.128/25');
  const since = dialogs.seen.length;
  await page.click('#edit-client-modal button[type=submit]');
  const box = await dialogs.next(since);
  assert.equal(box.message.trim(),
    'Ошибка: Invalid networks: 192.168.50.128/25 overlaps 192.168.50.0/24, a network behind client "router"');
  assert.equal(await page.locator('#edit-client-modal').evaluate((el) => el.classList.contains('active')), true);
  await page.click('#edit-client-modal [data-action=closeEditClientModal]');
  assert.deepEqual((await settingsOf('phone')).settings.networks, []);
});
