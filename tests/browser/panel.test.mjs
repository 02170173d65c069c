// A user's path through the panel in headless Chromium, against the real
// tunlark running in the lab's namespaces.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { artifacts, eventually, login, openPanel, transitionsDone, waitUntil } from './helpers.mjs';

// Shows literally only if every place that puts it into markup or into an
// action escapes it.
// Within the 64 bytes a name may have.
const HOSTILE = `Q"u't<b>b</b>\\ & &amp;</div><img src=x onerror="window.__xss=1">`;

let session;
let lab;
let browser;
let page;
let dialogs;
const posts = [];

const serverSection = (name) =>
  page.locator('.server-section').filter({ has: page.locator('.server-title').getByText(name, { exact: true }) });
const clientRow = (name) =>
  page.locator('.client-row').filter({ has: page.locator('.client-name strong').getByText(name, { exact: true }) });
const button = (scope, text) => scope.locator('button', { hasText: text });
// Grows the window to the page's height for the picture: a full-page capture
// would stretch the fixed background and repeat the sticky header.
async function screenshot(name) {
  const size = page.viewportSize();
  const height = await page.evaluate(() => document.documentElement.scrollHeight);
  await page.setViewportSize({ width: size.width, height: Math.max(size.height, height) });
  await page.screenshot({ path: join(artifacts, name) });
  await page.setViewportSize(size);
}

const isActive = (id) => page.locator('#' + id).evaluate((el) => el.classList.contains('active'));
const value = (id) => page.locator('#' + id).inputValue();

async function waitActive(id, active = true) {
  await eventually(async () => assert.equal(await isActive(id), active, id));
}

async function createServer(name, port) {
  await page.fill('#server-name', name);
  if (port !== undefined) await page.fill('#server-port', String(port));
  await page.click('#create-server-modal button[type=submit]');
}

async function addClient(serverName, name, comment = '') {
  await button(serverSection(serverName), '+ Клиент').click();
  await waitActive('add-client-modal');
  await page.fill('#client-name', name);
  await page.fill('#client-comment', comment);
  await page.click('#add-client-modal button[type=submit]');
  await clientRow(name).waitFor();
}

before(async () => {
  session = await openPanel({
    context: { acceptDownloads: true },
    ready: (p) =>
      p.on('request', (request) => {
        if (request.method() === 'POST') posts.push(new URL(request.url()).pathname);
      }),
    log: 'panel.log',
  });
  ({ lab, browser, page, dialogs } = session);
});

after(() => session?.close());

test('the login page shows its error line only for a non-empty error parameter', async () => {
  const context = await browser.newContext();
  const login = await context.newPage();
  const sent = [];
  login.on('request', (request) => request.method() === 'POST' && sent.push(request.url()));
  const errorLine = login.locator('.error');
  try {
    for (const [query, shown] of [
      ['', false],
      ['?error=', false],
      ['?error', false],
      ['?error=1', true],
      ['?error=0', true],
      ['?x=1&error=no', true],
    ]) {
      await login.goto(lab.url + '/login' + query);
      assert.equal(await login.title(), 'Korvid - Вход', query);
      assert.equal(await errorLine.count(), shown ? 1 : 0, query);
      if (!shown) continue;
      assert.equal(await errorLine.textContent(), 'Неверный логин или пароль', query);
      // It stands between the heading block and the form.
      const between = await errorLine.evaluate((el) => {
        const header = document.querySelector('.login-header').getBoundingClientRect();
        const line = el.getBoundingClientRect();
        return header.bottom <= line.top && line.bottom <= document.querySelector('form').getBoundingClientRect().top;
      });
      assert.ok(between, query);
    }

    // The browser refuses an empty field and sends nothing: a refused
    // submit marks the empty fields invalid, which the page hears.
    await login.goto(lab.url + '/login');
    // The browser moves the focus to the autofocus field at a rendering step
    // that may come after the load.
    await eventually(async () => assert.equal(await login.evaluate(() => document.activeElement.id), 'username'));
    await login.evaluate(() => {
      window.refused = [];
      for (const field of document.querySelectorAll('input')) {
        field.addEventListener('invalid', () => window.refused.push(field.id));
      }
    });
    const refused = async (ids) => {
      await waitUntil('the browser refuses the empty ' + ids.join(' and '), async () =>
        login.evaluate(() => window.refused.length > 0)
      );
      assert.deepEqual(await login.evaluate(() => window.refused.splice(0)), ids);
    };
    await login.click('button[type=submit]');
    await refused(['username', 'password']);
    await login.fill('#username', lab.user);
    await login.click('button[type=submit]');
    await refused(['password']);
    assert.deepEqual(sent, []);
    assert.equal(login.url(), lab.url + '/login');

    // A wrong password comes back with the error line and no session.
    await login.fill('#password', lab.password + 'x');
    await Promise.all([login.waitForURL(lab.url + '/login?error=1'), login.click('button[type=submit]')]);
    assert.equal(await errorLine.textContent(), 'Неверный логин или пароль');
    assert.deepEqual(await context.cookies(), []);
  } finally {
    await context.close();
  }
});

