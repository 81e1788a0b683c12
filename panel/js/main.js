// The task panel: shows the store's tasks and the history, and acts on
// them. It asks for them when the server's event stream tells a change,
// and now and then besides; without the stream, it polls.
import {
  COPY_API, CONTROL_API, SessionError, callApi, deviceInfo, forgetSession, isLoginServer, lastActivity, logOut,
  noteActivity, sessionCsrfToken, sessionIdleSeconds, sessionUser, startSessionWithToken, watchSession,
  whySessionEnded,
} from './api.js';
import { count, plural } from './format.js';
import {
  addSample, amountText, doneBytes, isActive, liveTask, matchingTasks, mergeTasks, pageNumbers, stateOf, summary,
  titleOf, visibleTasks,
} from './records.js';
import { watchChanges } from './events.js';
import { element, renderList } from './render.js';
import { StartDialog, refusalText } from './start.js';
import { isFiltered, searchFromView, viewFromSearch } from './view_state.js';
import { tokenSessionEndedText, unreachableText } from './words.js';

// A new task shows within a second of its start, running or not.
const FAST_POLL_MS = 1000;
const SLOW_POLL_MS = 1000;
const UNREACHABLE_RETRY_S = 5;
const FLASH_MS = 10000;            // how long the status line says what an action did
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
  pageSize: $('page-size'), sharemove: $('sharemove'), compact: $('compact-view'), clear: $('clear-finished'),
  pagers: [$('pager-top'), $('pager-bottom')],
};

const state = {
  page: 0,
  stoppedAt: new Map(),     // taskid -> when its worker was first found gone for good
  clearIds: [],             // what "Clear finished" would remove, asked for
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
  loginServer: false,       // a server of logins: the header names the user, with "Log out"
  pushed: false,            // the event stream is on: changes are told, not polled for
  fetching: false,          // a refresh runs; a change told meanwhile runs another after it
  changedMeanwhile: false,
  instance: '',             // the run of the server this page started with
  flash: null,              // {text, until}: what an action did, said before the counts for a while
};

// While the list is not current, its cards take no clicks.
function setStale(stale) {
  for (const id of ['controls', 'current-tasks', 'finished-tasks', 'pager-top', 'pager-bottom']) {
    const node = $(id);
    node.inert = stale;
    node.classList.toggle('stale', stale);
  }
  $('new-copy').disabled = stale;
  $('new-move').disabled = stale;
}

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
  return mergeTasks(state.live, state.history, state.workerGone, controls.sharemove.checked, state.stoppedAt);
}

function currentView() {
  return { text: controls.textFilter.value, state: controls.stateFilter.value, direction: controls.direction.value,
           page: state.page, size: pageSize() };
}

function pageSize() {
  return Number(controls.pageSize.value) || 20;
}

// The address follows the settings: typing replaces the entry, a chosen
// page, state or order is one the back button returns from.
function keepInAddress(push) {
  const search = searchFromView(currentView());
  if (search === location.search) return;
  if (push) history.pushState(null, '', location.pathname + search);
  else history.replaceState(null, '', location.pathname + search);
}

function applyView(view) {
  controls.textFilter.value = view.text;
  controls.stateFilter.value = view.state;
  controls.direction.value = view.direction;
  controls.pageSize.value = String(view.size);
  state.page = view.page;
}

const cardActions = { askCancel, cancel, closeConfirm, remove: removeStopped, dismiss, retry };

function renderPager(pager, pages, total, first, last) {
  pager.querySelector('.prev').disabled = state.page === 0;
  pager.querySelector('.next').disabled = last >= total;
  pager.querySelector('.range').textContent = total === 0 ? 'No tasks' : (first + 1) + '\u2013' + last + ' of ' + count(total);
  pager.querySelector('.pages').replaceChildren(...pages.map((p) => {
    if (p === null) return element('span', 'gap', '\u2026');
    const b = element('button', 'page', String(p + 1));
    b.type = 'button';
    b.setAttribute('aria-label', 'Page ' + (p + 1));
    if (p === state.page) b.setAttribute('aria-current', 'page');
    b.addEventListener('click', () => goToPage(p, b));
    return b;
  }));
  pager.hidden = pager.id === 'pager-bottom' && pages.length <= 1;
}

