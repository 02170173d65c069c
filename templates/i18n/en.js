// English helpers of the panel page. Each function below stands in the
// English page for the page's function of the same name, from "function" to
// its closing brace. The line above each one holds the fingerprint of the
// Russian function it was written for: when that function changes, the
// English page keeps the Russian one and the unit tests name the helper to
// review (and print the new fingerprint).

// replaces formatTime 4187ac9149f5ba1d
function formatTime(timestamp) {
  if (isZeroTime(timestamp)) return 'never';
  const age = Math.floor((Date.now() - new Date(timestamp).getTime()) / 1000);
  if (!(age >= 60)) return 'just now';
  if (age < 3600) return Math.floor(age / 60) + ' min ago';
  if (age < 86400) return Math.floor(age / 3600) + ' h ago';
  const days = Math.floor(age / 86400);
  return days + (days === 1 ? ' day ago' : ' days ago');
}

// replaces formatDate dacdb029ee761ac3
function formatDate(text) {
  return text ? new Date(text).toLocaleString('en-US') : '—';
}

// replaces bucketLabel e21524d88ce9f469
function bucketLabel(seconds) {
  const d = new Date(seconds * 1000);
  const day = d.toLocaleDateString('en-US', { month: 'short', day: 'numeric' });
  if (trafficRange === '24h') return pad2(d.getHours()) + ':' + pad2(d.getMinutes());
  if (trafficRange === '30d') return day + ' ' + pad2(d.getHours()) + ':00';
  return d.toLocaleDateString('en-US', { month: 'short', day: 'numeric', year: '2-digit' });
}