test('logging in shows the empty state', async () => {
  await login(page, lab);
  const empty = page.locator('#servers-list .empty-state');
  await empty.waitFor();
  assert.equal(await empty.locator('h2').textContent(), 'Нет серверов');
  assert.equal(await empty.locator('p').textContent(), 'Создайте новый сервер или импортируйте существующий');
  assert.equal(await button(empty, 'Создать сервер').count(), 1);
  assert.equal(await page.title(), 'Korvid');
  for (const id of ['create-server-modal', 'add-client-modal', 'edit-client-modal', 'qr-modal', 'portforward-modal']) {
    assert.equal(await isActive(id), false, id);
  }
});

test('text fields are capped at the lengths the server takes', async () => {
  const caps = await page.evaluate(() =>
    ['server-name', 'server-dns', 'client-name', 'client-comment', 'edit-client-name', 'edit-client-comment', 'pf-description'].map(
      (id) => [id, document.getElementById(id).maxLength]
    )
  );
  assert.deepEqual(caps, [
    ['server-name', 64],
    ['server-dns', 128],
    ['client-name', 64],
    ['client-comment', 256],
    ['edit-client-name', 64],
    ['edit-client-comment', 256],
    ['pf-description', 128],
  ]);
});

test('the first server gets 10.0.0.1 and port 50000 proposed', async () => {
  await button(page.locator('.empty-state'), 'Создать сервер').click();
  await waitActive('create-server-modal');
  assert.equal(await value('server-address'), '10.0.0.1');
  assert.equal(await value('server-port'), '50000');
  assert.equal(await value('server-dns'), '8.8.8.8, 1.1.1.1');
  assert.equal(await page.locator('#server-address-preview').textContent(), 'Адрес сервера: 10.0.0.1/24');
  await page.fill('#server-address', '10.9.0.1');
  assert.equal(await page.locator('#server-address-preview').textContent(), 'Адрес сервера: 10.9.0.1/24');
  await page.fill('#server-address', '10.0.0.1');
  await page.screenshot({ path: join(artifacts, 'dialog-light.png') });

  await createServer('Дом');
  await waitActive('create-server-modal', false);
  const section = serverSection('Дом');
  await section.waitFor();
  assert.deepEqual(await section.locator('.server-info span').allTextContents(), [
    '🔌 wg0',
    '📡 10.0.0.1/24',
    '🌐 50000',
    '👥 0 клиентов',
  ]);
  assert.equal(await section.locator('.status-dot.status-on').count(), 1);
  assert.match(await section.locator('.no-clients').textContent(), /^Нет клиентов\.\s*Добавить первого$/);
  assert.equal(await value('server-name'), '', 'the name is cleared after a creation');
});

test('a taken port is refused with the server message and the dialog stays open', async () => {
  await button(page.locator('.header'), '+ Сервер').click();
  await waitActive('create-server-modal');
  assert.equal(await value('server-address'), '11.0.0.1');
  assert.equal(await value('server-port'), '50001');

  const seen = dialogs.seen.length;
  await createServer(HOSTILE, 50000);
  assert.deepEqual(await dialogs.next(seen), { type: 'alert', message: 'Ошибка: порт 50000 уже используется\n' });
  assert.equal(await isActive('create-server-modal'), true);
  assert.equal(await value('server-name'), HOSTILE);
  assert.equal(await value('server-address'), '11.0.0.1');

  await createServer(HOSTILE, 50001);
  await waitActive('create-server-modal', false);
  const section = serverSection(HOSTILE);
  await section.waitFor();
  assert.equal(await section.locator('.server-title').textContent(), HOSTILE);
  assert.deepEqual((await section.locator('.server-info span').allTextContents()).slice(1, 3), [
    '📡 11.0.0.1/24',
    '🌐 50001',
  ]);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.equal(await page.locator('#servers-list img').count(), 0);
});

test('the add-client dialog keeps its text on a backdrop click and clears it on cancel', async () => {
  const section = serverSection('Дом');
  await section.locator('.no-clients a', { hasText: 'Добавить первого' }).click();
  await waitActive('add-client-modal');
  await page.fill('#client-name', 'черновик');
  await page.locator('#add-client-modal').click({ position: { x: 5, y: 5 } });
  await waitActive('add-client-modal', false);

  await button(section, '+ Клиент').click();
  await waitActive('add-client-modal');
  assert.equal(await value('client-name'), 'черновик');
  await page.click('#add-client-modal button:has-text("Отмена")');
  await waitActive('add-client-modal', false);
  assert.equal(await value('client-name'), '');
});

test('a new client shows its row with address, traffic and status', async () => {
  await addClient('Дом', 'Laptop Work', 'рабочий ноутбук');
  assert.equal(await value('client-name'), '');
  assert.equal(await value('client-comment'), '');
  const row = clientRow('Laptop Work');
  assert.equal(await row.locator('.client-comment').textContent(), 'рабочий ноутбук');
  assert.equal(await row.locator('.client-addr .mono').textContent(), 'VPN: 10.0.0.2');
  assert.deepEqual(await row.locator('.client-traffic span').allTextContents(), ['↓ 0 B', '↑ 0 B', '🕒 никогда']);
  assert.deepEqual(await row.locator('.client-traffic span').evaluateAll((els) => els.map((e) => e.title)), [
    'Получено',
    'Отправлено',
    'Последнее подключение',
  ]);
  assert.equal(await row.locator('.status-dot').getAttribute('title'), 'Не подключен');
  assert.deepEqual(await row.locator('.client-actions button').allTextContents(), [
    '🔀 Порты',
    '✏️ Изменить',
    '💾 Скачать',
    '📱 QR',
    '⏸ Отключить',
    '✕ Удалить',
    '🔗 Ссылка',
  ]);
  // At this width they stand on one line.
  const tops = await row.locator('.client-actions button').evaluateAll((els) => els.map((b) => b.getBoundingClientRect().top));
  assert.equal(new Set(tops).size, 1, 'one line of buttons: ' + tops);
  assert.equal(
    await serverSection('Дом').locator('.server-info span').nth(3).textContent(),
    '👥 1 клиентов'
  );
});

