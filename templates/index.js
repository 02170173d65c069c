'use strict';

// Plain globals, so they are also reachable as window.servers and window.clients.
var servers = [];
var clients = [];
// Lifetime totals and the last 24 hours by client id, from /api/traffic/totals.
var trafficTotals = {};
// Client limits by client id, from /api/client/limits.
var limits = {};
// Isolated server ids and client access rules and speeds, from /api/policies.
var policies = { servers: {}, clients: {} };

const ZERO_TIME = '0001-01-01T00:00:00Z';

// Element content.
function escapeHtml(text) {
  return String(text).replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
}

// Attribute values (always written inside double quotes).
function escapeAttr(text) {
  return String(text)
    .replace(/&/g, '&amp;')
    .replace(/"/g, '&quot;')
    .replace(/'/g, '&#39;')
    .replace(/</g, '&lt;')
    .replace(/>/g, '&gt;');
}

// Attributes that make a click on the element call the named action with
// exactly these arguments: the arguments travel as JSON in a data attribute,
// so no value can break out of the markup or of the call.
function actionAttrs(action, ...args) {
  return 'data-action="' + action + '" data-args="' + escapeAttr(JSON.stringify(args)) + '"';
}

function listOrEmpty(value) {
  return Array.isArray(value) ? value : [];
}

function isZeroTime(timestamp) {
  return !timestamp || timestamp === ZERO_TIME;
}

function getClientStatus(client) {
  const handshake = client ? client.last_handshake : '';
  let on = false;
  let title = 'Не подключен';
  if (!isZeroTime(handshake)) {
    // A device with traffic shakes hands every 2 minutes, and its session
    // stays valid for 3 minutes after the last handshake.
    const age = (Date.now() - new Date(handshake).getTime()) / 1000;
    on = age < 180;
    title = on ? 'Онлайн' : 'Оффлайн';
  }
  return '<span class="status-dot ' + (on ? 'status-on' : 'status-off') + '" title="' + title + '"></span>';
}

function formatBytes(bytes) {
  let value = Number(bytes) || 0;
  if (value === 0) return '0 B';
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  // Repeated division picks the unit exactly at the powers of 1024, where a
  // floating-point logarithm can land just below the integer.
  let unit = 0;
  while (unit < units.length - 1 && Math.abs(value) >= Math.pow(1024, unit + 1)) unit++;
  value = value / Math.pow(1024, unit);
  return parseFloat(value.toFixed(2)) + ' ' + units[unit];
}

function formatTime(timestamp) {
  if (isZeroTime(timestamp)) return 'никогда';
  const age = Math.floor((Date.now() - new Date(timestamp).getTime()) / 1000);
  if (!(age >= 60)) return 'только что';
  if (age < 3600) return Math.floor(age / 60) + ' мин';
  if (age < 86400) return Math.floor(age / 3600) + ' ч';
  return Math.floor(age / 86400) + ' д';
}

// The remote address without its port; an IPv6 address loses its brackets.
function endpointHost(endpoint) {
  if (endpoint.startsWith('[')) {
    const end = endpoint.indexOf(']');
    if (end > 0) return endpoint.slice(1, end);
  }
  const colon = endpoint.indexOf(':');
  if (colon >= 0 && colon === endpoint.lastIndexOf(':')) return endpoint.slice(0, colon);
  return endpoint;
}

function protocolLabel(protocol) {
  return protocol === 'both' ? 'TCP/UDP' : String(protocol).toUpperCase();
}

// The totals are extras: without them (no tunlark.db, an older reply) the
// view is drawn as before.
async function loadTrafficTotals() {
  try {
    const reply = await apiFetch('/api/traffic/totals');
    if (!reply.ok) return {};
    const byId = {};
    for (const entry of listOrEmpty(await reply.json())) byId[entry.client_id] = entry;
    return byId;
  } catch (error) {
    return {};
  }
}

async function loadData() {
  try {
    const [serversReply, clientsReply, totals] = await Promise.all([
      apiFetch('/api/servers'),
      apiFetch('/api/clients'),
      loadTrafficTotals(),
    ]);
    const [serverList, clientList] = await Promise.all([serversReply.json(), clientsReply.json()]);
    servers = listOrEmpty(serverList);
    clients = listOrEmpty(clientList);
    trafficTotals = totals;
    limits = await loadLimits();
    policies = await loadPolicies();
    render();
  } catch (error) {
    console.error('Ошибка загрузки:', error);
  }
}

// Limits are an extra: without them the rows show as they always did.
async function loadLimits() {
  try {
    const reply = await apiFetch('/api/client/limits');
    if (!isSuccess(reply)) return {};
    const byId = {};
    for (const entry of listOrEmpty(await reply.json())) byId[entry.client_id] = entry;
    return byId;
  } catch (error) {
    return {};
  }
}

// Like the limits, an extra that leaves the rows as they were without it.
async function loadPolicies() {
  const found = { servers: {}, clients: {} };
  try {
    const reply = await apiFetch('/api/policies');
    if (!isSuccess(reply)) return found;
    const body = await reply.json();
    for (const entry of listOrEmpty(body.servers)) if (entry.isolated) found.servers[entry.server_id] = true;
    for (const entry of listOrEmpty(body.clients)) found.clients[entry.client_id] = entry;
  } catch (error) {
    return found;
  }
  return found;
}

function renderSpeed(client) {
  const entry = policies.clients[client.id];
  if (!entry || (!entry.download_kbit && !entry.upload_kbit)) return '';
  const parts = [];
  if (entry.download_kbit) parts.push('↓ ' + escapeHtml(entry.download_kbit));
  if (entry.upload_kbit) parts.push('↑ ' + escapeHtml(entry.upload_kbit));
  return '<div class="client-speed" title="Ограничение скорости">🚦 ' + parts.join(' ') + ' кбит/с</div>';
}

const GIB = 1024 * 1024 * 1024;

function renderLimits(client) {
  const entry = limits[client.id];
  if (!entry) return '';
  let html = '';
  if (entry.quota_bytes) {
    const share = Math.min(1, entry.quota_used / entry.quota_bytes);
    html +=
      '<span title="Использовано из лимита">📦 ' + formatBytes(entry.quota_used) + ' / ' + formatBytes(entry.quota_bytes) +
      (entry.quota_period === 'monthly' ? ' в месяц' : '') + '</span>' +
      '<span class="quota-bar"><span class="' + (share >= 1 ? 'full' : '') + '" style="width:' + (share * 100).toFixed(1) + '%"></span></span>';
  }
  if (entry.expires_at) {
    const left = new Date(entry.expires_at).getTime() - Date.now();
    const days = Math.ceil(left / 86400000);
    html += left > 0
      ? '<span title="Действует до ' + escapeHtml(new Date(entry.expires_at).toLocaleString()) + '">⏳ ' + days + ' дн.</span>'
      : '<span title="Срок действия истёк">⏰ истёк</span>';
  }
  return html ? '<div class="client-limits">' + html + '</div>' : '';
}

// "2027-01-31T18:00" in the browser's zone, as a datetime-local field takes it.
function localInputValue(timestamp) {
  if (!timestamp) return '';
  const date = new Date(timestamp);
  const pad = (n) => String(n).padStart(2, '0');
  return date.getFullYear() + '-' + pad(date.getMonth() + 1) + '-' + pad(date.getDate()) +
    'T' + pad(date.getHours()) + ':' + pad(date.getMinutes());
}

function render() {
  const list = document.getElementById('servers-list');
  if (servers.length === 0) {
    list.innerHTML =
      '<div class="section"><div class="empty-state">' +
      '<h2>Нет серверов</h2>' +
      '<p>Создайте новый сервер или импортируйте существующий</p>' +
      '<button type="button" class="btn btn-primary" data-action="showCreateServerModal">Создать сервер</button>' +
      '</div></div>';
    return;
  }
  list.innerHTML = servers.map(renderServer).join('');
}

function renderServer(server) {
  const own = clients.filter((c) => c.server_id === server.id);
  const toggle = server.enabled
    ? '<button type="button" class="btn btn-secondary btn-sm" title="Остановить" ' + actionAttrs('toggleServer', server.id) + '>⏸</button>'
    : '<button type="button" class="btn btn-success btn-sm" title="Запустить" ' + actionAttrs('toggleServer', server.id) + '>▶</button>';
  let html =
    '<div class="section server-section">' +
    '<div class="server-card"><div class="server-head">' +
    '<span class="status-dot ' + (server.enabled ? 'status-on' : 'status-off') + '"></span>' +
    '<div class="server-title">' + escapeHtml(server.name) + '</div>' +
    '<div class="server-actions">' +
    toggle +
    '<button type="button" class="btn ' + (policies.servers[server.id] ? 'btn-isolated' : 'btn-secondary') +
    ' btn-sm" title="Изоляция клиентов друг от друга" ' + actionAttrs('toggleIsolation', server.id) + '>' +
    (policies.servers[server.id] ? '🔒 Изоляция' : '🔓 Изоляция') + '</button>' +
    '<button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('showAddClientModal', server.id) + '>+ Клиент</button>' +
    '<button type="button" class="btn btn-danger btn-sm" title="Удалить" ' + actionAttrs('deleteServer', server.id, server.name) + '>✕</button>' +
    '</div></div>' +
    '<div class="server-info">' +
    '<span>🔌 ' + escapeHtml(server.interface) + '</span>' +
    '<span>📡 ' + escapeHtml(server.address) + '</span>' +
    '<span>🌐 ' + escapeHtml(server.listen_port) + '</span>' +
    '<span>👥 ' + own.length + ' клиентов</span>' +
    '</div>' + renderServerTraffic(own) + '</div>';
  if (own.length === 0) {
    html +=
      '<div class="no-clients">Нет клиентов. ' +
      '<a href="#" ' + actionAttrs('showAddClientModal', server.id) + '>Добавить первого</a></div>';
  } else {
    html += '<div class="client-list">' + own.map(renderClient).join('') + '</div>';
  }
  return html + '</div>';
}

function renderClient(client) {
  const comment = client.comment
    ? '<div class="client-comment">' + escapeHtml(client.comment) + '</div>'
    : '';
  const endpoint = client.endpoint
    ? '<div class="muted">IP: ' + escapeHtml(endpointHost(String(client.endpoint))) + '</div>'
    : '';
  const toggle = client.enabled
    ? '<button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('toggleClient', client.id) + '>⏸ Отключить</button>'
    : '<button type="button" class="btn btn-success btn-sm" ' + actionAttrs('toggleClient', client.id) + '>▶ Включить</button>';
  // Imported without its private key: the panel cannot make its configuration.
  const hasKey = client.private_key !== '';
  const noKey = hasKey
    ? ''
    : '<span class="no-key" title="Импортирован без закрытого ключа: конфигурацию и QR панель выдать не может">🔑 нет ключа</span>';
  const keyless = hasKey ? '' : 'disabled ';
  const rekey = hasKey
    ? ''
    : '<button type="button" class="btn btn-secondary btn-sm" title="Новая пара ключей: устройство получит новую конфигурацию" ' +
      actionAttrs('replaceClientKey', client.id, client.name) + '>🔑 Новый ключ</button>';
  const forwards = listOrEmpty(client.port_forwards);
  const forwardLine = forwards.length
    ? '<div class="client-forwards">🌐 ' +
      forwards
        .map((pf) => escapeHtml(pf.port) + (pf.description ? ' (' + escapeHtml(pf.description) + ')' : ''))
        .join(' • ') +
      '</div>'
    : '';
  return (
    '<div class="client-row">' +
    getClientStatus(client) +
    '<div class="client-info">' +
    '<div class="client-name"><strong>' + escapeHtml(client.name) + '</strong>' + noKey + comment + '</div>' +
    '<div class="client-addr"><div class="mono">VPN: ' + escapeHtml(client.address) + '</div>' + endpoint + '</div>' +
    '<div class="client-traffic">' +
    '<span title="Получено">↓ ' + formatBytes(client.rx_bytes) + '</span>' +
    '<span title="Отправлено">↑ ' + formatBytes(client.tx_bytes) + '</span>' +
    '<span title="Последнее подключение">🕒 ' + formatTime(client.last_handshake) + '</span>' +
    '</div>' + renderLifetime(client) + '</div>' +
    '<div class="client-side"><div class="client-actions">' +
    '<button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('showPortForwardModal', client.id) + '>🔀 Порты</button>' +
    '<button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('showEditClientModal', client.id) + '>✏️ Изменить</button>' +
    '<button type="button" class="btn btn-secondary btn-sm" ' + keyless + actionAttrs('downloadConfig', client.id) + '>💾 Скачать</button>' +
    '<button type="button" class="btn btn-secondary btn-sm" ' + keyless + actionAttrs('showQR', client.id) + '>📱 QR</button>' +
    rekey + toggle +
    '<button type="button" class="btn btn-danger btn-sm" ' + actionAttrs('deleteClient', client.id, client.name) + '>✕ Удалить</button>' +
    '<button type="button" class="btn btn-secondary btn-sm client-share" ' + keyless + actionAttrs('shareClient', client.id) + '>🔗 Ссылка</button>' +
    '</div>' +
    forwardLine + renderLimits(client) + renderSpeed(client) + '</div>' +
    '</div>'
  );
}

function renderServerTraffic(own) {
  const entries = own.map((c) => trafficTotals[c.id]).filter(Boolean);
  if (entries.length === 0) return '';
  const rx = entries.reduce((sum, e) => sum + e.last_24h_rx, 0);
  const tx = entries.reduce((sum, e) => sum + e.last_24h_tx, 0);
  return (
    '<div class="server-traffic" title="Трафик клиентов за последние 24 часа">📊 24 ч: ↓ ' +
    formatBytes(rx) + ' ↑ ' + formatBytes(tx) + '</div>'
  );
}

function renderLifetime(client) {
  const totals = trafficTotals[client.id];
  const sums = totals
    ? '<span title="Получено за всё время">Σ ↓ ' + formatBytes(totals.total_rx) + '</span>' +
      '<span title="Отправлено за всё время">Σ ↑ ' + formatBytes(totals.total_tx) + '</span>'
    : '';
  return (
    '<div class="client-lifetime">' + sums +
    '<button type="button" class="btn btn-secondary btn-sm" title="График трафика" ' +
    actionAttrs('showTrafficModal', client.id) + '>📈</button></div>'
  );
}

function toggleTheme() {
  const dark = document.body.classList.toggle('dark');
  localStorage.setItem('theme', dark ? 'dark' : 'light');
  if (trafficChart) drawTrafficChart();
}

// Requests

// Every request of the page: a 401 means the session has ended (a logout
// elsewhere, a restart), so the page goes to the login instead of showing
// stale data. The promise then never settles, as the page is leaving.
async function apiFetch(url, options) {
  const reply = await fetch(url, options);
  if (reply.status !== 401) return reply;
  window.location.href = '/login';
  return new Promise(() => {});
}

// The server's message for a refused action, shown as the dialogs show it.
async function alertRefusal(reply) {
  alert('Ошибка: ' + (await reply.text()));
}

function postForm(path, fields) {
  const body = new FormData();
  for (const [name, value] of Object.entries(fields)) body.append(name, value);
  return apiFetch(path, { method: 'POST', body });
}

// Posts an action whose outcome shows in the lists loaded afresh after it;
// a refusal shows the server's message, a failed request is only logged.
async function post(url, fields) {
  try {
    const reply = await postForm(url, fields);
    if (!isSuccess(reply)) await alertRefusal(reply);
  } catch (error) {
    console.error(error);
  }
  await loadData();
}

function isSuccess(reply) {
  return reply.status >= 200 && reply.status <= 299;
}

function fieldValue(id) {
  return document.getElementById(id).value;
}

function setField(id, value) {
  document.getElementById(id).value = value;
}

// Where the focus was when each open dialog opened, to go back there.
const dialogOpeners = new Map();

function focusableIn(root) {
  return [...root.querySelectorAll('input:not([type=hidden]), select, textarea, button, a[href]')].filter(
    (el) => !el.disabled && el.getClientRects().length > 0
  );
}

function focusFirstIn(root) {
  const first = focusableIn(root)[0];
  if (first) first.focus();
}

function showModal(id) {
  const modal = document.getElementById(id);
  if (!modal.classList.contains('active')) {
    const from = document.activeElement;
    dialogOpeners.set(id, from && from !== document.body ? { element: from, action: from.dataset.action, args: from.dataset.args } : null);
  }
  modal.classList.add('active');
  if (!modal.contains(document.activeElement)) focusFirstIn(modal);
}

// The opener itself, or the same button drawn anew by a refresh meanwhile.
function restoreFocus(opener) {
  if (!opener) return;
  let target = opener.element;
  if (!target.isConnected && opener.action) {
    target = [...document.querySelectorAll('[data-action]')].find(
      (el) => el.dataset.action === opener.action && el.dataset.args === opener.args
    );
  }
  if (target && target.isConnected) target.focus();
}

function hideModal(id) {
  const modal = document.getElementById(id);
  if (!modal.classList.contains('active')) return;
  modal.classList.remove('active');
  restoreFocus(dialogOpeners.get(id));
  dialogOpeners.delete(id);
}

function findClient(id) {
  return clients.find((c) => c.id === id);
}

// Create server

async function showCreateServerModal() {
  let address = '10.0.0.1';
  let port = 50000;
  try {
    const reply = await apiFetch('/api/servers');
    const list = listOrEmpty(await reply.json());
    address = '10.0.0.1';
    for (let i = 10; i <= 254; i++) {
      const prefix = i + '.0.0.';
      if (!list.some((s) => String(s.address).startsWith(prefix))) {
        address = i + '.0.0.1';
        break;
      }
    }
    port = 50000;
    for (let p = 50000; p < 65535; p++) {
      if (!list.some((s) => s.listen_port === p)) {
        port = p;
        break;
      }
    }
  } catch (error) {
    address = '10.0.0.1';
    port = 50000;
  }
  setField('server-address', address);
  setField('server-port', String(port));
  updateAddressPreview();
  showModal('create-server-modal');
}

function closeCreateServerModal() {
  hideModal('create-server-modal');
}

// Shows the address as the server will store it: without a prefix length
// it gets "/24".
function updateAddressPreview() {
  const typed = fieldValue('server-address');
  const preview = document.getElementById('server-address-preview');
  if (typed === '') {
    preview.textContent = '';
    return;
  }
  const stored = typed.includes('/') ? typed : typed + '/24';
  preview.innerHTML = 'Адрес сервера: <b>' + escapeHtml(stored) + '</b>';
}

async function createServer(event) {
  event.preventDefault();
  let reply;
  try {
    reply = await postForm('/api/server/create', {
      name: fieldValue('server-name'),
      address: fieldValue('server-address'),
      port: fieldValue('server-port'),
      dns: fieldValue('server-dns'),
    });
  } catch (error) {
    alert('Ошибка создания сервера');
    return;
  }
  if (isSuccess(reply)) {
    closeCreateServerModal();
    await loadData();
    setField('server-name', '');
  } else {
    let text = '';
    try {
      text = await reply.text();
    } catch (error) {
      alert('Ошибка создания сервера');
      return;
    }
    alert('Ошибка: ' + text);
  }
}

// Server card

async function toggleServer(id) {
  await post('/api/server/toggle', { id });
}

async function toggleIsolation(id) {
  const reply = await postForm('/api/server/isolation', { id, isolated: policies.servers[id] ? 'false' : 'true' })
    .catch(() => null);
  if (reply && !isSuccess(reply)) await alertRefusal(reply);
  await loadData();
}

async function deleteServer(id, name) {
  if (!confirm('Удалить сервер "' + name + '"?\nВсе клиенты будут удалены!')) return;
  await post('/api/server/delete', { id });
}

// Add client

function showAddClientModal(serverId) {
  setField('client-server-id', serverId);
  showModal('add-client-modal');
  document.getElementById('client-name').focus();
}

function closeAddClientModal() {
  hideModal('add-client-modal');
  setField('client-name', '');
  setField('client-comment', '');
}

async function createClient(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/client/create', {
      server_id: fieldValue('client-server-id'),
      name: fieldValue('client-name'),
      comment: fieldValue('client-comment'),
    });
    if (!isSuccess(reply)) {
      await alertRefusal(reply);
      await loadData();
      return;
    }
  } catch (error) {
    alert('Ошибка создания клиента');
    return;
  }
  closeAddClientModal();
  await loadData();
}

