// The import dialog in headless Chromium against the real panel: a wg-quick
// file is uploaded, checked and imported; its peers show as clients without
// private keys; a file that cannot be read and one that conflicts are
// refused before anything is stored.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { artifacts, eventually, openPanel } from './helpers.mjs';

let session;
let lab;
let page;
let work;
let dialogs;
const posts = [];

const wg = (args, input) => execFileSync('wg', args, { input, encoding: 'utf8' }).trim();
const publicKey = () => wg(['pubkey'], wg(['genkey']));

function configFile(name, address, port) {
  const text =
    `[Interface]\nPrivateKey = ${wg(['genkey'])}\nAddress = ${address}\nListenPort = ${port}\n` +
    `PostUp = echo never\n\n# Alice phone\n[Peer]\nPublicKey = ${publicKey()}\nAllowedIPs = 10.61.0.2/32\n\n` +
    `# Bob <laptop>\n[Peer]\nPublicKey = ${publicKey()}\nAllowedIPs = 10.61.0.3/32\n\n` +
    `[Peer]\nPublicKey = ${publicKey()}\nAllowedIPs = 10.61.0.4/32\n`;
  const path = join(work, name);
  writeFileSync(path, text);
  return path;
}

const preview = () => page.locator('#import-preview');
const commitButton = () => page.locator('#import-commit');
const clientRow = (name) =>
  page.locator('.client-row').filter({ has: page.locator('.client-name strong').getByText(name, { exact: true }) });

async function openAndCheck(file) {
  await page.click('button[data-action=showImportModal]');
  await eventually(async () =>
    assert.ok(await page.locator('#import-modal').evaluate((el) => el.classList.contains('active')))
  );
  await page.setInputFiles('#import-file', file);
  await page.click('button[data-action=previewImport]');
}

before(async () => {
  work = mkdtempSync(join(tmpdir(), 'tunlark-import-'));
  session = await openPanel({
    ready: (p) =>
      p.on('request', (request) => {
        if (request.method() === 'POST') posts.push(new URL(request.url()).pathname);
      }),
    logIn: true,
    log: 'import-panel.log',
  });
  ({ lab, page, dialogs } = session);
});

after(async () => {
  await session?.close();
  if (work) rmSync(work, { recursive: true, force: true });
});

test('a file that is not a configuration is refused with its line, and nothing is stored', async () => {
  const bad = join(work, 'bad.conf');
  writeFileSync(bad, 'hello\n');
  await openAndCheck(bad);
  await eventually(async () =>
    assert.equal(await preview().textContent(), 'Ошибка: line 1: expected "Key = value": hello\n')
  );
  assert.equal(await commitButton().isDisabled(), true);
  await page.click('button[data-action=closeImportModal]');
  assert.deepEqual(posts, ['/login', '/api/import/preview']);
});

test('the preview names the server, the clients and the losses; the import creates them', async () => {
  await openAndCheck(configFile('wg0.conf', '10.61.0.1/24', 51961));
  await eventually(async () => assert.equal(await commitButton().isDisabled(), false));
  const text = await preview().textContent();
  assert.match(text, /Сервер: wg0 \(wg0\), 10\.61\.0\.1\/24, порт 51961/);
  assert.match(text, /Alice phone — 10\.61\.0\.2 \(без закрытого ключа\)/);
  assert.match(text, /Bob <laptop> — 10\.61\.0\.3/);
  assert.match(text, /Клиент 3 — 10\.61\.0\.4/);
  assert.match(text, /PostUp = echo never: команда не переносится и не выполняется/);
  await screenshot('import-preview.png');

  await page.fill('#import-name', 'Office');
  await page.click('#import-commit');
  await eventually(async () =>
    assert.equal(await page.locator('#import-modal').evaluate((el) => el.classList.contains('active')), false)
  );
  await clientRow('Alice phone').waitFor();
  for (const name of ['Alice phone', 'Bob <laptop>', 'Клиент 3']) {
    const row = clientRow(name);
    assert.equal(await row.locator('.no-key').textContent(), '🔑 нет ключа', name);
    assert.equal(await row.locator('button', { hasText: '💾 Скачать' }).isDisabled(), true, name);
    assert.equal(await row.locator('button', { hasText: '📱 QR' }).isDisabled(), true, name);
  }
  assert.ok(await page.locator('.server-title', { hasText: 'Office' }).count());
  await screenshot('import-done.png');
});

test('a new key lets the panel hand out the configuration of an imported client', async () => {
  const seen = dialogs.seen.length;
  await clientRow('Alice phone').locator('button', { hasText: '🔑 Новый ключ' }).click();
  const box = await dialogs.next(seen);
  assert.equal(box.type, 'confirm');
  assert.equal(box.message, 'Заменить ключ клиента "Alice phone"?\nУстройство со старой конфигурацией перестанет подключаться.');
  await eventually(async () => assert.equal(await clientRow('Alice phone').locator('.no-key').count(), 0));
  assert.equal(await clientRow('Alice phone').locator('button', { hasText: '💾 Скачать' }).isDisabled(), false);
  assert.equal(await clientRow('Bob <laptop>').locator('.no-key').count(), 1);
});

test('a conflicting file shows its conflicts and cannot be imported', async () => {
  await openAndCheck(configFile('other.conf', '10.61.0.1/24', 51961));
  await eventually(async () => assert.match(await preview().textContent(), /Конфликты/));
  const text = await preview().textContent();
  assert.match(text, /подсеть уже используется/);
  assert.equal(await commitButton().isDisabled(), true);
  await page.click('button[data-action=closeImportModal]');
  const servers = await page.evaluate(async () => (await (await fetch('/api/servers')).json()).length);
  assert.equal(servers, 1);
});

async function screenshot(name) {
  await page.screenshot({ path: join(artifacts, name) });
}
