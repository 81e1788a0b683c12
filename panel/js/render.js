// The task cards: made once per task and updated in place at each poll.
import { reasonOf } from './errors.js';
import { count, duration, plural, speedText, timeOf } from './format.js';
import {
  LEFT_BEHIND_TEXT, STATE_LABEL, amountText, canRetry, destinationOf, doneBytes, failureGroups, isActive, percentOf,
  retryPlan, sourcesOf, speedOf, titleOf, totalOf,
} from './records.js';

export function element(tag, className, text) {
  const node = document.createElement(tag);
  if (className) node.className = className;
  if (text !== undefined) node.textContent = text;
  return node;
}

function button(text, className, onClick) {
  const node = element('button', className, text);
  node.type = 'button';
  node.addEventListener('click', onClick);
  return node;
}

// `actions`: {askCancel(item), cancel(item), closeConfirm(item, refocus),
// remove(taskid), dismiss(taskid), retry(taskid)}.
function newTaskItem(taskid, actions) {
  const item = element('li', 'task');
  item.dataset.taskid = taskid;
  item.tabIndex = -1;
  const parts = {
    title: element('div', 'title'), state: element('div', 'state'),
    from: element('div', 'meta wide from'), to: element('div', 'meta wide to'),
    processing: element('div', 'meta wide processing'),
    bar: element('div', 'bar wide'), fill: element('div'), amount: element('div', 'meta amount'),
    timing: element('div', 'meta timing'), errors: element('ul', 'errors wide'),
    left: element('p', 'meta wide left-behind'), plan: element('p', 'meta wide plan'),
    actions: element('div', 'actions wide'), confirm: element('div', 'confirm wide'),
    details: element('details', 'wide'), detailList: element('dl'),
  };
  parts.bar.setAttribute('role', 'progressbar');
  parts.bar.setAttribute('aria-valuemin', '0');
  parts.bar.setAttribute('aria-valuemax', '100');
  parts.bar.appendChild(parts.fill);
  parts.details.append(element('summary', '', 'Details'), parts.detailList);
  parts.cancel = button('Cancel', 'danger', () => actions.askCancel(item));
  parts.remove = button('Remove', '', () => actions.remove(taskid));
  parts.dismiss = button('Dismiss', '', () => actions.dismiss(taskid));
  parts.retry = button('Retry', '', () => actions.retry(taskid));
  parts.actions.append(parts.retry, parts.cancel, parts.remove, parts.dismiss);
  parts.confirmText = element('span');
  parts.confirmYes = button('Yes, cancel it', 'danger', () => actions.cancel(item));
  parts.confirmNo = button('Keep it running', '', () => actions.closeConfirm(item, true));
  parts.confirm.append(parts.confirmText, parts.confirmYes, parts.confirmNo);
  parts.confirm.hidden = true;
  parts.confirm.setAttribute('role', 'group');
  parts.confirm.addEventListener('keydown', (event) => {
    if (event.key === 'Escape') actions.closeConfirm(item, true);
  });
  item.append(parts.title, parts.state, parts.from, parts.to, parts.processing, parts.bar, parts.amount,
              parts.timing, parts.errors, parts.left, parts.plan, parts.confirm, parts.actions, parts.details);
  item.parts = parts;
  return item;
}

function listText(paths) {
  return paths.length <= 3 ? paths.join(', ') : paths.slice(0, 3).join(', ') + ' and ' + (paths.length - 3) + ' more';
}

export function setText(node, text) {
  if (node.textContent !== text) node.textContent = text;
  node.hidden = !text;
}

function timingText(task, timing, samples) {
  const now = Date.now() / 1000;
  const crtime = Number(task.record.crtime || task.crtime);
  if (task.state === 'running') {
    const parts = [];
    const speed = speedOf(samples);
    const total = totalOf(task.record);
    timing.dataset.speed = speed === null ? '' : String(Math.round(speed));
    timing.dataset.eta = '';
    if (speed !== null) {
      parts.push(speedText(speed));
      const left = total !== null ? total - doneBytes(task.record) : NaN;
      if (speed > 0 && left >= 0) {
        timing.dataset.eta = String(Math.round(left / speed));
        parts.push('about ' + duration(left / speed) + ' left');
      }
    }
    if (crtime > 0) parts.push('running for ' + duration(now - crtime));
    return parts.join(' \u00b7 ');
  }
  delete timing.dataset.speed;
  delete timing.dataset.eta;
  if (task.state === 'stopped') {
    return 'Stopped: the worker ended without finishing' + (task.ended ? ' \u00b7 found stopped ' + timeOf(task.ended) : '');
  }
  if (!task.ended) return '';
  const took = crtime > 0 ? ' \u00b7 took ' + duration(task.ended - crtime) : '';
  return (task.state === 'cancelled' ? 'Ended ' : task.state === 'failed' ? 'Ended ' : 'Finished ') +
         timeOf(task.ended) + took;
}