function render() {
  const size = pageSize();
  const tasks = allTasks();
  const view = currentView();
  const shown = visibleTasks(tasks, view);
  const lastPage = Math.max(0, Math.ceil(shown.length / size) - 1);
  if (state.page > lastPage) state.page = lastPage;
  const offset = state.page * size;
  const page = shown.slice(offset, offset + size);
  const items = new Map([...document.querySelectorAll('li.task')].map((item) => [item.dataset.taskid, item]));
  const active = page.filter(isActive);
  const ended = page.filter((t) => !isActive(t));
  const cards = { cancelling: state.cancelling, samples: state.samples, actions: cardActions };
  renderList($('current-tasks'), active, items, cards);
  renderList($('finished-tasks'), ended, items, cards);
  const activeCount = shown.filter(isActive).length;
  $('current-empty').hidden = active.length > 0;
  $('current-empty').textContent = activeCount > 0 ? 'Running tasks are on another page.' : 'No running tasks.';
  $('finished-empty').hidden = ended.length > 0;
  $('finished-empty').textContent = shown.length - activeCount > 0 ? 'Finished tasks are on another page.'
                                                                    : 'No finished tasks.';
  $('current-count').textContent = activeCount > 0 ? '(' + count(activeCount) + ')' : '';
  $('finished-count').textContent = shown.length - activeCount > 0 ? '(' + count(shown.length - activeCount) + ')' : '';
  const last = Math.min(offset + size, shown.length);
  const pages = pageNumbers(shown.length, size, state.page);
  for (const pager of controls.pagers) renderPager(pager, pages, shown.length, offset, last);
  $('no-match').hidden = !(shown.length === 0 && tasks.length > 0 && isFiltered(view));
  controls.clear.disabled = clearableIds().length === 0;
  const owner = $('tasks-owner');
  const user = sessionUser();
  owner.hidden = !user || state.loginServer;  // a login server names the user in the header
  if (user) owner.textContent = 'Tasks of ' + user;
  // With a filter, how many match it, then the counts of every task.
  const flash = state.flash && Date.now() < state.flash.until ? state.flash.text + ' ' : '';
  const counts = flash + (isFiltered(view) ? count(shown.length) + ' of ' + plural(tasks.length, 'task', 'tasks') +
    ' match the filter. All: ' + summary(tasks) : summary(tasks));
  if (state.controlError) {
    setStatus(counts + ' The task history and the workers cannot be read (' + state.controlError.message +
              '); finished tasks may be missing.', true);
  } else {
    setStatus(counts, false);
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
  const now = Date.now() / 1000;
  for (const [id, times] of gone) if (times >= 2 && !state.stoppedAt.has(id)) state.stoppedAt.set(id, now);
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

// Another tab's session is this browser's now: the page shows it, and says
// so. Not "?left=", which would end that session for every tab.
function toReplacingSession() {
  state.stopped = true;
  clearTimeout(state.timer);
  location.replace('/?session=replaced');
}

async function showFailure(error) {
  if (error instanceof SessionError) {
    state.stopped = true;
    clearTimeout(state.timer);
    setStale(true);
    const why = await whySessionEnded(state.instance);
    if (why === 'replaced') toReplacingSession();
    else if (state.loginServer) toLoginPage(why);
    else setStatus(tokenSessionEndedText(why), true);
  } else if (error instanceof TypeError) {
    // fetch itself failed: nothing answered. The poll goes on.
    setStale(true);
    setStatus(unreachableText(UNREACHABLE_RETRY_S), true);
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
    setStale(false);
    render();
    if (state.pushed) schedule(SAFETY_REFRESH_MS);
    else schedule(running.length > 0 ? FAST_POLL_MS : SLOW_POLL_MS);
  } catch (error) {
    if (serial !== state.serial) return;
    showFailure(error);
    schedule(error instanceof TypeError ? UNREACHABLE_RETRY_S * 1000 : SLOW_POLL_MS);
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

// What "Clear finished" removes: the ended tasks that the filter shows, on
// every page; never a running one.
function clearableIds() {
  return matchingTasks(allTasks(), currentView()).filter((t) => !isActive(t)).map((t) => t.id);
}

function askClear() {
  state.clearIds = clearableIds();
  if (state.clearIds.length === 0) return;
  const n = state.clearIds.length;
  const what = isFiltered(currentView()) ? 'that the filter shows' : 'of every page';
  $('clear-question').textContent = 'Remove the ' + plural(n, 'ended task', 'ended tasks') + ' ' + what +
    ' from the list and the history? This cannot be undone.';
  $('clear-yes').textContent = 'Remove ' + plural(n, 'task', 'tasks');
  $('clear-confirm').hidden = false;
  $('clear-yes').focus();
}

function closeClear() {
  $('clear-confirm').hidden = true;
  controls.clear.focus();
}

async function clearFinished() {
  const ids = state.clearIds;
  $('clear-confirm').hidden = true;
  controls.clear.disabled = true;
  try {
    const wanted = new Set(ids);
    state.history = state.history.filter((t) => !wanted.has(t.taskid));
    state.live = state.live.filter((t) => !wanted.has(t.taskid));
    await callApi('dismiss', { taskid: ids }, CONTROL_API);
    await callApi('clear_finished', { taskid: ids });
    const done = plural(ids.length, 'task', 'tasks') + ' cleared.';
    state.flash = { text: done, until: Date.now() + FLASH_MS };
    await refresh(true);
    announce(done);
  } catch (error) {
    showFailure(error);
  } finally {
    controls.clear.disabled = false;
    controls.clear.focus();
  }
}

async function retry(taskid) {
  const item = cardOf(taskid);
  try {
    const data = await callApi('retry', { taskid }, COPY_API);
    announce('Retry started.');
    await refresh();
    const card = cardOf(String(data.taskid));
    if (card) card.focus();
  } catch (error) {
    if (error instanceof SessionError) showFailure(error);
    else announce('The retry did not start: ' + refusalText(error));
    if (item) item.parts.plan.textContent = 'The retry did not start: ' + refusalText(error);
  }
}

async function started(taskid) {
  announce('Started.');
  state.page = 0;
  await refresh();
  const card = cardOf(taskid);
  if (card) card.focus();
}

function restart(push) {
  state.page = 0;
  keepInAddress(push);
  render();
}

function goToPage(page, from) {
  state.page = Math.max(0, page);
  keepInAddress(true);
  render();
  if (from && from.isConnected) from.focus();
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
    toReplacingSession();
    return;
  }
  showFailure(new SessionError());
}

function showAccount(user) {
  $('account-user').textContent = user;
  $('account').hidden = false;
}

// A page that came back from a replaced session says so once.
function showReplacedNotice() {
  const params = new URLSearchParams(location.search);
  if (params.get('session') !== 'replaced') return;
  params.delete('session');
  const rest = params.toString();
  history.replaceState(null, '', location.pathname + (rest ? '?' + rest : ''));
  $('notice').textContent = 'Another tab of this browser logged in' + (sessionUser() ? ', as ' + sessionUser() : '') +
    ', which replaced the session of this one: this page now shows ' +
    (sessionUser() ? 'the tasks of ' + sessionUser() : 'that session') + '.';
  $('notice').hidden = false;
}

async function start() {
  try {
    // The token leaves the address bar before anything else happens.
    const token = new URLSearchParams(location.search).get('token');
    if (token !== null) history.replaceState(null, '', '/');
    const device = await deviceInfo();
    state.instance = String(device.instance || '');
    state.loginServer = device.login === true;
    if (token !== null) await startSessionWithToken(token);
    await sessionCsrfToken();
    state.loginServer = state.loginServer || isLoginServer();
  } catch (error) {
    // The first poll says what went wrong.
  }
  if (state.loginServer && sessionUser()) showAccount(sessionUser());
  noteActivity();  // opening the panel is something the person did
  showReplacedNotice();
  refresh(true);
  setInterval(checkIdle, IDLE_CHECK_MS);
  watchChanges({ onChange, onState: onStreamState, onSessionEnd: showFailure });
}

$('logout').addEventListener('click', logOutHere);
$('stay').addEventListener('click', () => refresh());
for (const kind of ['pointerdown', 'keydown']) document.addEventListener(kind, noteActivity, true);
watchSession(sessionGone);
$('controls').addEventListener('submit', (event) => event.preventDefault());
controls.textFilter.addEventListener('input', () => restart(false));
controls.stateFilter.addEventListener('change', () => restart(true));
controls.direction.addEventListener('change', () => restart(true));
controls.pageSize.addEventListener('change', () => restart(true));
controls.sharemove.addEventListener('change', () => { state.page = 0; refresh(); });
controls.compact.addEventListener('click', () => {
  const compact = controls.compact.getAttribute('aria-pressed') !== 'true';
  controls.compact.setAttribute('aria-pressed', String(compact));
  document.body.classList.toggle('compact', compact);
  render();
  try { localStorage.setItem('torq.panel.compact', compact ? '1' : ''); } catch (e) { /* kept for this page only */ }
});
controls.clear.addEventListener('click', askClear);
$('clear-yes').addEventListener('click', clearFinished);
$('clear-no').addEventListener('click', closeClear);
$('clear-confirm').addEventListener('keydown', (event) => { if (event.key === 'Escape') closeClear(); });
$('clear-filter').addEventListener('click', () => {
  controls.textFilter.value = '';
  controls.stateFilter.value = '';
  restart(true);
  controls.textFilter.focus();
});
for (const pager of controls.pagers) {
  pager.querySelector('.prev').addEventListener('click', () => goToPage(state.page - 1));
  pager.querySelector('.next').addEventListener('click', () => goToPage(state.page + 1));
}
window.addEventListener('popstate', () => {
  applyView(viewFromSearch(location.search));
  render();
});
const startDialog = new StartDialog(started);
$('new-copy').addEventListener('click', () => startDialog.show('copy'));
$('new-move').addEventListener('click', () => startDialog.show('move'));
applyView(viewFromSearch(location.search));
document.addEventListener('visibilitychange', () => {
  if (document.visibilityState === 'visible' && !state.stopped) refresh();
});

try {
  if (localStorage.getItem('torq.panel.compact') === '1') controls.compact.click();
} catch (e) { /* no storage: the card view */ }
start();
