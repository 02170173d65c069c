// The traffic additions of the panel in headless Chromium against the real
// tunlark: lifetime totals in the rows, the 24-hour total on the server
// card, and the chart dialog with its three ranges in both themes and at
// phone width.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { artifacts, eventually, openPanel, transitionsDone } from './helpers.mjs';

let session;
let lab;
let page;
const requested = [];

const clientRow = (name) =>
  page.locator('.client-row').filter({ has: page.locator('.client-name strong').getByText(name, { exact: true }) });
const isActive = (id) => page.locator('#' + id).evaluate((el) => el.classList.contains('active'));

// What the chart on screen draws.
function chartState() {
  return page.evaluate(() => {
    const chart = Chart.getChart(document.getElementById('traffic-canvas'));
    if (!chart) return null;
    return {
      labels: chart.data.labels.length,
      received: chart.data.datasets[0].data,
      sent: chart.data.datasets[1].data,
      tickColor: chart.options.scales.x.ticks.color,
      legend: chart.data.datasets.map((d) => d.label),
    };
  });
}

async function post(path, fields) {
  return page.evaluate(
    async ([path, fields]) => {
      const body = new FormData();
      for (const [k, v] of Object.entries(fields)) body.append(k, v);
      const reply = await fetch(path, { method: 'POST', body });
      return reply.json();
    },
    [path, fields]
  );
}

async function openChart(name) {
  await clientRow(name).locator('.client-lifetime button', { hasText: '📈' }).click();
  await eventually(async () => assert.equal(await isActive('traffic-modal'), true));
}

async function chooseRange(text, points) {
  await page.click(`#traffic-tabs button:has-text("${text}")`);
  await eventually(async () => assert.equal((await chartState())?.labels, points));
  assert.equal(await page.locator('#traffic-tabs .btn.active').textContent(), text);
}

before(async () => {
  session = await openPanel({
    ready: (p) => p.on('request', (request) => requested.push(request.url())),
    logIn: true,
    log: 'traffic-panel.log',
  });
  ({ lab, page } = session);
  const server = await post('/api/server/create', { name: 'Дом', address: '10.0.0.1', port: '50000', dns: '' });
  await post('/api/client/create', { server_id: server.id, name: 'phone', comment: '' });
  await page.reload();
  await clientRow('phone').waitFor();
});

after(() => session?.close());

test('rows show lifetime totals and the server card its last 24 hours', async () => {
  const row = clientRow('phone');
  await eventually(async () =>
    assert.deepEqual(await row.locator('.client-lifetime span').allTextContents(), ['Σ ↓ 0 B', 'Σ ↑ 0 B'])
  );
  assert.deepEqual(await row.locator('.client-lifetime span').evaluateAll((els) => els.map((e) => e.title)), [
    'Получено за всё время',
    'Отправлено за всё время',
  ]);
  assert.equal(await page.locator('.server-traffic').textContent(), '📊 24 ч: ↓ 0 B ↑ 0 B');
  // The existing parts of the row and card are as they were.
  assert.equal(await row.locator('.client-traffic span').count(), 3);
  assert.equal(await row.locator('.client-actions button:not(.client-share)').count(), 6);
  assert.equal(await page.locator('.server-info span').count(), 4);

  // Totals that cannot be had leave the rest of the view alone.
  await page.route('**/api/traffic/totals', (route) => route.fulfill({ status: 503, body: 'Traffic history unavailable\n' }));
  await eventually(async () => assert.equal(await page.locator('.server-traffic').count(), 0));
  assert.equal(await row.locator('.client-lifetime span').count(), 0);
  assert.equal(await row.locator('.client-lifetime button').count(), 1);
  await page.unroute('**/api/traffic/totals');
  await eventually(async () => assert.equal(await page.locator('.server-traffic').count(), 1));
});

