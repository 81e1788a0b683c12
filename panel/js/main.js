// The task panel: shows the store's tasks and the history, and acts on
// them. It asks for them when the server's event stream tells a change,
// and now and then besides; without the stream, it polls.
import {
  CONTROL_API, SessionError, callApi, forgetSession, isLoginServer, lastActivity, logOut, noteActivity,
  sessionCsrfToken, sessionIdleSeconds, sessionUser, startSessionWithToken, watchSession,
} from './api.js';
import {
  addSample, amountText, doneBytes, isActive, liveTask, mergeTasks, stateOf, summary, titleOf, visibleTasks,
} from './records.js';
import { watchChanges } from './events.js';
import { renderList } from './render.js';

const PAGE_SIZE = 20;
const COMPACT_PAGE_SIZE = 100;  // one line each: many more fit
const FAST_POLL_MS = 1000;
const SLOW_POLL_MS = 5000;
const HISTORY_RELOAD_MS = 30000;   // a full reload now and then, whatever the probe says
// With the event stream on, the server tells commits and the end of the
// running tasks' workers; a refresh now and then is only for safety.
const SAFETY_REFRESH_MS = 60000;
const SPEED_WINDOW_MS = 10000;     // the moving average of the speed spans this much of the polls
const IDLE_WARNING_MS = 60000;     // how long before an idle session ends the panel says so
const IDLE_CHECK_MS = 1000;

const $ = (id) => document.getElementById(id);
const controls = {
  textFilter: $('text-filter'), stateFilter: $('state-filter'), direction: $('sort-direction'),
  sharemove: $('sharemove'), compact: $('compact-view'), clear: $('clear-finished'),
  prev: [$('prev-page'), $('prev-page-bottom')], next: [$('next-page'), $('next-page-bottom')],
};

const state = {
  offset: 0,
  live: [],                 // records of the last "list": the tasks in the store
  history: [],              // records of the last full "history", newest first
  historyMark: null,        // total and newest entry of that history, to tell when it changed
  historyLoadedAt: 0,
  workerGone: new Map(),    // taskid -> consecutive polls whose "workers" said false
  samples: new Map(),       // taskid -> [{at, bytes}] of the recent polls
  cancelling: new Set(),
  controlError: null,       // why the last poll could not read the history or the workers
  outcomes: null,           // taskid -> state at the last render, to announce what changed
  timer: null,
  serial: 0,
  stopped: false,
  lastStatus: '',
  loginServer: document.body.hasAttribute('data-login'),  // the header names the user, with "Log out"
  pushed: false,            // the event stream is on: changes are told, not polled for
  fetching: false,          // a refresh runs; a change told meanwhile runs another after it
  changedMeanwhile: false,
};

function setStatus(text, isError) {
  const status = $('status');
  status.classList.toggle('error', !!isError);
  if (text !== state.lastStatus) {
    status.textContent = text;
    state.lastStatus = text;
  }
}

function announce(text) {
  $('announcer').textContent = text;
}

function allTasks() {
  return mergeTasks(state.live, state.history, state.workerGone, controls.sharemove.checked);
}

function currentFilter() {
  return { text: controls.textFilter.value, state: controls.stateFilter.value, direction: controls.direction.value };
}

function pageSize() {
  return document.body.classList.contains('compact') ? COMPACT_PAGE_SIZE : PAGE_SIZE;
}

const cardActions = { askCancel, cancel, closeConfirm, remove: removeStopped, dismiss };