test('editing a client changes its name and comment', async () => {
  await addClient('Дом', 'Телефон');
  await button(clientRow('Телефон'), '✏️ Изменить').click();
  await waitActive('edit-client-modal');
  assert.equal(await value('edit-client-name'), 'Телефон');
  assert.equal(await value('edit-client-comment'), '');
  await page.fill('#edit-client-name', 'Телефон Анны');
  await page.fill('#edit-client-comment', 'Pixel');
  await page.click('#edit-client-modal button[type=submit]');
  await waitActive('edit-client-modal', false);
  const row = clientRow('Телефон Анны');
  await row.waitFor();
  assert.equal(await row.locator('.client-comment').textContent(), 'Pixel');
  assert.equal(await clientRow('Телефон').count(), 0);
});

test('a client and a server switch off and on', async () => {
  const row = clientRow('Телефон Анны');
  await button(row, '⏸ Отключить').click();
  await button(row, '▶ Включить').waitFor();
  assert.match(await button(row, '▶ Включить').getAttribute('class'), /btn-success/);
  await button(row, '▶ Включить').click();
  await button(row, '⏸ Отключить').waitFor();

  const card = serverSection('Дом').locator('.server-card');
  await button(card, '⏸').click();
  await eventually(async () => assert.equal(await card.locator('.status-dot.status-off').count(), 1));
  assert.match(await button(card, '▶').getAttribute('class'), /btn-success/);
  await button(card, '▶').click();
  await eventually(async () => assert.equal(await card.locator('.status-dot.status-on').count(), 1));
  assert.equal(await button(card, '⏸').count(), 1);
});

test('the QR dialog loads the image of the configuration', async () => {
  await button(clientRow('Laptop Work'), '📱 QR').click();
  await waitActive('qr-modal');
  const size = await eventually(async () => {
    const s = await page.locator('#qr-image').evaluate((img) => [img.complete, img.naturalWidth, img.naturalHeight]);
    assert.deepEqual(s, [true, 256, 256]);
    return s;
  });
  assert.deepEqual(size, [true, 256, 256]);
  await page.screenshot({ path: join(artifacts, 'qr-light.png') });
  await page.click('#qr-modal button:has-text("Закрыть")');
  await waitActive('qr-modal', false);
});

test('the configuration downloads as a file and the panel stays', async () => {
  const [download] = await Promise.all([
    page.waitForEvent('download'),
    button(clientRow('Laptop Work'), '💾 Скачать').click(),
  ]);
  assert.equal(download.suggestedFilename(), 'Laptop_Work.conf');
  const text = readFileSync(await download.path(), 'utf8');
  assert.match(text, /^\[Interface\]\n/);
  assert.match(text, /\nAddress = 10\.0\.0\.2\/32\n/);
  assert.match(text, /\nEndpoint = 192\.0\.2\.1:50000\n/);
  assert.equal(page.url(), lab.url + '/');
  await clientRow('Laptop Work').waitFor();
});

