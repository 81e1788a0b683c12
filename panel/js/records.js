// What a task's data record says: its operation, paths, state and amounts.
// The fields are a worker's; every one may be missing or of another type.
import { count, humanSize, plural, sizePair } from './format.js';

export const SHAREMOVE_PREFIX = 'sharemove';

function paramsOf(record) {
  return record.params && typeof record.params === 'object' ? record.params : {};
}

export function sourcesOf(record) {
  const sources = paramsOf(record).sources;
  return Array.isArray(sources) ? sources.map(String) : [];
}

export function destinationOf(record) {
  const params = paramsOf(record);
  if (params.destination !== undefined) return String(params.destination);
  return record.path !== undefined ? String(record.path) : '';
}

export function baseName(path) {
  const trimmed = path.replace(/\/+$/, '');
  return trimmed.slice(trimmed.lastIndexOf('/') + 1) || path;
}

export function operationName(record) {
  const params = paramsOf(record);
  if (typeof params.move === 'boolean') return params.move ? 'Move' : 'Copy';
  const api = typeof record.api === 'string' ? record.api.split('.').pop() : String(record.api);
  const method = String(record.method);
  return api.toLowerCase() === method.toLowerCase() ? api : api + ' ' + method;
}

export function titleOf(task) {
  const sources = sourcesOf(task.record);
  const destination = destinationOf(task.record);
  let what = sources.length === 1 ? baseName(sources[0]) : sources.length > 1 ? sources.length + ' items' : '';
  if (destination) what += (what ? ' to ' : '') + baseName(destination);
  return operationName(task.record) + (what ? ' ' + what : '');
}

export function errorsOf(record) {
  return Array.isArray(record.errors) ? record.errors : [];
}

// "running", "stopped", "finished", "failed" or "cancelled".
export function stateOf(record, ended, workerGone) {
  if (record.cancelled === true) return 'cancelled';
  if (errorsOf(record).length > 0) return 'failed';
  if (ended || record.errors !== undefined || record.finished === true) return 'finished';
  return workerGone ? 'stopped' : 'running';
}

export const STATE_LABEL = {
  running: 'Running', stopped: 'Stopped', finished: 'Finished', failed: 'Failed', cancelled: 'Cancelled',
};

// Running tasks have the upper section; stopped ones ended, as far as the
// user is concerned, and sit with the finished.
export function isActive(task) {
  return task.state === 'running';
}

// How many items failed: every one, where the record keeps only the first.
export function failureCount(record) {
  const counted = Number(record.error_count);
  return isFinite(counted) && counted >= 0 ? counted : errorsOf(record).length;
}

export function doneBytes(record) {
  return Number(record.processed_size !== undefined ? record.processed_size : record.processed_num);
}

export function totalOf(record) {
  const total = Number(record.total);
  return isFinite(total) && total > 0 ? total : null;
}

export function percentOf(task) {
  if (task.state === 'finished') return 100;
  const done = doneBytes(task.record);
  const total = totalOf(task.record);
  if (isFinite(done) && total !== null) return Math.max(0, Math.min(100, 100 * done / total));
  const progress = Number(task.progress);
  return isFinite(progress) && progress > 0 && task.state === 'running' ? Math.min(100, progress) : 0;
}

export function amountText(task) {
  const record = task.record;
  const isBytes = record.processed_size !== undefined;
  const done = doneBytes(record);
  const total = totalOf(record);
  let amount = '';
  if (isFinite(done) && isBytes) amount = total !== null ? sizePair(done, total) : humanSize(done);
  else if (isFinite(done)) amount = done + (total !== null ? ' of ' + total : '') + ' items';
  else if (total !== null) amount = humanSize(total);
  const failures = failureCount(record);
  if (task.state === 'running' || task.state === 'stopped') {
    return Math.round(percentOf(task)) + '%' + (amount ? ' \u00b7 ' + amount + (isBytes ? ' copied' : '') : '');
  }
  if (task.state === 'cancelled') return cancelText(record);
  const what = amount ? amount + (isBytes ? ' copied' : ' done') : '';
  if (task.state === 'failed') return (what ? what + ', ' : '') + plural(failures, 'file', 'files') + ' failed';
  return what || 'Done';
}