function render() {
  const size = pageSize();
  const tasks = allTasks();
  const shown = visibleTasks(tasks, currentFilter());
  if (state.offset >= shown.length) state.offset = Math.max(0, Math.floor((shown.length - 1) / size) * size);
  const page = shown.slice(state.offset, state.offset + size);
  const items = new Map([...document.querySelectorAll('li.task')].map((item) => [item.dataset.taskid, item]));
  const active = page.filter(isActive);
  const ended = page.filter((t) => !isActive(t));
  const view = { cancelling: state.cancelling, samples: state.samples, actions: cardActions };
  renderList($('current-tasks'), active, items, view);
  renderList($('finished-tasks'), ended, items, view);
  const activeCount = shown.filter(isActive).length;
  $('current-empty').hidden = active.length > 0;
  $('current-empty').textContent = activeCount > 0 ? 'Running tasks are on another page.' : 'No running tasks.';
  $('finished-empty').hidden = ended.length > 0;
  $('finished-empty').textContent = shown.length - activeCount > 0 ? 'Finished tasks are on another page.'
                                                                    : 'No finished tasks.';
  $('current-count').textContent = activeCount > 0 ? '(' + activeCount + ')' : '';
  $('finished-count').textContent = shown.length - activeCount > 0 ? '(' + (shown.length - activeCount) + ')' : '';
  const last = Math.min(state.offset + size, shown.length);
  const range = shown.length === 0 ? (tasks.length === 0 ? 'No tasks' : 'No tasks match the filter')
    : (state.offset + 1) + '\u2013' + last + ' of ' + shown.length;
  for (const id of ['page-range', 'page-range-bottom']) $(id).textContent = range;
  for (const b of controls.prev) b.disabled = state.offset === 0;
  for (const b of controls.next) b.disabled = state.offset + size >= shown.length;
  const owner = $('tasks-owner');
  const user = sessionUser();
  owner.hidden = !user || state.loginServer;  // a login server names the user in the header
  if (user) owner.textContent = 'Tasks of ' + user;
  if (state.controlError) {
    setStatus(summary(tasks) + ' The task history and the workers cannot be read (' + state.controlError.message +
              '); finished tasks may be missing.', true);
  } else {
    setStatus(summary(tasks), false);
  }
  announceChanges(tasks);
}

// Says once what has ended since the last poll; nothing for what the
// first view of the page shows.
function announceChanges(tasks) {
  const now = new Map(tasks.map((t) => [t.id, t.state]));
  const before = state.outcomes;
  state.outcomes = now;
  if (before === null) return;
  const news = tasks.filter((t) => t.state !== 'running' && before.get(t.id) !== t.state)
    .map((t) => titleOf(t) + ': ' + (t.state === 'stopped' ? 'stopped, the worker ended without finishing'
                                    : t.state === 'failed' ? 'failed, ' + amountText(t) : t.state) + '.');
  if (news.length > 0) announce(news.join(' '));
}

// ---- Polling ----

function listParams() {
  return { sort_by: 'crtime', sort_direction: 'asc', is_list_sharemove: controls.sharemove.checked, offset: 0, limit: 0 };
}

function historyMark(data) {
  const newest = Array.isArray(data.tasks) && data.tasks[0] ? data.tasks[0] : {};
  return [Number(data.total) || 0, String(newest.taskid), Number(newest.ended)].join('/');
}

// The whole history (at most a thousand tasks) is read only when a cheap
// look at its newest entry shows that it changed.
async function loadHistory(force) {
  const stale = Date.now() - state.historyLoadedAt > HISTORY_RELOAD_MS;
  if (!force && !stale) {
    const probe = await callApi('history', { offset: 0, limit: 1 }, CONTROL_API);
    if (historyMark(probe) === state.historyMark) return;
  }
  const data = await callApi('history', { offset: 0, limit: 0 }, CONTROL_API);
  state.history = Array.isArray(data.tasks) ? data.tasks.filter((t) => t && typeof t.taskid === 'string') : [];
  state.historyMark = historyMark(data);
  state.historyLoadedAt = Date.now();
}

async function checkWorkers(running) {
  const ids = running.map((r) => r.taskid);
  const answer = ids.length > 0 ? await callApi('workers', { taskid: ids }, CONTROL_API) : {};
  const gone = new Map();
  for (const id of ids) if (answer[id] === false) gone.set(id, (state.workerGone.get(id) || 0) + 1);
  state.workerGone = gone;
}

// Without the task control module the running tasks are still listed;
// the status line says what is missing.
function controlFailed(error) {
  if (error instanceof SessionError) throw error;
  state.controlError = error;
}

function schedule(ms) {
  clearTimeout(state.timer);
  if (!state.stopped) state.timer = setTimeout(refresh, ms);
}

// A login server's own page asks for a new login, saying why.
function toLoginPage(reason) {
  state.stopped = true;
  clearTimeout(state.timer);
  location.replace('/?left=' + reason);
}