test('port forwards are added, described, refused on conflict and removed', async () => {
  const row = clientRow('Laptop Work');
  await button(row, '🔀 Порты').click();
  await waitActive('portforward-modal');
  assert.equal(await page.locator('#portforward-list').textContent(), 'Нет пробросов портов');
  assert.equal(await value('pf-protocol'), 'tcp');

  const list = page.locator('#portforward-list .pf-row');
  const addForward = async (port, protocol, description) => {
    await page.fill('#pf-port', String(port));
    await page.selectOption('#pf-protocol', protocol);
    await page.fill('#pf-description', description);
    await page.click('#portforward-form button[type=submit]');
  };
  await addForward(22, 'tcp', 'SSH');
  await eventually(async () => assert.equal(await list.count(), 1));
  assert.equal(await value('pf-port'), '');
  assert.equal(await value('pf-description'), '');

  const seen = dialogs.seen.length;
  await addForward(22, 'tcp', 'again');
  assert.deepEqual(await dialogs.next(seen), { type: 'alert', message: 'Ошибка: порт 22/tcp уже используется\n' });
  assert.equal(await list.count(), 1);

  await addForward(53, 'both', 'DNS');
  await eventually(async () => assert.equal(await list.count(), 2));
  assert.deepEqual(await list.locator('.pf-port-num').allTextContents(), ['22', '53']);
  assert.deepEqual(await list.locator('.pf-proto-name').allTextContents(), ['TCP', 'TCP/UDP']);
  assert.deepEqual(await list.locator('.port-input').evaluateAll((els) => els.map((e) => e.value)), ['SSH', 'DNS']);

  // A new description is saved by the server and survives a reload.
  const input = list.nth(0).locator('.port-input');
  await input.fill('Secure shell');
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/client/portforward/update')),
    input.press('Tab'),
  ]);
  assert.equal(reply.status(), 200, await reply.text());
  await page.click('#portforward-modal button:has-text("Закрыть")');
  await waitActive('portforward-modal', false);
  assert.equal(await value('pf-port'), '');
  assert.equal(await value('pf-protocol'), 'both', 'the protocol keeps its choice');
  await page.reload();
  await eventually(async () =>
    assert.equal(await row.locator('.client-forwards').textContent(), '🌐 22 (Secure shell) • 53 (DNS)')
  );
  await button(row, '🔀 Порты').click();
  await waitActive('portforward-modal');
  assert.equal(await list.nth(0).locator('.port-input').inputValue(), 'Secure shell');

  // Cancelling the confirmation sends nothing: once the confirmed removal
  // that follows has shown, its post is the only one since.
  const before = posts.length;
  let asked = dialogs.seen.length;
  dialogs.answers.push(false);
  await button(list.nth(1), '✕').click();
  assert.deepEqual(await dialogs.next(asked), { type: 'confirm', message: 'Удалить проброс порта 53/both?' });
  assert.equal(await list.count(), 2);

  asked = dialogs.seen.length;
  await button(list.nth(1), '✕').click();
  assert.deepEqual(await dialogs.next(asked), { type: 'confirm', message: 'Удалить проброс порта 53/both?' });
  await eventually(async () => assert.deepEqual(await list.locator('.pf-port-num').allTextContents(), ['22']));
  assert.deepEqual(posts.slice(before), ['/api/client/portforward/remove'], 'the cancelled removal sent nothing');
  await page.click('#portforward-modal button:has-text("Закрыть")');
  await eventually(async () =>
    assert.equal(await row.locator('.client-forwards').textContent(), '🌐 22 (Secure shell)')
  );
});

test('a name full of quotes and angle brackets shows literally and its buttons work', async () => {
  await addClient(HOSTILE, HOSTILE, HOSTILE);
  const row = clientRow(HOSTILE);
  assert.equal(await row.locator('.client-name strong').textContent(), HOSTILE);
  assert.equal(await row.locator('.client-comment').textContent(), HOSTILE);
  assert.equal(await page.locator('#servers-list img').count(), 0);

  await button(row, '✏️ Изменить').click();
  await waitActive('edit-client-modal');
  assert.equal(await value('edit-client-name'), HOSTILE);
  assert.equal(await value('edit-client-comment'), HOSTILE);
  await page.click('#edit-client-modal button:has-text("Отмена")');
  await waitActive('edit-client-modal', false);

  await button(row, '🔀 Порты').click();
  await waitActive('portforward-modal');
  await page.fill('#pf-port', '8443');
  await page.fill('#pf-description', HOSTILE);
  await page.click('#portforward-form button[type=submit]');
  const forward = page.locator('#portforward-list .pf-row');
  await eventually(async () => assert.equal(await forward.count(), 1));
  assert.equal(await forward.locator('.port-input').inputValue(), HOSTILE);
  await page.click('#portforward-modal button:has-text("Закрыть")');
  await eventually(async () =>
    assert.equal(await row.locator('.client-forwards').textContent(), '🌐 8443 (' + HOSTILE + ')')
  );

  await button(row, '⏸ Отключить').click();
  await button(row, '▶ Включить').waitFor();

  const asked = dialogs.seen.length;
  dialogs.answers.push(false);
  await button(row, '✕ Удалить').click();
  assert.deepEqual(await dialogs.next(asked), { type: 'confirm', message: 'Удалить клиента "' + HOSTILE + '"?' });
  assert.equal(await row.count(), 1);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
});

test('without a server list the create-server dialog falls back to 10.0.0.1 and 50000', async () => {
  await page.route('**/api/servers', (route) => route.abort());
  try {
    await button(page.locator('.header'), '+ Сервер').click();
    await waitActive('create-server-modal');
    assert.equal(await value('server-address'), '10.0.0.1');
    assert.equal(await value('server-port'), '50000');
  } finally {
    await page.unroute('**/api/servers');
  }
  await page.click('#create-server-modal button:has-text("Отмена")');
  await waitActive('create-server-modal', false);
});

test('the theme switch is kept after a reload', async () => {
  await screenshot('panel-light.png');
  const dark = () => page.evaluate(() => document.body.classList.contains('dark'));
  assert.equal(await dark(), false);
  await button(page.locator('.header'), '🌓 Тема').click();
  assert.equal(await dark(), true);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'dark');
  await page.reload();
  await clientRow('Laptop Work').waitFor();
  await eventually(async () => assert.equal(await dark(), true));
  await transitionsDone(page);
  await screenshot('panel-dark.png');

  await button(clientRow('Laptop Work'), '🔀 Порты').click();
  await waitActive('portforward-modal');
  await page.screenshot({ path: join(artifacts, 'dialog-dark.png') });
  await page.click('#portforward-modal button:has-text("Закрыть")');

  await button(page.locator('.header'), '🌓 Тема').click();
  assert.equal(await dark(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem('theme')), 'light');
  await page.reload();
  await clientRow('Laptop Work').waitFor();
  assert.equal(await dark(), false);
});