// What a cancel kept: the files complete before it, and that the one in
// hand was dropped (torq-copy records it as "stopped").
export function cancelText(record) {
  const files = Number(record.files_copied);
  const bytes = Number(record.processed_size);
  const kept = [];
  if (isFinite(files)) kept.push(plural(files, 'file', 'files'));
  if (isFinite(bytes)) kept.push(humanSize(bytes));
  const dropped = errorsOf(record).some((e) => e && e.cause === 'stopped');
  return 'Cancelled' + (kept.length ? ' after ' + kept.join(', ') : '') +
         (dropped ? '; the file in progress was removed' : '');
}

// The failures grouped by cause, the most frequent first, each with the
// paths the record keeps: [{reason, count, paths}]. A record without
// counts (another worker's) is grouped from its own entries; `wordsOf`
// names an entry's cause.
export function failureGroups(record, wordsOf) {
  const groups = new Map();
  for (const error of errorsOf(record)) {
    const key = error && error.cause !== undefined ? String(error.cause) : 'code ' + String(error && error.code);
    if (!groups.has(key)) groups.set(key, { reason: wordsOf(error), count: 0, paths: [] });
    const group = groups.get(key);
    group.count += 1;
    if (error && error.path !== undefined) group.paths.push(String(error.path));
  }
  if (Array.isArray(record.error_causes)) {
    for (const cause of record.error_causes) {
      if (!cause || typeof cause !== 'object') continue;
      const key = String(cause.cause);
      if (!groups.has(key)) groups.set(key, { reason: wordsOf(cause), count: 0, paths: [] });
      groups.get(key).count = Math.max(groups.get(key).count, Number(cause.count) || 0);
    }
  }
  return [...groups.values()].sort((a, b) => b.count - a.count);
}

// Whether "retry" can go on with the task: a copy or move of torq-copy's
// that ended short.
export function canRetry(task) {
  return task.record.api === 'TORQ.Brackenmoor.CopyMove' && typeof paramsOf(task.record).move === 'boolean' &&
         ['failed', 'cancelled', 'stopped'].includes(task.state);
}

// What a retry will do, in words.
export function retryPlan(task) {
  const record = task.record;
  const files = Number(record.files_copied);
  const keeps = isFinite(files) && files > 0 ? '; keeps the ' + plural(files, 'file', 'files') + ' already copied'
                                             : '; keeps what is already complete';
  const verb = paramsOf(record).move === true ? 'Moves' : 'Copies';
  if (task.state === 'failed') {
    const failed = failureCount(record);
    return verb + ' the ' + plural(failed, 'item', 'items') + ' that failed and anything not yet done' + keeps + '.';
  }
  return verb + ' what was not done' + keeps + '.';
}

// What a worker that ended without finishing may leave at the destination.
export const LEFT_BEHIND_TEXT = 'The destination may hold a partly written temporary file (.torq-copy\u2026.part) ' +
  'and folders whose permissions were not yet set. Retry cleans them up and goes on.';

// A task of the store; `goneCount` is how many polls in a row saw its
// worker gone: one that has just finished is gone before the next "list"
// shows it finished, so it takes two.
export function liveTask(record, goneCount) {
  return { id: record.taskid, record, crtime: Number(record.crtime), ended: 0, progress: record.progress,
           state: stateOf(record, false, goneCount >= 2) };
}

// A task of the history. The worker's own finish time when it records
// one: the history's is when a panel last listed the task.
export function keptTask(entry) {
  const record = entry.data && typeof entry.data === 'object' ? entry.data : {};
  const finished = Number(record.finished_time);
  return { id: entry.taskid, record, crtime: Number(entry.crtime),
           ended: finished > 0 ? finished : Number(entry.ended),
           progress: entry.progress, state: stateOf(record, true, false) };
}