// Edit client

async function showEditClientModal(id) {
  const client = findClient(id);
  if (!client) return;
  setField('edit-client-id', client.id);
  setField('edit-client-name', client.name);
  setField('edit-client-comment', client.comment || '');
  const entry = limits[client.id] || {};
  setField('edit-client-expires', localInputValue(entry.expires_at));
  setField('edit-client-quota', entry.quota_bytes ? parseFloat((entry.quota_bytes / GIB).toFixed(3)) : '');
  setField('edit-client-quota-period', entry.quota_period || 'total');
  setField('edit-client-quota-day', entry.quota_reset_day || 1);
  editLimitsBefore = limitFields(client.id);
  const policy = policies.clients[client.id] || {};
  setField('edit-client-rules', listOrEmpty(policy.rules).join('\n'));
  setField('edit-client-down', policy.download_kbit || '');
  setField('edit-client-up', policy.upload_kbit || '');
  editPolicyBefore = policyFields(client.id);
  editSettingsBefore = null;
  // The dialog opens filled, so that what the user types is not replaced.
  await loadClientSettings(client.id);
  showModal('edit-client-modal');
}

// The settings as the dialog was filled from them; null until they loaded,
// and then nothing of them is sent.
var editSettingsBefore = null;
var editVpnNetwork = '';