test('the chart dialog draws the real history in each range', async () => {
  await openChart('phone');
  assert.equal(await page.locator('#traffic-title').textContent(), 'Трафик: phone');
  await eventually(async () => assert.equal((await chartState())?.labels, 288));
  assert.equal(await page.locator('#traffic-summary').textContent(), 'Всего: ↓ 0 B ↑ 0 B');
  assert.deepEqual((await chartState()).legend, ['↓ Получено', '↑ Отправлено']);
  await chooseRange('30 дней', 720);
  await chooseRange('1 год', 365);
  await chooseRange('24 ч', 288);
  await page.click('#traffic-modal button:has-text("Закрыть")');
  assert.equal(await isActive('traffic-modal'), false);
  assert.ok(requested.some((url) => url.endsWith('/assets/chart.min.js')), 'Chart.js comes from the panel');
});

test('the chart follows the theme and fits a phone', async () => {
  const now = Math.floor(Date.now() / 1000);
  const points = Array.from({ length: 288 }, (_, i) => [now - (287 - i) * 300, i === 287 ? 1536 : 0, i === 287 ? 2048 : 0]);
  await page.route('**/api/client/traffic?*', (route) =>
    route.fulfill({
      contentType: 'application/json',
      body: JSON.stringify({ client_id: 'x', total_rx: 1048576, total_tx: 2048, points }) + '\n',
    })
  );
  await openChart('phone');
  await eventually(async () => assert.equal(await page.locator('#traffic-summary').textContent(), 'Всего: ↓ 1 MB ↑ 2 KB'));
  const light = await chartState();
  assert.equal(light.received[287], 1536);
  assert.equal(light.sent[287], 2048);
  assert.equal(light.tickColor, '#666');
  await page.screenshot({ path: join(artifacts, 'traffic-light.png') });

  await page.evaluate(() => toggleTheme());
  await eventually(async () => assert.equal((await chartState()).tickColor, '#8b949e'));
  assert.equal(await page.evaluate(() => document.body.classList.contains('dark')), true);
  await transitionsDone(page);
  await page.screenshot({ path: join(artifacts, 'traffic-dark.png') });

  await page.setViewportSize({ width: 390, height: 844 });
  // Chart.js follows the new size on its next resize check.
  await eventually(async () => {
    const box = await page.evaluate(() => {
      const rect = (el) => el.getBoundingClientRect();
      const content = rect(document.querySelector('#traffic-modal .modal-content'));
      const canvas = rect(document.getElementById('traffic-canvas'));
      const tabs = [...document.querySelectorAll('#traffic-tabs .btn')].map(rect);
      return { content, canvas, tabs, scroll: document.documentElement.scrollWidth };
    });
    assert.ok(box.content.left >= 0 && box.content.right <= 390, 'the dialog fits the screen');
    assert.ok(box.canvas.width > 250 && box.canvas.right <= box.content.right, 'the chart fills the dialog');
    assert.ok(box.canvas.height >= 200, 'the chart stays readable: ' + box.canvas.height);
    assert.equal(new Set(box.tabs.map((t) => Math.round(t.top))).size, 1, 'the tabs share one line');
    assert.ok(box.tabs.every((t) => t.right <= box.content.right), 'the tabs fit');
    assert.equal(box.scroll, 390, 'nothing sticks out sideways');
  });
  await page.screenshot({ path: join(artifacts, 'traffic-phone-dark.png') });
  await page.evaluate(() => toggleTheme());
  await transitionsDone(page);
  await page.screenshot({ path: join(artifacts, 'traffic-phone-light.png') });

  await page.unroute('**/api/client/traffic?*');
  await page.route('**/api/client/traffic?*', (route) => route.fulfill({ status: 500, body: 'Failed to read traffic history\n' }));
  await page.click('#traffic-tabs button:has-text("30 дней")');
  await eventually(async () =>
    assert.equal(await page.locator('#traffic-message').textContent(), 'Не удалось загрузить историю трафика')
  );
  assert.equal(await chartState(), null);
  await page.unroute('**/api/client/traffic?*');
  await page.click('#traffic-modal button:has-text("Закрыть")');
  await page.setViewportSize({ width: 1280, height: 860 });
});

test('the page loads nothing from another origin', async () => {
  const origin = new URL(lab.url).origin;
  const foreign = requested.filter((url) => new URL(url).origin !== origin);
  assert.deepEqual(foreign, []);
});