function showFailure(error) {
  if (error instanceof SessionError && state.loginServer) {
    toLoginPage('ended');
  } else if (error instanceof SessionError) {
    state.stopped = true;
    setStatus('This session has ended: the server was restarted or the session expired. ' +
              'Open the address with the access token again (the one torq-webapi serve printed, ' +
              'also kept in its token file) to go on.', true);
  } else {
    setStatus('Cannot list the tasks (' + error.message + '); trying again.', true);
  }
}

function noteProgress(task, at) {
  const bytes = doneBytes(task.record);
  if (!isFinite(bytes)) return;
  state.samples.set(task.id, addSample(state.samples.get(task.id) || [], at, bytes, SPEED_WINDOW_MS));
}

async function refresh(forceHistory) {
  const serial = ++state.serial;
  clearTimeout(state.timer);
  try {
    const data = await callApi('list', listParams());
    const live = Array.isArray(data.tasks) ? data.tasks.filter((t) => t && typeof t.taskid === 'string') : [];
    const running = live.filter((r) => stateOf(r, false, false) === 'running');
    // "list" has just moved what it reported finished into the history.
    state.controlError = null;
    await loadHistory(forceHistory === true || running.length !== live.length).catch(controlFailed);
    await checkWorkers(running).catch(controlFailed);
    if (serial !== state.serial) return;
    state.live = live;
    const at = Date.now();
    const ids = new Set(running.map((r) => r.taskid));
    for (const id of [...state.samples.keys()]) if (!ids.has(id)) state.samples.delete(id);
    for (const id of [...state.cancelling]) if (!ids.has(id)) state.cancelling.delete(id);
    for (const record of running) noteProgress(liveTask(record, 0), at);
    render();
    if (state.pushed) schedule(SAFETY_REFRESH_MS);
    else schedule(running.length > 0 ? FAST_POLL_MS : SLOW_POLL_MS);
  } catch (error) {
    if (serial !== state.serial) return;
    showFailure(error);
    schedule(SLOW_POLL_MS);
  }
}

// One refresh at a time for the changes told: a burst of them is one more
// refresh after the one that runs.
async function onChange() {
  if (state.stopped) return;
  if (state.fetching) {
    state.changedMeanwhile = true;
    return;
  }
  state.fetching = true;
  try {
    do {
      state.changedMeanwhile = false;
      await refresh();
    } while (state.changedMeanwhile && !state.stopped);
  } finally {
    state.fetching = false;
  }
}

function onStreamState(connected) {
  state.pushed = connected;
  // Without the stream, polling takes over at once.
  if (!connected && !state.stopped) schedule(FAST_POLL_MS);
}

// ---- Actions ----

function focusAfterRemoval(item) {
  const next = item.nextElementSibling || item.previousElementSibling;
  const target = next && next.querySelector('button:not([hidden])');
  (target || controls.clear).focus();
}

function askCancel(item) {
  item.parts.confirm.hidden = false;
  item.parts.confirmYes.focus();
}

function closeConfirm(item, refocus) {
  item.parts.confirm.hidden = true;
  if (refocus && !item.parts.cancel.hidden) item.parts.cancel.focus();
}

async function cancel(item) {
  const taskid = item.dataset.taskid;
  const title = item.parts.title.textContent;
  closeConfirm(item, false);
  state.cancelling.add(taskid);
  render();
  item.focus();
  try {
    const data = await callApi('cancel', { taskid: [taskid] }, CONTROL_API);
    const done = Array.isArray(data.cancelled) && data.cancelled.includes(taskid);
    if (!done) state.cancelling.delete(taskid);
    announce(done ? 'Cancelling ' + title + '.'
                  : title + ' could not be cancelled: it has no worker of its own, or the worker has ended.');
    await refresh();
  } catch (error) {
    state.cancelling.delete(taskid);
    showFailure(error);
  }
}

function cardOf(taskid) {
  return document.querySelector('li.task[data-taskid="' + CSS.escape(taskid) + '"]');
}

async function removeStopped(taskid) {
  const item = cardOf(taskid);
  if (item) focusAfterRemoval(item);
  try {
    await callApi('clear_finished', { taskid: [taskid] });
    announce('Stopped task removed.');
    await refresh();
  } catch (error) {
    showFailure(error);
  }
}