async function loadClientSettings(id) {
  try {
    const reply = await apiFetch('/api/client/settings?id=' + encodeURIComponent(id));
    if (!isSuccess(reply)) return;
    const entry = await reply.json();
    if (fieldValue('edit-client-id') !== id) return;
    editVpnNetwork = entry.vpn_network || '';
    const routes = entry.routes || [];
    let mode = 'custom';
    if (routes.length === 0 || (routes.length === 1 && routes[0] === '0.0.0.0/0')) mode = 'all';
    else if (routes.length === 1 && routes[0] === editVpnNetwork) mode = 'vpn';
    setField('edit-client-routes-mode', mode);
    setField('edit-client-routes', mode === 'custom' ? routes.join(', ') : '');
    document.getElementById('edit-client-no-dns').checked = entry.dns === 'none';
    setField('edit-client-dns', entry.dns === 'none' ? '' : entry.dns || '');
    setField('edit-client-mtu', entry.mtu === null ? '' : entry.mtu);
    setField('edit-client-keepalive', entry.keepalive === null ? '' : entry.keepalive);
    setField('edit-client-networks', (entry.networks || []).join(', '));
    showRoutesField();
    editSettingsBefore = settingsFields(id);
  } catch (error) {
    console.error(error);
  }
}

function showRoutesField() {
  const custom = fieldValue('edit-client-routes-mode') === 'custom';
  document.getElementById('edit-client-routes-group').hidden = !custom;
  document.getElementById('edit-client-dns').disabled = document.getElementById('edit-client-no-dns').checked;
}