test('a narrow window stacks the client rows and shares the buttons', async () => {
  await page.setViewportSize({ width: 390, height: 844 });
  const row = clientRow('Laptop Work');
  await row.waitFor();
  const layout = await row.evaluate((el) => {
    const actions = el.querySelector('.client-actions').getBoundingClientRect();
    const boxes = [...el.querySelectorAll('.client-actions button:not(.client-share)')].map((b) => b.getBoundingClientRect());
    const share = el.querySelector('.client-actions .client-share').getBoundingClientRect();
    return {
      row: getComputedStyle(el).flexDirection,
      info: getComputedStyle(el.querySelector('.client-info')).flexDirection,
      width: actions.width,
      buttons: boxes.map((b) => ({ width: b.width, left: b.left - actions.left, top: b.top })),
      share: { width: share.width, left: share.left - actions.left, top: share.top },
    };
  });
  assert.ok(layout.share.left < 1 && Math.abs(layout.share.width - layout.width) < 1, 'the link button spans the row');
  assert.ok(layout.share.top > Math.max(...layout.buttons.map((b) => b.top)), 'under the other buttons');
  assert.equal(layout.row, 'column');
  assert.equal(layout.info, 'column');
  const widths = layout.buttons.map((b) => b.width);
  assert.ok(Math.max(...widths) - Math.min(...widths) < 1, 'the buttons have one width: ' + widths);
  // Each line of buttons spans the row from edge to edge.
  for (const top of new Set(layout.buttons.map((b) => b.top))) {
    const line = layout.buttons.filter((b) => b.top === top);
    assert.ok(line[0].left < 1, 'a line starts at the left edge');
    const last = line[line.length - 1];
    assert.ok(Math.abs(last.left + last.width - layout.width) < 1, 'a line ends at the right edge');
  }
  assert.ok(
    await page.evaluate(() => document.documentElement.scrollWidth <= window.innerWidth),
    'nothing sticks out sideways'
  );
  await screenshot('panel-narrow.png');

  // The dark page, captured whole as a phone scrolls it: no light band
  // anywhere beside or between the cards.
  await page.evaluate(() => document.body.classList.add('dark'));
  await transitionsDone(page);
  const shot = (await page.screenshot({ fullPage: true })).toString('base64');
  const light = await page.evaluate(async (png) => {
    const img = new Image();
    img.src = 'data:image/png;base64,' + png;
    await img.decode();
    const canvas = document.createElement('canvas');
    canvas.width = img.width;
    canvas.height = img.height;
    const context = canvas.getContext('2d');
    context.drawImage(img, 0, 0);
    const found = [];
    for (let y = 0; y < img.height; y += 10) {
      const [r, g, b] = context.getImageData(5, y, 1, 1).data;
      if (r + g + b > 300) found.push(y);
    }
    return { found, height: img.height };
  }, shot);
  assert.ok(light.height > 844, 'the page is longer than the window: ' + light.height);
  assert.deepEqual(light.found, [], 'light rows at the left edge');
  await page.evaluate(() => document.body.classList.remove('dark'));
  await page.setViewportSize({ width: 1280, height: 860 });
});

test('rows show endpoints, forwards and status from the replies, and a failed refresh keeps the view', async () => {
  const recent = new Date(Date.now() - 5000).toISOString();
  const base = { comment: '', rx_bytes: 1536, tx_bytes: 0, last_handshake: recent, enabled: true, port_forwards: null };
  const crafted = {
    servers: [{ id: '7', name: 'S', interface: 'wg7', address: '10.7.0.1/24', listen_port: 51820, enabled: false }],
    clients: [
      {
        ...base,
        id: 'c1',
        server_id: '7',
        name: 'v4',
        address: '10.7.0.2',
        endpoint: '203.0.113.5:51820',
        port_forwards: [
          { port: 22, protocol: 'tcp', description: 'SSH' },
          { port: 80, protocol: 'both', description: '' },
        ],
      },
      { ...base, id: 'c2', server_id: '7', name: 'v6', address: '10.7.0.3', endpoint: '[2001:db8::1]:51820', port_forwards: [] },
      { ...base, id: 'c3', server_id: '7', name: 'bare', address: '10.7.0.4', endpoint: '203.0.113.9' },
      { ...base, id: 'c4', server_id: '8', name: 'orphan', address: '10.8.0.2', endpoint: '' },
    ],
  };
  // The interval refresh runs meanwhile, so the routes stay in place and
  // only their answers change.
  const reply = { servers: JSON.stringify(crafted.servers), clients: JSON.stringify(crafted.clients), status: 200 };
  const json = (body) => ({ contentType: 'application/json', body });
  const broken = { status: 500, contentType: 'text/plain; charset=utf-8', body: 'Internal Server Error\n' };
  await page.route('**/api/servers', (route) => route.fulfill(reply.status === 200 ? json(reply.servers) : broken));
  await page.route('**/api/clients', (route) => route.fulfill(json(reply.clients)));
  try {
    await page.evaluate(() => loadData());
    const section = serverSection('S');
    assert.equal(await section.locator('.server-info span').nth(3).textContent(), '👥 3 клиентов');
    assert.equal(await button(section.locator('.server-card'), '▶').count(), 1);
    assert.equal(await clientRow('orphan').count(), 0);
    const ips = await section.locator('.client-addr .muted').allTextContents();
    assert.deepEqual(ips, ['IP: 203.0.113.5', 'IP: 2001:db8::1', 'IP: 203.0.113.9']);
    assert.equal(await clientRow('v4').locator('.client-forwards').textContent(), '🌐 22 (SSH) • 80');
    assert.equal(await clientRow('v6').locator('.client-forwards').count(), 0);
    assert.equal(await clientRow('v4').locator('.status-dot').getAttribute('title'), 'Онлайн');
    assert.equal(await clientRow('v4').locator('.client-traffic span').first().textContent(), '↓ 1.5 KB');

    // A refresh that fails (a reply that is not JSON) keeps the view.
    reply.status = 500;
    const errors = [];
    const onConsole = (message) => message.type() === 'error' && errors.push(message.text());
    page.on('console', onConsole);
    await page.evaluate(() => loadData());
    page.off('console', onConsole);
    assert.ok(errors.some((text) => text.startsWith('Ошибка загрузки:')), errors.join('; '));
    assert.equal(await clientRow('v4').count(), 1);
    assert.equal(page.url(), lab.url + '/');

    // A null client list counts as none.
    reply.status = 200;
    reply.clients = 'null\n';
    await page.evaluate(() => loadData());
    assert.equal(await section.locator('.server-info span').nth(3).textContent(), '👥 0 клиентов');
    assert.equal(await section.locator('.no-clients').count(), 1);
  } finally {
    await page.unroute('**/api/servers');
    await page.unroute('**/api/clients');
  }
  await page.evaluate(() => loadData());
  await clientRow('Laptop Work').waitFor();
});

