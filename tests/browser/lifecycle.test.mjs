// Client limits and the backup download in headless Chromium, against the
// real tunlark running in the lab's namespaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, eventually, openPanel } from './helpers.mjs';

let session;
let lab;
let page;
let dialogs;

// The limits are checked after each 5-second statistics pass: allow three.
const waitPasses = (check) => eventually(check, 15000);

const row = () => page.locator('.client-row').first();

async function editLimits(fill) {
  await row().locator('button', { hasText: '✏️ Изменить' }).click();
  await page.locator('#edit-client-modal.active').waitFor();
  await fill();
  await page.click('#edit-client-modal button[type=submit]');
  await page.locator('#edit-client-modal.active').waitFor({ state: 'detached' }).catch(() => {});
}

before(async () => {
  session = await openPanel({ context: { acceptDownloads: true }, logIn: true });
  ({ lab, page, dialogs } = session);
  await page.click('text=+ Сервер');
  await page.fill('#server-name', 'Офис');
  await page.click('#create-server-modal button[type=submit]');
  await page.locator('.server-section').waitFor();
  await page.locator('.server-section button', { hasText: '+ Клиент' }).click();
  await page.fill('#client-name', 'phone');
  await page.click('#add-client-modal button[type=submit]');
  await row().waitFor();
});

after(() => session?.close());

test('an expiry and a quota set in the edit dialog show in the row', async () => {
  await editLimits(async () => {
    await page.fill('#edit-client-expires', '2099-01-01T12:00');
    await page.fill('#edit-client-quota', '2');
    await page.selectOption('#edit-client-quota-period', 'monthly');
    await page.fill('#edit-client-quota-day', '5');
  });
  await waitPasses(async () => {
    const text = await row().locator('.client-limits').innerText();
    assert.match(text, /📦 0 B \/ 2 GB в месяц/);
    assert.match(text, /⏳ \d+ дн\./);
  });
  assert.equal(await row().locator('.quota-bar').count(), 1);
  // The dialog shows what is stored.
  await row().locator('button', { hasText: '✏️ Изменить' }).click();
  assert.equal(await page.inputValue('#edit-client-expires'), '2099-01-01T12:00');
  assert.equal(await page.inputValue('#edit-client-quota'), '2');
  assert.equal(await page.inputValue('#edit-client-quota-period'), 'monthly');
  assert.equal(await page.inputValue('#edit-client-quota-day'), '5');
  await page.click('#edit-client-modal [data-action=closeEditClientModal]');
  await page.screenshot({ path: join(artifacts, 'limits-row.png') });
});

test('a day of the month out of range is refused before anything is sent', async () => {
  const posted = [];
  const listen = (request) => {
    if (request.method() === 'POST') posted.push(new URL(request.url()).pathname);
  };
  page.on('request', listen);
  await row().locator('button', { hasText: '✏️ Изменить' }).click();
  await page.fill('#edit-client-quota-day', '40');
  await page.click('#edit-client-modal button[type=submit]');
  await new Promise((r) => setTimeout(r, 500));
  page.off('request', listen);
  assert.deepEqual(posted, []);
  assert.equal(await page.locator('#edit-client-modal').evaluate((el) => el.classList.contains('active')), true);
  await page.click('#edit-client-modal [data-action=closeEditClientModal]');
});

test('a passed expiry switches the client off and a switch-on is refused with a message', async () => {
  await editLimits(async () => {
    const past = new Date(Date.now() - 60000);
    const pad = (n) => String(n).padStart(2, '0');
    await page.fill('#edit-client-expires',
      `${past.getFullYear()}-${pad(past.getMonth() + 1)}-${pad(past.getDate())}T${pad(past.getHours())}:${pad(past.getMinutes())}`);
    await page.fill('#edit-client-quota-day', '5');
  });
  await waitPasses(async () => {
    assert.equal(await row().locator('button', { hasText: '▶ Включить' }).count(), 1);
    assert.match(await row().locator('.client-limits').innerText(), /⏰ истёк/);
  });
  const since = dialogs.seen.length;
  await row().locator('button', { hasText: '▶ Включить' }).click();
  const box = await dialogs.next(since);
  assert.equal(box.message.trim(), 'Client has expired: clear its expiry or move it into the future first');
  assert.match(lab.panelLog(), /⏰ Клиент phone отключён: истёк срок действия/);
});

test('the header button downloads a backup of the panel', async () => {
  const [download] = await Promise.all([page.waitForEvent('download'), page.click('text=💾 Резервная копия')]);
  assert.match(download.suggestedFilename(), /^tunlark-backup-\d{8}-\d{6}\.json$/);
  const doc = JSON.parse(readFileSync(await download.path(), 'utf8'));
  assert.equal(doc.format, 'tunlark-backup');
  assert.deepEqual(Object.keys(doc.files).sort(), ['config.json', 'db.json', 'tunlark.db']);
});