function settingsFields(id) {
  const mode = fieldValue('edit-client-routes-mode');
  let routes = '';
  if (mode === 'vpn') routes = editVpnNetwork;
  else if (mode === 'custom') routes = fieldValue('edit-client-routes');
  return {
    id: id,
    routes: routes,
    dns: document.getElementById('edit-client-no-dns').checked ? 'none' : fieldValue('edit-client-dns'),
    mtu: fieldValue('edit-client-mtu'),
    keepalive: fieldValue('edit-client-keepalive'),
    networks: fieldValue('edit-client-networks'),
  };
}

// Sends the settings only when they changed; false when the panel refused them.
async function saveSettings(id) {
  if (editSettingsBefore === null) return true;
  const fields = settingsFields(id);
  if (JSON.stringify(fields) === JSON.stringify(editSettingsBefore)) return true;
  const reply = await postForm('/api/client/settings/update', fields);
  if (isSuccess(reply)) return true;
  await alertRefusal(reply);
  return false;
}

var editLimitsBefore = null;
var editPolicyBefore = null;

function policyFields(id) {
  return {
    client_id: id,
    rules: fieldValue('edit-client-rules').trim(),
    download_kbit: fieldValue('edit-client-down'),
    upload_kbit: fieldValue('edit-client-up'),
  };
}

// Sends rules and speeds only when they changed; false when refused.
async function savePolicy(id) {
  const fields = policyFields(id);
  const before = editPolicyBefore || {};
  const sends = [];
  if (fields.rules !== before.rules) sends.push(['/api/client/access', { client_id: id, rules: fields.rules }]);
  if (fields.download_kbit !== before.download_kbit || fields.upload_kbit !== before.upload_kbit) {
    sends.push(['/api/client/speed', { client_id: id, download_kbit: fields.download_kbit, upload_kbit: fields.upload_kbit }]);
  }
  for (const [url, body] of sends) {
    const reply = await postForm(url, body);
    if (!isSuccess(reply)) {
      await alertRefusal(reply);
      return false;
    }
  }
  return true;
}

function limitFields(id) {
  const expires = fieldValue('edit-client-expires');
  const quota = fieldValue('edit-client-quota');
  return {
    client_id: id,
    expires_at: expires ? new Date(expires).toISOString() : '',
    quota_bytes: quota ? String(Math.round(Number(quota) * GIB)) : '',
    quota_period: fieldValue('edit-client-quota-period'),
    quota_reset_day: fieldValue('edit-client-quota-day'),
  };
}

// Sends the limits only when they changed; false when the panel refused them.
async function saveLimits(id) {
  const fields = limitFields(id);
  if (JSON.stringify(fields) === JSON.stringify(editLimitsBefore)) return true;
  const reply = await postForm('/api/client/limits/update', fields);
  if (isSuccess(reply)) return true;
  alert(await reply.text());
  return false;
}

function closeEditClientModal() {
  hideModal('edit-client-modal');
}

async function updateClient(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/client/update', {
      id: fieldValue('edit-client-id'),
      name: fieldValue('edit-client-name'),
      comment: fieldValue('edit-client-comment'),
    });
    if (!isSuccess(reply)) {
      await alertRefusal(reply);
      return;
    }
    if (!(await saveLimits(fieldValue('edit-client-id')))) return;
    if (!(await savePolicy(fieldValue('edit-client-id')))) return;
    if (!(await saveSettings(fieldValue('edit-client-id')))) return;
  } catch (error) {
    alert('Ошибка обновления клиента');
    return;
  }
  closeEditClientModal();
  await loadData();
}

// Client row

function downloadBackup() {
  window.location.href = '/api/backup';
}

function downloadConfig(id) {
  window.location.href = '/api/client/download?id=' + id;
}

function showQR(id) {
  document.getElementById('qr-image').src = '/api/client/qr?id=' + id;
  showModal('qr-modal');
}

function closeQRModal() {
  hideModal('qr-modal');
}

async function toggleClient(id) {
  try {
    const reply = await postForm('/api/client/toggle', { id });
    // A limit that still holds keeps the client off: its message stands alone.
    if (reply.status === 400) alert(await reply.text());
    else if (!isSuccess(reply)) await alertRefusal(reply);
  } catch (error) {
    console.error(error);
  }
  await loadData();
}

async function deleteClient(id, name) {
  if (!confirm('Удалить клиента "' + name + '"?')) return;
  await post('/api/client/delete', { id });
}

// Port forwards

function showPortForwardModal(id) {
  const client = findClient(id);
  if (!client) return;
  setField('pf-client-id', client.id);
  renderPortForwards(client);
  showModal('portforward-modal');
}

function closePortForwardModal() {
  hideModal('portforward-modal');
  setField('pf-port', '');
  setField('pf-description', '');
}

function renderPortForwards(client) {
  const list = document.getElementById('portforward-list');
  const forwards = listOrEmpty(client.port_forwards);
  if (forwards.length === 0) {
    list.innerHTML = '<div class="pf-empty">Нет пробросов портов</div>';
    return;
  }
  list.innerHTML = forwards
    .map(
      (pf) =>
        '<div class="pf-row">' +
        '<input type="text" class="port-input" maxlength="128" placeholder="Описание" value="' + escapeAttr(pf.description || '') + '" ' +
        'data-change="updatePortDescription" data-args="' + escapeAttr(JSON.stringify([client.id, pf.port, pf.protocol])) + '">' +
        '<span class="pf-port-num">' + escapeHtml(pf.port) + '</span>' +
        '<span class="pf-proto-name">' + escapeHtml(protocolLabel(pf.protocol)) + '</span>' +
        '<button type="button" class="btn btn-danger btn-sm" title="Удалить" ' +
        actionAttrs('removePortForward', client.id, pf.port, pf.protocol) + '>✕</button>' +
        '</div>'
    )
    .join('');
}