test('traffic, time and status are formatted as the user expects', async () => {
  const bytes = await page.evaluate(() =>
    [0, 1023, 1024, 1536, 1048575, 1048576, 1024 ** 3 * 2.25, 1024 ** 4, 1024 ** 5].map(formatBytes)
  );
  assert.deepEqual(bytes, ['0 B', '1023 B', '1 KB', '1.5 KB', '1024 KB', '1 MB', '2.25 GB', '1 TB', '1024 TB']);

  const times = await page.evaluate(() => {
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    return [
      '',
      undefined,
      '0001-01-01T00:00:00Z',
      ago(59),
      ago(60),
      ago(3599),
      ago(3600),
      ago(86399),
      ago(86400),
      ago(86400 * 9),
      ago(-120),
    ].map(formatTime);
  });
  assert.deepEqual(times, [
    'никогда',
    'никогда',
    'никогда',
    'только что',
    '1 мин',
    '59 мин',
    '1 ч',
    '23 ч',
    '1 д',
    '9 д',
    'только что',
  ]);

  const statuses = await page.evaluate(() => {
    const ago = (s) => new Date(Date.now() - s * 1000).toISOString();
    return [{}, { last_handshake: '' }, { last_handshake: '0001-01-01T00:00:00Z' }, { last_handshake: ago(30) },
      { last_handshake: ago(179) }, { last_handshake: ago(180) }, { last_handshake: ago(-60) }].map((client) => {
      const holder = document.createElement('div');
      holder.innerHTML = getClientStatus(client);
      const dot = holder.firstElementChild;
      return [dot.classList.contains('status-on') ? 'green' : dot.classList.contains('status-off') ? 'red' : '?', dot.title];
    });
  });
  assert.deepEqual(statuses, [
    ['red', 'Не подключен'],
    ['red', 'Не подключен'],
    ['red', 'Не подключен'],
    ['green', 'Онлайн'],
    ['green', 'Онлайн'],
    ['red', 'Оффлайн'],
    ['green', 'Онлайн'],
  ]);
});

test('a refused action shows the server message: nothing fails silently', async () => {
  // Within 64 characters, over 64 bytes: the server refuses the name.
  const long = 'ж'.repeat(40);
  const tooLong = { type: 'alert', message: 'Ошибка: Name must be at most 64 bytes\n' };
  let seen = dialogs.seen.length;
  await button(serverSection('Дом'), '+ Клиент').click();
  await waitActive('add-client-modal');
  await page.fill('#client-name', long);
  await page.click('#add-client-modal button[type=submit]');
  assert.deepEqual(await dialogs.next(seen), tooLong);
  assert.equal(await isActive('add-client-modal'), true);
  assert.equal(await value('client-name'), long);
  await page.click('#add-client-modal button:has-text("Отмена")');
  assert.equal(await clientRow(long).count(), 0);

  seen = dialogs.seen.length;
  await button(clientRow('Laptop Work'), '✏️ Изменить').click();
  await waitActive('edit-client-modal');
  await page.fill('#edit-client-name', long);
  await page.click('#edit-client-modal button[type=submit]');
  assert.deepEqual(await dialogs.next(seen), tooLong);
  assert.equal(await isActive('edit-client-modal'), true);
  await page.click('#edit-client-modal button:has-text("Отмена")');
  assert.equal(await clientRow('Laptop Work').count(), 1);

  // Every other action, refused by a stand-in reply; deletions ask first.
  const forwards = page.locator('#portforward-list .pf-row');
  const cases = [
    ['/api/server/toggle', () => button(serverSection('Дом').locator('.server-card'), '⏸').click()],
    ['/api/server/delete', () => button(serverSection('Дом').locator('.server-card'), '✕').click()],
    ['/api/client/toggle', () => button(clientRow('Laptop Work'), '⏸ Отключить').click()],
    ['/api/client/delete', () => button(clientRow('Laptop Work'), '✕ Удалить').click()],
    ['/api/client/portforward/remove', () => button(forwards.nth(0), '✕').click()],
    [
      '/api/client/portforward/update',
      async () => {
        await forwards.nth(0).locator('.port-input').fill('never saved');
        await forwards.nth(0).locator('.port-input').press('Tab');
      },
    ],
  ];
  for (const [path, act] of cases) {
    if (path.includes('portforward') && !(await isActive('portforward-modal'))) {
      await button(clientRow('Laptop Work'), '🔀 Порты').click();
      await waitActive('portforward-modal');
    }
    await page.route('**' + path, (route) =>
      route.fulfill({ status: 500, contentType: 'text/plain; charset=utf-8', body: 'refused ' + path + '\n' })
    );
    try {
      const before = dialogs.seen.length;
      await act();
      await eventually(async () =>
        assert.ok(
          dialogs.seen.slice(before).some((d) => d.type === 'alert' && d.message === 'Ошибка: refused ' + path + '\n'),
          path + ': ' + JSON.stringify(dialogs.seen.slice(before))
        )
      );
    } finally {
      await page.unroute('**' + path);
    }
  }
  // The description that was refused gives way to the stored one.
  await eventually(async () => assert.equal(await forwards.nth(0).locator('.port-input').inputValue(), 'Secure shell'));
  await page.click('#portforward-modal button:has-text("Закрыть")');
  assert.equal(await clientRow('Laptop Work').count(), 1);
  assert.equal(await serverSection('Дом').count(), 1);
});