function fillDetails(list, task) {
  const r = task.record;
  const rows = [['API', String(r.api) + ' / ' + String(r.method) + (r.version !== undefined ? ' (version ' + r.version + ')' : '')],
                ['Task', task.id], ['Created', timeOf(task.crtime)]];
  if (task.ended) rows.push(['Ended', timeOf(task.ended)]);
  const sources = sourcesOf(r);
  if (sources.length > 3) rows.push(['All sources', sources.join('\n')]);
  const signature = JSON.stringify(rows);
  if (list.dataset.signature === signature) return;
  list.dataset.signature = signature;
  list.replaceChildren(...rows.flatMap(([name, value]) => [element('dt', '', name), element('dd', '', value)]));
}

// `view`: {cancelling: Set of ids, samples: Map of id to samples, actions}.
function fillTaskItem(item, task, view) {
  const p = item.parts;
  const title = titleOf(task);
  const percent = Math.round(percentOf(task));
  const cancelling = view.cancelling.has(task.id) && task.state === 'running';
  item.dataset.state = task.state;
  item.setAttribute('aria-label', title + ', ' + STATE_LABEL[task.state]);
  setText(p.title, title);
  setText(p.state, cancelling ? 'Cancelling\u2026' : STATE_LABEL[task.state] +
          (task.state === 'running' ? ' ' + percent + '%' : ''));
  const sources = sourcesOf(task.record);
  setText(p.from, sources.length > 0 ? 'From: ' + listText(sources) : '');
  const destination = destinationOf(task.record);
  setText(p.to, destination ? 'To: ' + destination : '');
  setText(p.processing, task.state === 'running' && task.record.processing_path
    ? 'Now: ' + String(task.record.processing_path) : '');
  const amount = amountText(task);
  setText(p.amount, amount);
  p.bar.setAttribute('aria-valuenow', String(percent));
  p.bar.setAttribute('aria-valuetext', amount);
  p.bar.setAttribute('aria-label', 'Progress of ' + title);
  p.fill.style.width = percent + '%';
  setText(p.timing, timingText(task, p.timing, view.samples.get(task.id)));
  fillFailures(p.errors, task);
  setText(p.left, task.state === 'stopped' ? LEFT_BEHIND_TEXT : '');
  const retryable = canRetry(task);
  setText(p.plan, retryable ? 'Retry: ' + retryPlan(task) : '');
  p.retry.hidden = !retryable;
  p.retry.setAttribute('aria-label', 'Retry ' + title);
  p.cancel.hidden = task.state !== 'running' || cancelling;
  p.cancel.setAttribute('aria-label', 'Cancel ' + title);
  p.remove.hidden = task.state !== 'stopped';
  p.remove.setAttribute('aria-label', 'Remove ' + title);
  p.dismiss.hidden = isActive(task);
  p.dismiss.setAttribute('aria-label', 'Dismiss ' + title);
  p.confirmText.textContent = 'Cancel ' + title + '? What it has copied is kept; the file in progress is removed.';
  if (task.state !== 'running' && !p.confirm.hidden) view.actions.closeConfirm(item, false);
  fillDetails(p.detailList, task);
}

// The failures by cause, each with its count and, on opening, its paths.
function fillFailures(list, task) {
  const groups = failureGroups(task.record, (e) => reasonOf(e, task));
  const signature = JSON.stringify(groups);
  list.hidden = groups.length === 0;
  if (list.dataset.signature === signature) return;
  list.dataset.signature = signature;
  list.replaceChildren(...groups.map((group) => {
    const unit = task.state === 'cancelled' && group.reason.startsWith('Not finished') ? ['file', 'files'] : ['item', 'items'];
    const item = element('li');
    const details = element('details');
    details.append(element('summary', '', group.reason + ': ' + plural(group.count, ...unit)));
    const paths = element('ul', 'paths');
    paths.append(...group.paths.map((path) => element('li', '', path)));
    if (group.count > group.paths.length) {
      paths.append(element('li', 'more', 'and ' + count(group.count - group.paths.length) + ' more not listed'));
    }
    details.append(paths);
    item.append(details);
    return item;
  }));
}

// Updates a list in place, so that focus and scrolling survive a poll. A
// task that moves from one list to another keeps its card (`items`).
export function renderList(list, tasks, items, view) {
  const existing = new Map([...list.children].map((item) => [item.dataset.taskid, item]));
  tasks.forEach((task, index) => {
    let item = existing.get(task.id) || items.get(task.id);
    if (!item) item = newTaskItem(task.id, view.actions);
    existing.delete(task.id);
    fillTaskItem(item, task, view);
    if (list.children[index] !== item) list.insertBefore(item, list.children[index] || null);
  });
  for (const item of existing.values()) item.remove();
}