async function dismiss(taskid) {
  const item = cardOf(taskid);
  if (item) focusAfterRemoval(item);
  state.history = state.history.filter((t) => t.taskid !== taskid);
  state.live = state.live.filter((t) => t.taskid !== taskid);
  render();
  try {
    // From the store too, when "list" has not handed it over yet.
    await callApi('dismiss', { taskid: [taskid] }, CONTROL_API);
    await callApi('clear_finished', { taskid: [taskid] });
    announce('Task dismissed.');
    await refresh(true);
  } catch (error) {
    showFailure(error);
  }
}

async function clearFinished() {
  controls.clear.disabled = true;
  try {
    await callApi('dismiss', {}, CONTROL_API);
    await callApi('clear_finished', {});
    await refresh(true);
    setStatus('Finished tasks cleared. ' + state.lastStatus, false);
    announce('Finished tasks cleared.');
  } catch (error) {
    showFailure(error);
  } finally {
    controls.clear.disabled = false;
  }
}

function restart() {
  state.offset = 0;
  render();
}

function turnPage(step) {
  state.offset = Math.max(0, state.offset + step * pageSize());
  render();
}

async function logOutHere() {
  await logOut();
  toLoginPage('logout');
}

// The session ends when the person has done nothing for its idle time, in
// any tab: a minute before, the panel says so; then it is over here too.
function checkIdle() {
  const idleMs = sessionIdleSeconds() * 1000;
  if (state.stopped || idleMs <= 0 || lastActivity() === 0) return;
  const left = lastActivity() + idleMs - Date.now();
  const warning = $('idle-warning');
  if (left <= 0) {
    warning.hidden = true;
    forgetSession();
    showFailure(new SessionError());
    return;
  }
  const warn = left <= Math.min(IDLE_WARNING_MS, idleMs / 2);
  if (warn) $('idle-left').textContent = Math.ceil(left / 1000) + ' s';
  warning.hidden = !warn;
}

// The session ended in another tab, or another one took its place there,
// which this tab then shows too.
function sessionGone(replaced) {
  if (state.stopped) return;
  if (replaced) {
    state.stopped = true;
    location.replace('/');
    return;
  }
  showFailure(new SessionError());
}

function showAccount(user) {
  $('account-user').textContent = user;
  $('account').hidden = false;
}

async function start() {
  try {
    const token = new URLSearchParams(location.search).get('token');
    if (token !== null) {
      history.replaceState(null, '', '/');
      await startSessionWithToken(token);
    }
    await sessionCsrfToken();
    state.loginServer = state.loginServer || isLoginServer();
  } catch (error) {
    // The first poll says what went wrong.
  }
  if (state.loginServer && sessionUser()) showAccount(sessionUser());
  noteActivity();  // opening the panel is something the person did
  refresh(true);
  setInterval(checkIdle, IDLE_CHECK_MS);
  watchChanges({ onChange, onState: onStreamState, onSessionEnd: showFailure });
}

$('logout').addEventListener('click', logOutHere);
$('stay').addEventListener('click', () => refresh());
for (const kind of ['pointerdown', 'keydown']) document.addEventListener(kind, noteActivity, true);
watchSession(sessionGone);
$('controls').addEventListener('submit', (event) => event.preventDefault());
controls.textFilter.addEventListener('input', restart);
controls.stateFilter.addEventListener('change', restart);
controls.direction.addEventListener('change', restart);
controls.sharemove.addEventListener('change', () => { state.offset = 0; refresh(); });
controls.compact.addEventListener('click', () => {
  const compact = controls.compact.getAttribute('aria-pressed') !== 'true';
  controls.compact.setAttribute('aria-pressed', String(compact));
  document.body.classList.toggle('compact', compact);
  state.offset = 0;
  render();
  try { localStorage.setItem('torq.panel.compact', compact ? '1' : ''); } catch (e) { /* kept for this page only */ }
});
controls.clear.addEventListener('click', clearFinished);
for (const b of controls.prev) b.addEventListener('click', () => turnPage(-1));
for (const b of controls.next) b.addEventListener('click', () => turnPage(1));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !state.stopped) refresh();
});

try {
  if (localStorage.getItem('torq.panel.compact') === '1') controls.compact.click();
} catch (e) { /* no storage: the card view */ }
start();