test('dialogs are announced, take the focus, close on Escape and give the focus back', async () => {
  const laptop = () => clientRow('Laptop Work');
  const openers = [
    ['create-server-modal', () => button(page.locator('.header'), '+ Сервер')],
    ['import-modal', () => button(page.locator('.header'), '📥 Импорт')],
    ['add-client-modal', () => button(serverSection('Дом'), '+ Клиент')],
    ['edit-client-modal', () => button(laptop(), '✏️ Изменить')],
    // Not the laptop's: its image is loaded again later and must not come from the page's store.
    ['qr-modal', () => button(clientRow('Телефон Анны'), '📱 QR')],
    ['portforward-modal', () => button(laptop(), '🔀 Порты')],
    ['share-modal', () => button(laptop(), '🔗 Ссылка')],
    ['traffic-modal', () => laptop().locator('button[title="График трафика"]')],
    ['password-modal', () => button(page.locator('.header'), '🔑 Пароль')],
    ['totp-modal', () => button(page.locator('.header'), '🛡️ 2FA')],
    ['tokens-modal', () => button(page.locator('.header'), '🎫 Токены')],
    ['notify-modal', () => button(page.locator('.header'), '🔔 Уведомления')],
    ['audit-modal', () => button(page.locator('.header'), '📜 Журнал')],
  ];
  const modals = await page.locator('.modal').evaluateAll((els) =>
    els.map((el) => [el.id, el.getAttribute('role'), el.getAttribute('aria-modal'), Boolean(document.getElementById(el.getAttribute('aria-labelledby'))?.textContent)])
  );
  for (const [id, role, modal, named] of modals) assert.deepEqual([role, modal, named], ['dialog', 'true', true], id);
  assert.deepEqual(modals.map((m) => m[0]).sort(), openers.map((o) => o[0]).sort(), 'every dialog is tried');

  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      return { modal: el.closest('.modal')?.id || null, action: el.dataset.action || null, args: el.dataset.args || null };
    });
  for (const [id, opener] of openers) {
    const target = opener();
    const expected = await target.evaluate((el) => ({ modal: null, action: el.dataset.action, args: el.dataset.args || null }));
    await target.focus();
    await page.keyboard.press('Enter');
    await waitActive(id);
    await eventually(async () => assert.equal((await focused()).modal, id, id + ': the focus is inside'));
    await page.keyboard.press('Escape');
    await waitActive(id, false);
    assert.deepEqual(await focused(), expected, id + ': the focus is back on its opener');
  }

  // Tab goes round inside an open dialog.
  await button(clientRow('Телефон Анны'), '📱 QR').click();
  await waitActive('qr-modal');
  for (let i = 0; i < 3; i++) {
    await page.keyboard.press('Tab');
    assert.equal((await focused()).modal, 'qr-modal');
  }
  await page.keyboard.press('Escape');
  await waitActive('qr-modal', false);
});

test('the focus ring shows on the keyboard, and the date picker is drawn for the dark theme', async () => {
  // Reached by the keyboard, as a keyboard user would.
  await button(page.locator('.header'), '📥 Импорт').focus();
  await page.keyboard.press('Shift+Tab');
  assert.equal(await page.evaluate(() => document.activeElement.textContent), '+ Сервер');
  const ring = await page.evaluate(() => getComputedStyle(document.activeElement).outlineStyle);
  assert.equal(ring, 'solid');
  await page.keyboard.press('Enter');
  await waitActive('create-server-modal');
  assert.notEqual(await page.locator('#server-name').evaluate((el) => getComputedStyle(el).boxShadow), 'none');
  await page.keyboard.press('Escape');

  await page.evaluate(() => document.body.classList.add('dark'));
  assert.equal(await page.locator('#edit-client-expires').evaluate((el) => getComputedStyle(el).colorScheme), 'dark');
  await page.evaluate(() => document.body.classList.remove('dark'));
  assert.notEqual(await page.locator('#edit-client-expires').evaluate((el) => getComputedStyle(el).colorScheme), 'dark');
});

