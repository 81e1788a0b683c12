// Sizes, speeds, durations and times in the words the panel shows.

const UNITS = ['B', 'KiB', 'MiB', 'GiB', 'TiB'];

function unitOf(bytes) {
  let unit = 0;
  while (bytes >= 1024 * Math.pow(1024, unit) && unit < UNITS.length - 1) unit += 1;
  return unit;
}

function inUnit(bytes, unit) {
  const value = bytes / Math.pow(1024, unit);
  return unit === 0 || value === 0 ? String(Math.round(value)) : value.toFixed(value < 10 ? 1 : 0);
}

function isSize(value) {
  return typeof value === 'number' && isFinite(value) && value >= 0;
}

export function humanSize(bytes) {
  if (!isSize(bytes)) return '?';
  const unit = unitOf(bytes);
  return inUnit(bytes, unit) + ' ' + UNITS[unit];
}

// "50 of 55 MiB": both in the unit of the larger.
export function sizePair(done, total) {
  const unit = unitOf(total);
  return inUnit(done, unit) + ' of ' + inUnit(total, unit) + ' ' + UNITS[unit];
}

export function speedText(bytesPerSecond) {
  return humanSize(bytesPerSecond) + '/s';
}

export function duration(seconds) {
  if (!isFinite(seconds) || seconds < 0) return '?';
  const s = Math.round(seconds);
  if (s < 60) return s + ' s';
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const rest = String(s % 60).padStart(2, '0');
  return h > 0 ? h + ' h ' + String(m).padStart(2, '0') + ' min' : m + ' min ' + rest + ' s';
}

// Today's times by the clock alone; `now` is for tests.
export function timeOf(seconds, now = new Date()) {
  if (!isFinite(seconds) || seconds <= 0) return 'an unknown time';
  const when = new Date(seconds * 1000);
  const today = now.toDateString() === when.toDateString();
  return today ? when.toLocaleTimeString() : when.toLocaleString();
}

// "1,204": whole numbers with their thousands set apart.
export function count(n) {
  return Math.round(Number(n) || 0).toLocaleString('en-US');
}

// "1 file", "3 files".
export function plural(n, one, many) {
  return count(n) + ' ' + (Math.round(Number(n)) === 1 ? one : many);
}