async function addPortForward(event) {
  event.preventDefault();
  const clientId = fieldValue('pf-client-id');
  let reply;
  try {
    reply = await postForm('/api/client/portforward/add', {
      client_id: clientId,
      port: fieldValue('pf-port'),
      protocol: fieldValue('pf-protocol'),
      description: fieldValue('pf-description'),
    });
  } catch (error) {
    alert('Ошибка добавления проброса');
    return;
  }
  try {
    if (isSuccess(reply)) {
      await loadData();
      renderPortForwards(findClient(clientId));
      setField('pf-port', '');
      setField('pf-description', '');
    } else {
      alert('Ошибка: ' + (await reply.text()));
    }
  } catch (error) {
    alert('Ошибка добавления проброса');
  }
}

async function updatePortDescription(clientId, port, protocol, description) {
  const client = findClient(clientId);
  if (!client) return;
  const forward = listOrEmpty(client.port_forwards).find((pf) => pf.port === port && pf.protocol === protocol);
  if (forward) forward.description = description;
  try {
    const reply = await postForm('/api/client/portforward/update', {
      client_id: clientId,
      port: String(port),
      protocol,
      description,
    });
    if (!isSuccess(reply)) {
      await alertRefusal(reply);
      // The stored description comes back into the list.
      await loadData();
      const fresh = findClient(clientId);
      if (fresh && document.getElementById('portforward-modal').classList.contains('active')) renderPortForwards(fresh);
    }
  } catch (error) {
    console.error('Ошибка обновления:', error);
  }
}

async function removePortForward(clientId, port, protocol) {
  if (!confirm('Удалить проброс порта ' + port + '/' + protocol + '?')) return;
  try {
    const reply = await postForm('/api/client/portforward/remove', {
      client_id: clientId,
      port: String(port),
      protocol,
    });
    if (!isSuccess(reply)) {
      await alertRefusal(reply);
      return;
    }
  } catch (error) {
    alert('Ошибка удаления проброса');
    return;
  }
  await loadData();
  const client = findClient(clientId);
  if (client) renderPortForwards(client);
}

// Wiring

// Access: password, second factor, API tokens, share links

function setError(id, text) {
  const box = document.getElementById(id);
  box.textContent = text || '';
  box.classList.toggle('active', Boolean(text));
}

async function replyError(reply) {
  return (await reply.text()).replace(/\n$/, '');
}

async function loadAccount() {
  try {
    const reply = await apiFetch('/api/account');
    const account = await reply.json();
    const dismissed = sessionStorage.getItem('passwordWarningDismissed') === '1';
    document.getElementById('password-warning').classList.toggle('active', account.initial_password && !dismissed);
    return account;
  } catch (error) {
    return null;
  }
}

function dismissPasswordWarning() {
  sessionStorage.setItem('passwordWarningDismissed', '1');
  document.getElementById('password-warning').classList.remove('active');
}

function showPasswordModal() {
  setError('password-error', '');
  showModal('password-modal');
}

function closePasswordModal() {
  hideModal('password-modal');
  for (const id of ['current-password', 'new-password', 'new-password-confirm']) document.getElementById(id).value = '';
}