test('a client and a server are deleted after a confirmation', async () => {
  let asked = dialogs.seen.length;
  await button(clientRow('Телефон Анны'), '✕ Удалить').click();
  assert.deepEqual(await dialogs.next(asked), { type: 'confirm', message: 'Удалить клиента "Телефон Анны"?' });
  await eventually(async () => assert.equal(await clientRow('Телефон Анны').count(), 0));
  assert.equal(await serverSection('Дом').locator('.server-info span').nth(3).textContent(), '👥 1 клиентов');

  asked = dialogs.seen.length;
  await button(serverSection(HOSTILE).locator('.server-card'), '✕').click();
  assert.deepEqual(await dialogs.next(asked), {
    type: 'confirm',
    message: 'Удалить сервер "' + HOSTILE + '"?\nВсе клиенты будут удалены!',
  });
  await eventually(async () => assert.equal(await serverSection(HOSTILE).count(), 0));
  assert.equal(await clientRow(HOSTILE).count(), 0);
  assert.equal(await serverSection('Дом').count(), 1);
});

test('requests refused after a change elsewhere show the server message, and a download shows the error plainly', async () => {
  const post = (path, fields) =>
    page.evaluate(
      async ([path, fields]) => {
        const form = new FormData();
        for (const [k, v] of Object.entries(fields)) form.append(k, v);
        return (await fetch(path, { method: 'POST', body: form })).status;
      },
      [path, fields]
    );
  const ids = await page.evaluate(() => ({
    server: servers.find((s) => s.name === 'Дом').id,
    client: clients.find((c) => c.name === 'Laptop Work').id,
  }));
  assert.equal(await post('/api/client/delete', { id: ids.client }), 200);

  // A QR code of a client that is gone leaves the dialog with an empty image.
  await page.evaluate((id) => showQR(id), ids.client);
  await waitActive('qr-modal');
  await eventually(async () =>
    assert.deepEqual(await page.locator('#qr-image').evaluate((img) => [img.complete, img.naturalWidth]), [true, 0])
  );
  await page.click('#qr-modal button:has-text("Закрыть")');

  // The server goes away while the add-client dialog is open.
  const seen = dialogs.seen.length;
  await button(serverSection('Дом'), '+ Клиент').click();
  await waitActive('add-client-modal');
  await page.fill('#client-name', 'опоздавший');
  assert.equal(await post('/api/server/delete', { id: ids.server }), 200);
  const [reply] = await Promise.all([
    page.waitForResponse((r) => r.url().endsWith('/api/client/create')),
    page.click('#add-client-modal button[type=submit]'),
  ]);
  assert.equal(reply.status(), 500);
  assert.deepEqual(await dialogs.next(seen), {
    type: 'alert',
    message: 'Ошибка: Failed to create client: server not found\n',
  });
  assert.equal(await isActive('add-client-modal'), true);
  assert.equal(await value('client-name'), 'опоздавший');
  await eventually(async () => assert.equal(await serverSection('Дом').count(), 0));
  await page.keyboard.press('Escape');
  await waitActive('add-client-modal', false);

  // A download of a client that is gone shows the plain-text error in the window.
  await Promise.all([
    page.waitForURL(lab.url + '/api/client/download?id=' + ids.client),
    page.evaluate((id) => downloadConfig(id), ids.client),
  ]);
  assert.equal(await page.evaluate(() => document.body.innerText.trim()), 'Client not found');
  await page.goto(lab.url + '/');
});

test('a session that ended elsewhere takes the page to the login', async () => {
  await page.evaluate(() => fetch('/logout'));
  await Promise.all([
    page.waitForURL(lab.url + '/login'),
    // The navigation may destroy the page's context before the call returns.
    page
      .evaluate(() => {
        loadData();
      })
      .catch(() => {}),
  ]);
  await login(page, lab);

  // An action answered 401 goes there too, without an alert.
  const seen = dialogs.seen.length;
  await page.route('**/api/server/create', (route) =>
    route.fulfill({ status: 401, contentType: 'text/plain; charset=utf-8', body: 'Unauthorized\n' })
  );
  try {
    await button(page.locator('.header'), '+ Сервер').click();
    await waitActive('create-server-modal');
    await page.fill('#server-name', 'после выхода');
    await Promise.all([page.waitForURL(lab.url + '/login'), page.click('#create-server-modal button[type=submit]')]);
  } finally {
    await page.unroute('**/api/server/create');
  }
  assert.equal(dialogs.seen.length, seen, 'no alert');
  await page.goto(lab.url + '/');
});

test('a slow first load shows a loading line until the data is in', async () => {
  let release;
  const held = new Promise((resolve) => (release = resolve));
  await page.route('**/api/servers', async (route) => {
    await held;
    await route.continue();
  });
  try {
    await page.goto(lab.url + '/');
    const line = page.locator('#loading-line');
    await line.waitFor();
    assert.equal(await line.textContent(), '⏳ Загрузка…');
    release();
    await page.locator('#servers-list .empty-state h2').waitFor();
    assert.equal(await line.count(), 0);
  } finally {
    await page.unroute('**/api/servers');
  }
});