// The store's tasks and the history's as one list. A finished task of the
// store is in the history from the moment "list" reported it; one whose
// keeping failed is shown from the store.
export function mergeTasks(live, history, workerGone, withSharemove, stoppedAt = new Map()) {
  const kept = history.map(keptTask);
  const keptIds = new Set(kept.map((t) => t.id));
  const current = live.filter((r) => !keptIds.has(r.taskid)).map((r) => {
    const task = liveTask(r, workerGone.get(r.taskid) || 0);
    // A stopped task ended when it was found stopped.
    if (task.state === 'stopped') task.ended = stoppedAt.get(task.id) || 0;
    return task;
  });
  return current.concat(kept)
    .filter((t) => withSharemove || !t.id.toLowerCase().startsWith(SHAREMOVE_PREFIX));
}

function searchText(task) {
  const r = task.record;
  return [operationName(r), String(r.api), String(r.method), destinationOf(r), ...sourcesOf(r),
          r.path !== undefined ? String(r.path) : '', r.processing_path ? String(r.processing_path) : '',
          ...errorsOf(r).map((e) => (e && e.path !== undefined ? String(e.path) : ''))].join('\n').toLowerCase();
}

// The tasks that `filter` ({text, state, direction}) shows: running tasks
// first, then the ended ones, each in the chosen order, creation time for
// the first, end time for the others.
export function matchingTasks(tasks, filter) {
  const words = filter.text.toLowerCase().split(/\s+/).filter((w) => w);
  return tasks.filter((t) => (!filter.state || t.state === filter.state) &&
                             words.every((w) => searchText(t).includes(w)));
}

export function visibleTasks(tasks, filter) {
  const shown = matchingTasks(tasks, filter);
  const sign = filter.direction === 'asc' ? 1 : -1;
  const key = (t) => (isActive(t) ? t.crtime : t.ended || t.crtime);
  return shown.sort((a, b) => (isActive(b) - isActive(a)) || sign * (key(a) - key(b)) ||
                              (a.id < b.id ? -1 : a.id > b.id ? 1 : 0));
}

// Counts of every task, on every page and whatever the filter.
export function summary(tasks) {
  const counts = {};
  for (const t of tasks) counts[t.state] = (counts[t.state] || 0) + 1;
  const parts = [count(counts.running || 0) + ' running'];
  for (const s of ['stopped', 'finished', 'failed', 'cancelled']) if (counts[s]) parts.push(count(counts[s]) + ' ' + s);
  return parts.join(', ') + '.';
}

// The pages of a list of `total` tasks, `size` a page, around `page` (from
// 0): the first, the last and two either side, with null for a gap.
export function pageNumbers(total, size, page) {
  const pages = Math.max(1, Math.ceil(total / size));
  const shown = [];
  for (let p = 0; p < pages; p += 1) {
    // A gap of a single page shows that page instead.
    const near = Math.abs(p - page) <= 2 || (p === 1 && page <= 4) || (p === pages - 2 && page >= pages - 5);
    if (p === 0 || p === pages - 1 || near) shown.push(p);
    else if (shown[shown.length - 1] !== null) shown.push(null);
  }
  return shown;
}

// Bytes per second over `samples` ([{at, bytes}], at in ms); null until two
// samples a second apart.
export function speedOf(samples) {
  if (!samples || samples.length < 2) return null;
  const first = samples[0];
  const last = samples[samples.length - 1];
  const seconds = (last.at - first.at) / 1000;
  if (seconds < 1 || last.bytes < first.bytes) return null;
  return (last.bytes - first.bytes) / seconds;
}

// Adds a sample and drops those older than the window, keeping two.
export function addSample(samples, at, bytes, windowMs) {
  samples.push({ at, bytes });
  while (samples.length > 2 && at - samples[0].at > windowMs) samples.shift();
  return samples;
}