async function changePassword(event) {
  event.preventDefault();
  const next = fieldValue('new-password');
  if (next !== fieldValue('new-password-confirm')) {
    setError('password-error', 'Новые пароли не совпадают');
    return;
  }
  try {
    const reply = await postForm('/api/password/change', {
      current_password: fieldValue('current-password'),
      new_password: next,
      new_password_confirm: fieldValue('new-password-confirm'),
    });
    if (!isSuccess(reply)) {
      setError('password-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    closePasswordModal();
    sessionStorage.removeItem('passwordWarningDismissed');
    await loadAccount();
    alert('✅ Пароль изменён');
  } catch (error) {
    setError('password-error', 'Ошибка смены пароля');
  }
}

function showTotpStep(step) {
  for (const id of ['totp-off', 'totp-enable-form', 'totp-recovery', 'totp-disable-form']) {
    document.getElementById(id).style.display = id === step ? '' : 'none';
  }
  // The focus was on a button of the step now hidden.
  if (document.getElementById('totp-modal').classList.contains('active')) focusFirstIn(document.getElementById(step));
}

async function showTotpModal() {
  setError('totp-error', '');
  const account = await loadAccount();
  showTotpStep(account && account.two_factor ? 'totp-disable-form' : 'totp-off');
  showModal('totp-modal');
}

function closeTotpModal() {
  hideModal('totp-modal');
  document.getElementById('totp-code').value = '';
  document.getElementById('totp-disable-code').value = '';
  document.getElementById('totp-recovery-list').textContent = '';
}

async function startTotpSetup() {
  setError('totp-error', '');
  try {
    const reply = await postForm('/api/totp/setup', {});
    if (!isSuccess(reply)) {
      setError('totp-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    const setup = await reply.json();
    document.getElementById('totp-secret').textContent = setup.secret;
    document.getElementById('totp-qr').src = '/api/totp/qr?t=' + Date.now();
    showTotpStep('totp-enable-form');
  } catch (error) {
    setError('totp-error', 'Ошибка включения двухфакторного входа');
  }
}

async function enableTotp(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/totp/enable', { code: fieldValue('totp-code').trim() });
    if (!isSuccess(reply)) {
      setError('totp-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    setError('totp-error', '');
    const list = document.getElementById('totp-recovery-list');
    list.textContent = '';
    for (const code of (await reply.json()).recovery_codes) {
      const item = document.createElement('li');
      item.textContent = code;
      list.appendChild(item);
    }
    showTotpStep('totp-recovery');
  } catch (error) {
    setError('totp-error', 'Ошибка включения двухфакторного входа');
  }
}

async function disableTotp(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/totp/disable', { code: fieldValue('totp-disable-code').trim() });
    if (!isSuccess(reply)) {
      setError('totp-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    closeTotpModal();
    alert('Двухфакторный вход отключён');
  } catch (error) {
    setError('totp-error', 'Ошибка отключения двухфакторного входа');
  }
}

function formatDate(text) {
  return text ? new Date(text).toLocaleString('ru-RU') : '—';
}

async function loadTokens() {
  const list = document.getElementById('token-list');
  try {
    const reply = await apiFetch('/api/tokens');
    if (!isSuccess(reply)) {
      setError('token-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    const tokens = await reply.json();
    if (tokens.length === 0) {
      list.innerHTML = '<p class="form-note">Токенов нет.</p>';
      return;
    }
    list.innerHTML = tokens.map((token) =>
      '<div class="token-row"><div><strong>' + escapeHtml(token.name) + '</strong>' +
      '<div class="token-meta">создан ' + escapeHtml(formatDate(token.created_at)) +
      ' · использован ' + escapeHtml(formatDate(token.last_used_at)) +
      ' · до ' + escapeHtml(token.expires_at ? formatDate(token.expires_at) : 'бессрочно') +
      ' · ' + (token.kind === 'read' ? 'только чтение' : 'полный доступ') + '</div></div>' +
      '<button type="button" class="btn btn-danger btn-sm" ' + actionAttrs('revokeToken', token.id, token.name) + '>✕ Отозвать</button></div>'
    ).join('');
  } catch (error) {
    setError('token-error', 'Ошибка загрузки токенов');
  }
}

async function showTokensModal() {
  setError('token-error', '');
  document.getElementById('token-created').style.display = 'none';
  showModal('tokens-modal');
  await loadTokens();
}

function closeTokensModal() {
  hideModal('tokens-modal');
  document.getElementById('token-created-value').textContent = '';
  document.getElementById('token-created').style.display = 'none';
  document.getElementById('token-name').value = '';
}

async function createToken(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/tokens/create', {
      name: fieldValue('token-name'),
      expires_days: fieldValue('token-expiry'),
      kind: fieldValue('token-kind'),
    });
    if (!isSuccess(reply)) {
      setError('token-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    setError('token-error', '');
    document.getElementById('token-created-value').textContent = (await reply.json()).token;
    document.getElementById('token-created').style.display = '';
    document.getElementById('token-name').value = '';
    await loadTokens();
  } catch (error) {
    setError('token-error', 'Ошибка создания токена');
  }
}

async function revokeToken(id, name) {
  if (!confirm('Отозвать токен "' + name + '"?')) return;
  try {
    const reply = await postForm('/api/tokens/revoke', { id });
    if (!isSuccess(reply)) setError('token-error', 'Ошибка: ' + await replyError(reply));
    await loadTokens();
  } catch (error) {
    setError('token-error', 'Ошибка отзыва токена');
  }
}

// Notification channels

const notifyEventNames = {
  connected: '🟢 Клиент подключился',
  disconnected: '🔴 Клиент отключился',
  quota_80: '📊 80 % лимита трафика',
  quota_100: '📦 Лимит трафика исчерпан',
  expiry_soon: '⏳ Срок истекает через 3 дня',
  expired: '⏰ Срок истёк',
  login_blocked: '🔒 Вход заблокирован',
  save_failed: '💾 Ошибка сохранения',
  restore: '♻️ Восстановление',
  server_failed: '❌ Сервер не запустился',
};

async function loadNotify() {
  const list = document.getElementById('notify-list');
  try {
    const reply = await fetch('/api/notify/channels');
    if (!isSuccess(reply)) {
      setError('notify-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    const data = await reply.json();
    const events = document.getElementById('notify-events');
    if (!events.children.length) {
      events.innerHTML = data.events.map((kind) =>
        '<label class="form-note"><input type="checkbox" class="notify-event" value="' + escapeHtml(kind) +
        '" checked> ' + escapeHtml(notifyEventNames[kind] || kind) + '</label>').join('<br>');
    }
    if (data.channels.length === 0) {
      list.innerHTML = '<p class="form-note">Каналов нет.</p>';
      return;
    }
    list.innerHTML = data.channels.map((channel) =>
      '<div class="token-row"><div><strong>' + escapeHtml(channel.name) + '</strong>' +
      '<div class="token-meta">' + (channel.kind === 'telegram' ? 'Telegram, чат ' + escapeHtml(channel.chat_id)
        : 'Webhook ' + escapeHtml(channel.url)) + (channel.enabled ? '' : ' · выключен') +
      ' · ' + escapeHtml(channel.events.map((kind) => notifyEventNames[kind] || kind).join(', ')) + '</div></div>' +
      '<div><button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('testNotifyChannel', channel.id) + '>📨 Проверить</button> ' +
      '<button type="button" class="btn btn-secondary btn-sm" ' + actionAttrs('switchNotifyChannel', channel.id, !channel.enabled) + '>' +
      (channel.enabled ? '⏸ Выключить' : '▶ Включить') + '</button> ' +
      '<button type="button" class="btn btn-danger btn-sm" ' + actionAttrs('deleteNotifyChannel', channel.id, channel.name) + '>✕</button></div></div>'
    ).join('');
  } catch (error) {
    setError('notify-error', 'Ошибка загрузки каналов');
  }
}

function showNotifyKind() {
  const telegram = fieldValue('notify-kind') === 'telegram';
  document.getElementById('notify-url-group').style.display = telegram ? 'none' : '';
  document.getElementById('notify-telegram-group').style.display = telegram ? '' : 'none';
}

async function showNotifyModal() {
  setError('notify-error', '');
  document.getElementById('notify-created').style.display = 'none';
  showNotifyKind();
  showModal('notify-modal');
  await loadNotify();
}

function closeNotifyModal() {
  hideModal('notify-modal');
  document.getElementById('notify-created-secret').textContent = '';
  document.getElementById('notify-created').style.display = 'none';
  for (const id of ['notify-name', 'notify-url', 'notify-chat', 'notify-token']) setField(id, '');
}

async function notifyAction(url, fields, failure) {
  try {
    const reply = await postForm(url, fields);
    if (!isSuccess(reply)) {
      setError('notify-error', 'Ошибка: ' + await replyError(reply));
      return null;
    }
    setError('notify-error', '');
    return reply;
  } catch (error) {
    setError('notify-error', failure);
    return null;
  }
}

async function createNotifyChannel(event) {
  event.preventDefault();
  const events = [...document.querySelectorAll('.notify-event:checked')].map((box) => box.value);
  if (events.length === 0) {
    setError('notify-error', 'Выберите хотя бы одно событие');
    return;
  }
  const reply = await notifyAction('/api/notify/channel/create', {
    kind: fieldValue('notify-kind'),
    name: fieldValue('notify-name'),
    url: fieldValue('notify-url'),
    chat_id: fieldValue('notify-chat'),
    bot_token: fieldValue('notify-token'),
    events: events.join(','),
  }, 'Ошибка создания канала');
  if (!reply) return;
  const channel = await reply.json();
  if (channel.secret) {
    document.getElementById('notify-created-secret').textContent = channel.secret;
    document.getElementById('notify-created').style.display = '';
  }
  for (const id of ['notify-name', 'notify-url', 'notify-chat', 'notify-token']) setField(id, '');
  await loadNotify();
}

async function testNotifyChannel(id) {
  if (await notifyAction('/api/notify/channel/test', { id }, 'Ошибка отправки')) {
    alert('📨 Проверочное сообщение поставлено в очередь');
  }
}

async function switchNotifyChannel(id, enabled) {
  await notifyAction('/api/notify/channel/update', { id, enabled: String(enabled) }, 'Ошибка изменения канала');
  await loadNotify();
}

async function deleteNotifyChannel(id, name) {
  if (!confirm('Удалить канал "' + name + '"?')) return;
  await notifyAction('/api/notify/channel/delete', { id }, 'Ошибка удаления канала');
  await loadNotify();
}

// Audit log

let auditBefore = null;

async function loadAuditPage(more) {
  const list = document.getElementById('audit-list');
  const params = new URLSearchParams({ limit: '50' });
  const object = fieldValue('audit-object').trim();
  if (object) params.set('object', object);
  if (more && auditBefore) params.set('before', auditBefore);
  try {
    const reply = await fetch('/api/audit?' + params);
    if (!isSuccess(reply)) {
      setError('audit-error', 'Ошибка: ' + await replyError(reply));
      return;
    }
    setError('audit-error', '');
    const entries = await reply.json();
    if (entries.length) auditBefore = entries[entries.length - 1].id;
    const rows = entries.map((entry) =>
      '<div class="token-row"><div><strong>' + escapeHtml(entry.route) + '</strong> ' +
      escapeHtml(entry.object_name || entry.object_id) + ' → ' + escapeHtml(String(entry.status)) +
      '<div class="token-meta">' + escapeHtml(formatDate(entry.at)) + ' · ' +
      escapeHtml(entry.actor_kind === 'token' ? '🎫 ' + entry.actor : entry.actor || '—') +
      ' · ' + escapeHtml(entry.address) + '</div></div></div>').join('');
    if (more) {
      list.insertAdjacentHTML('beforeend', rows);
    } else {
      list.innerHTML = rows || '<p class="form-note">Записей нет.</p>';
    }
  } catch (error) {
    setError('audit-error', 'Ошибка загрузки журнала');
  }
}

async function loadAudit() {
  auditBefore = null;
  await loadAuditPage(false);
}

async function loadAuditMore() {
  await loadAuditPage(true);
}

async function showAuditModal() {
  showModal('audit-modal');
  await loadAudit();
}

function closeAuditModal() {
  hideModal('audit-modal');
}

async function shareClient(id) {
  try {
    const reply = await postForm('/api/client/share', { id });
    if (!isSuccess(reply)) {
      alert('Ошибка: ' + await reply.text());
      return;
    }
    const link = await reply.json();
    document.getElementById('share-link').textContent = window.location.origin + link.url;
    showModal('share-modal');
  } catch (error) {
    alert('Ошибка создания ссылки');
  }
}

async function copyShareLink() {
  const text = document.getElementById('share-link').textContent;
  try {
    await navigator.clipboard.writeText(text);
  } catch (error) {
    const range = document.createRange();
    range.selectNodeContents(document.getElementById('share-link'));
    window.getSelection().removeAllRanges();
    window.getSelection().addRange(range);
  }
}

function closeShareModal() {
  hideModal('share-modal');
  document.getElementById('share-link').textContent = '';
}

// Traffic chart

let trafficClientId = null;
let trafficRange = '24h';
let trafficPoints = [];
let trafficChart = null;
let trafficRequest = 0;
let chartScript = null;

// Chart.js is large, so it is fetched once, when a chart is first shown.
function loadChartScript() {
  if (window.Chart) return Promise.resolve();
  if (!chartScript) {
    chartScript = new Promise((resolve, reject) => {
      const script = document.createElement('script');
      script.src = '/assets/chart.min.js';
      script.onload = resolve;
      script.onerror = () => {
        chartScript = null;
        reject(new Error('chart.min.js'));
      };
      document.head.appendChild(script);
    });
  }
  return chartScript;
}

function showTrafficModal(id) {
  const client = findClient(id);
  if (!client) return;
  trafficClientId = id;
  document.getElementById('traffic-title').textContent = 'Трафик: ' + client.name;
  showModal('traffic-modal');
  showTrafficRange(trafficRange);
}

function closeTrafficModal() {
  hideModal('traffic-modal');
}

function setTrafficMessage(text) {
  document.getElementById('traffic-message').textContent = text;
}

// Only the answer to the latest choice is drawn.
async function showTrafficRange(range) {
  trafficRange = range;
  for (const tab of document.querySelectorAll('#traffic-tabs .btn')) {
    tab.classList.toggle('active', tab.dataset.range === range);
  }
  const request = ++trafficRequest;
  setTrafficMessage('Загрузка…');
  try {
    const [reply] = await Promise.all([
      apiFetch('/api/client/traffic?id=' + encodeURIComponent(trafficClientId) + '&range=' + range),
      loadChartScript(),
    ]);
    if (!reply.ok) throw new Error(String(reply.status));
    const history = await reply.json();
    if (request !== trafficRequest) return;
    document.getElementById('traffic-summary').textContent =
      'Всего: ↓ ' + formatBytes(history.total_rx) + ' ↑ ' + formatBytes(history.total_tx);
    trafficPoints = listOrEmpty(history.points);
    setTrafficMessage('');
    drawTrafficChart();
  } catch (error) {
    if (request !== trafficRequest) return;
    if (trafficChart) {
      trafficChart.destroy();
      trafficChart = null;
    }
    setTrafficMessage('Не удалось загрузить историю трафика');
  }
}

function pad2(n) {
  return String(n).padStart(2, '0');
}

function bucketLabel(seconds) {
  const d = new Date(seconds * 1000);
  const day = pad2(d.getDate()) + '.' + pad2(d.getMonth() + 1);
  if (trafficRange === '24h') return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (trafficRange === '30d') return day + ' ' + pad2(d.getHours()) + ':00';
  return day + '.' + String(d.getFullYear()).slice(2);
}

// Time labels along the bottom: as many as fit side by side.
function xTicksFor(width) {
  return width < 500 ? 4 : 8;
}

function drawTrafficChart() {
  const dark = document.body.classList.contains('dark');
  const text = dark ? '#8b949e' : '#666';
  const grid = dark ? 'rgba(255, 255, 255, 0.08)' : 'rgba(0, 0, 0, 0.06)';
  const series = (label, index, color) => ({
    label,
    data: trafficPoints.map((p) => p[index]),
    borderColor: color,
    backgroundColor: color + '33',
    fill: true,
    borderWidth: 1.5,
    pointRadius: 0,
    tension: 0.25,
  });
  if (trafficChart) trafficChart.destroy();
  trafficChart = new Chart(document.getElementById('traffic-canvas'), {
    type: 'line',
    data: {
      labels: trafficPoints.map((p) => bucketLabel(p[0])),
      datasets: [series('↓ Получено', 1, '#667eea'), series('↑ Отправлено', 2, '#48bb78')],
    },
    options: {
      animation: false,
      maintainAspectRatio: false,
      onResize: (chart, size) => {
        chart.options.scales.x.ticks.maxTicksLimit = xTicksFor(size.width);
      },
      interaction: { mode: 'index', intersect: false },
      plugins: {
        legend: { labels: { color: text, boxWidth: 12 } },
        tooltip: { callbacks: { label: (item) => item.dataset.label + ': ' + formatBytes(item.parsed.y) } },
      },
      scales: {
        x: { ticks: { color: text, maxTicksLimit: xTicksFor(window.innerWidth), maxRotation: 0, autoSkipPadding: 12 }, grid: { color: grid } },
        y: { beginAtZero: true, ticks: { color: text, callback: (v) => formatBytes(v) }, grid: { color: grid } },
      },
    },
  });
}

// Import

async function showImportModal() {
  const select = document.getElementById('import-copy');
  select.length = 1;
  try {
    const reply = await apiFetch('/api/import/copies');
    for (const copy of listOrEmpty(await reply.json())) select.add(new Option(copy.name, copy.name));
  } catch (error) {
    console.error(error);
  }
  resetImportPreview();
  showModal('import-modal');
}

function closeImportModal() {
  hideModal('import-modal');
}

function resetImportPreview() {
  document.getElementById('import-preview').innerHTML = '';
  document.getElementById('import-commit').disabled = true;
  document.getElementById('import-file-group').style.display = fieldValue('import-copy') ? 'none' : '';
}

function importFields() {
  const fields = { name: fieldValue('import-name') };
  const copy = fieldValue('import-copy');
  const file = document.getElementById('import-file').files[0];
  if (copy) fields.copy = copy;
  else if (file) fields.config = file;
  return fields;
}

function importList(items, cls) {
  return '<ul>' + items.map((item) => '<li class="' + cls + '">' + escapeHtml(item) + '</li>').join('') + '</ul>';
}

function renderImportPreview(plan) {
  const clientsOf = listOrEmpty(plan.clients);
  let html =
    '<div><strong>Сервер:</strong> ' + escapeHtml(plan.name) + ' (' + escapeHtml(plan.interface) + '), ' +
    escapeHtml(plan.address) + ', порт ' + escapeHtml(plan.listen_port) + '</div>' +
    '<div><strong>Клиенты (' + clientsOf.length + '):</strong></div>' +
    importList(
      clientsOf.map((c) => c.name + ' — ' + (c.address || 'нет адреса') + ' (без закрытого ключа)'),
      'client'
    );
  const conflicts = listOrEmpty(plan.conflicts);
  const losses = listOrEmpty(plan.losses);
  if (conflicts.length) html += '<div><strong>⛔ Конфликты:</strong></div>' + importList(conflicts, 'conflict');
  if (losses.length) html += '<div><strong>⚠️ Не переносится:</strong></div>' + importList(losses, 'loss');
  document.getElementById('import-preview').innerHTML = html;
  document.getElementById('import-commit').disabled = conflicts.length > 0;
}

async function previewImport() {
  const fields = importFields();
  resetImportPreview();
  if (!fields.copy && !fields.config) {
    document.getElementById('import-preview').textContent = 'Выберите копию или файл';
    return;
  }
  try {
    const reply = await postForm('/api/import/preview', fields);
    if (!isSuccess(reply)) {
      document.getElementById('import-preview').innerHTML =
        '<div class="conflict">Ошибка: ' + escapeHtml(await reply.text()) + '</div>';
      return;
    }
    renderImportPreview(await reply.json());
  } catch (error) {
    alert('Ошибка проверки импорта');
  }
}

async function commitImport(event) {
  event.preventDefault();
  try {
    const reply = await postForm('/api/import/commit', importFields());
    if (!isSuccess(reply)) {
      alert('Ошибка: ' + (await reply.text()));
      return;
    }
    hideModal('import-modal');
    setField('import-name', '');
    setField('import-file', '');
    await loadData();
  } catch (error) {
    alert('Ошибка импорта');
  }
}

// A keyless client gets a new key pair; its device needs the new configuration.
async function replaceClientKey(id, name) {
  if (!confirm('Заменить ключ клиента "' + name + '"?\nУстройство со старой конфигурацией перестанет подключаться.')) return;
  await post('/api/client/rekey', { id });
}

const actions = {
  showCreateServerModal,
  replaceClientKey,
  showImportModal,
  closeImportModal,
  previewImport,
  closeCreateServerModal,
  toggleTheme,
  toggleServer,
  toggleIsolation,
  deleteServer,
  showAddClientModal,
  closeAddClientModal,
  showEditClientModal,
  closeEditClientModal,
  downloadBackup,
  downloadConfig,
  showQR,
  closeQRModal,
  toggleClient,
  deleteClient,
  showPortForwardModal,
  closePortForwardModal,
  removePortForward,
  showPasswordModal,
  closePasswordModal,
  dismissPasswordWarning,
  showTotpModal,
  closeTotpModal,
  startTotpSetup,
  showTokensModal,
  closeTokensModal,
  revokeToken,
  showNotifyModal,
  closeNotifyModal,
  testNotifyChannel,
  switchNotifyChannel,
  deleteNotifyChannel,
  showAuditModal,
  closeAuditModal,
  loadAudit,
  loadAuditMore,
  shareClient,
  copyShareLink,
  closeShareModal,
  showTrafficModal,
  closeTrafficModal,
  showTrafficRange,
};

function argsOf(element) {
  return element.dataset.args ? JSON.parse(element.dataset.args) : [];
}

document.addEventListener('click', (event) => {
  const target = event.target.closest('[data-action]');
  if (!target || !Object.prototype.hasOwnProperty.call(actions, target.dataset.action)) return;
  event.preventDefault();
  actions[target.dataset.action](...argsOf(target));
});

document.addEventListener('change', (event) => {
  const target = event.target;
  if (target.dataset && target.dataset.change === 'updatePortDescription') {
    updatePortDescription(...argsOf(target), target.value);
  }
  if (target.id === 'edit-client-routes-mode' || target.id === 'edit-client-no-dns') showRoutesField();
});

// A click on the backdrop itself closes its dialog and leaves the fields.
for (const modal of document.querySelectorAll('.modal')) {
  modal.setAttribute('role', 'dialog');
  modal.setAttribute('aria-modal', 'true');
  const heading = modal.querySelector('h2');
  if (heading) {
    if (!heading.id) heading.id = modal.id + '-title';
    modal.setAttribute('aria-labelledby', heading.id);
  }
  modal.addEventListener('click', (event) => {
    if (event.target === modal) hideModal(modal.id);
  });
}

// Escape closes the open dialog as its own close button does; Tab keeps
// the focus inside it.
document.addEventListener('keydown', (event) => {
  const open = [...document.querySelectorAll('.modal.active')].pop();
  if (!open) return;
  if (event.key === 'Escape') {
    event.preventDefault();
    const close = [...open.querySelectorAll('[data-action^="close"]')].find((el) =>
      Object.prototype.hasOwnProperty.call(actions, el.dataset.action)
    );
    if (close) actions[close.dataset.action]();
    else hideModal(open.id);
  } else if (event.key === 'Tab') {
    const items = focusableIn(open);
    if (items.length === 0) return;
    const first = items[0];
    const last = items[items.length - 1];
    if (!open.contains(document.activeElement)) {
      event.preventDefault();
      first.focus();
    } else if (event.shiftKey && document.activeElement === first) {
      event.preventDefault();
      last.focus();
    } else if (!event.shiftKey && document.activeElement === last) {
      event.preventDefault();
      first.focus();
    }
  }
});

document.getElementById('create-server-form').addEventListener('submit', createServer);
document.getElementById('add-client-form').addEventListener('submit', createClient);
document.getElementById('edit-client-form').addEventListener('submit', updateClient);
document.getElementById('portforward-form').addEventListener('submit', addPortForward);
document.getElementById('notify-form').addEventListener('submit', createNotifyChannel);
document.getElementById('notify-kind').addEventListener('change', showNotifyKind);
document.getElementById('server-address').addEventListener('input', updateAddressPreview);
document.getElementById('password-form').addEventListener('submit', changePassword);
document.getElementById('totp-enable-form').addEventListener('submit', enableTotp);
document.getElementById('totp-disable-form').addEventListener('submit', disableTotp);
document.getElementById('token-form').addEventListener('submit', createToken);
document.getElementById('import-form').addEventListener('submit', commitImport);
document.getElementById('import-copy').addEventListener('change', resetImportPreview);
document.getElementById('import-file').addEventListener('change', resetImportPreview);

window.addEventListener('load', () => {
  if (localStorage.getItem('theme') === 'dark') document.body.classList.add('dark');
  loadData();
  setInterval(loadData, 5000);
  loadAccount();
});
