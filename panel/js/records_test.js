import assert from 'node:assert/strict';
import test from 'node:test';

import { errorLine } from './errors.js';
import {
  addSample, amountText, keptTask, liveTask, mergeTasks, speedOf, stateOf, summary, titleOf, visibleTasks,
} from './records.js';

const MiB = 2 ** 20;

function copyRecord(extra) {
  return { api: 'TORQ.Brackenmoor.CopyMove', method: 'start', version: 1,
           params: { move: false, sources: ['/home/a/photos'], destination: '/srv/backup' }, ...extra };
}

test('the state follows the record, and a gone worker only when the task is unfinished', () => {
  const cases = [
    [{}, false, false, 'running'],
    [{}, false, true, 'stopped'],
    [{}, true, false, 'finished'],
    [{ errors: [] }, false, true, 'finished'],
    [{ finished: true }, false, false, 'finished'],
    [{ errors: [{ code: 416 }] }, true, false, 'failed'],
    [{ errors: [{ code: 400 }], cancelled: true }, true, false, 'cancelled'],
    [{ errors: 'not a list' }, true, false, 'finished'],
  ];
  for (const [record, ended, gone, wanted] of cases) {
    assert.equal(stateOf(record, ended, gone), wanted, JSON.stringify([record, ended, gone]));
  }
});

test('a worker must be seen gone twice before its task counts as stopped', () => {
  assert.equal(liveTask({ taskid: 'a' }, 1).state, 'running');
  assert.equal(liveTask({ taskid: 'a' }, 2).state, 'stopped');
});

test('a kept task ends when its worker says, not when a panel listed it', () => {
  const kept = keptTask({ taskid: 'a', crtime: 100, ended: 900, data: copyRecord({ finished_time: 130, errors: [] }) });
  assert.equal(kept.ended, 130);
  assert.equal(keptTask({ taskid: 'b', crtime: 100, ended: 900, data: null }).ended, 900);
});

test('titles name the operation, the source and the destination', () => {
  assert.equal(titleOf({ record: copyRecord() }), 'Copy photos to backup');
  const many = copyRecord({ params: { move: true, sources: ['/a/x', '/a/y/'], destination: '/b/' } });
  assert.equal(titleOf({ record: many }), 'Move 2 items to b');
  assert.equal(titleOf({ record: { api: 'TORQ.Brackenmoor.Delete', method: 'start' } }), 'Delete start');
});

test('amounts say what was done and how much failed', () => {
  const record = (extra) => copyRecord({ processed_size: 50 * MiB, total: 55 * MiB, ...extra });
  assert.equal(amountText({ state: 'running', record: record() }), '91% \u00b7 50 of 55 MiB copied');
  assert.equal(amountText({ state: 'failed', record: record({ errors: [{}, {}] }) }), '50 of 55 MiB copied, 2 files failed');
  assert.equal(amountText({ state: 'cancelled', record: record() }), 'Cancelled after 50 of 55 MiB copied');
  assert.equal(amountText({ state: 'finished', record: {} }), 'Done');
});

test('failures read in words with their path, never as a bare code', () => {
  const copy = { state: 'failed', record: copyRecord() };
  assert.equal(errorLine({ code: 416, path: '/srv/backup/a' }, copy), 'No space left on the device: /srv/backup/a');
  assert.equal(errorLine({ code: 400, path: '/p' }, copy), 'Could not be copied: /p');
  assert.equal(errorLine({ code: 400, path: '/p' }, { ...copy, state: 'cancelled' }),
               'Not finished: the task was cancelled: /p');
  assert.equal(errorLine({ code: 999 }, copy), 'Failed (error 999)');
});

test('the filter matches every word in paths and operation, then orders running first', () => {
  const tasks = [
    { id: 'a', state: 'finished', crtime: 1, ended: 50, record: copyRecord() },
    { id: 'b', state: 'running', crtime: 20, ended: 0, record: copyRecord({ params: { sources: ['/x/music'] } }) },
    { id: 'c', state: 'failed', crtime: 2, ended: 60, record: copyRecord() },
  ];
  const all = (filter) => visibleTasks([...tasks], { text: '', state: '', direction: 'desc', ...filter }).map((t) => t.id);
  assert.deepEqual(all({}), ['b', 'c', 'a']);
  assert.deepEqual(all({ direction: 'asc' }), ['b', 'a', 'c']);
  assert.deepEqual(all({ text: 'PHOTOS backup' }), ['c', 'a']);
  assert.deepEqual(all({ state: 'failed' }), ['c']);
  assert.deepEqual(all({ text: 'nothing' }), []);
});

test('the history wins over the store, and share-move tasks show only when asked', () => {
  const live = [{ taskid: 'a' }, { taskid: 'sharemove_1' }, { taskid: 'b' }];
  const history = [{ taskid: 'a', crtime: 1, ended: 2, data: {} }];
  const ids = (withSharemove) => mergeTasks(live, history, new Map(), withSharemove).map((t) => [t.id, t.state]);
  assert.deepEqual(ids(false), [['b', 'running'], ['a', 'finished']]);
  assert.deepEqual(ids(true), [['sharemove_1', 'running'], ['b', 'running'], ['a', 'finished']]);
});

test('the summary counts every state present', () => {
  assert.equal(summary([]), '0 running.');
  assert.equal(summary([{ state: 'failed' }, { state: 'stopped' }, { state: 'failed' }]), '0 running, 1 stopped, 2 failed.');
});

test('the speed is a moving average over the window', () => {
  const samples = [];
  for (let second = 0; second <= 20; second += 1) addSample(samples, second * 1000, second * 1000 * 100, 10000);
  assert.equal(samples[0].at, 10000);
  assert.equal(speedOf(samples), 100000);
  assert.equal(speedOf([{ at: 0, bytes: 0 }, { at: 500, bytes: 10 }]), null);
  assert.equal(speedOf([{ at: 0, bytes: 10 }, { at: 5000, bytes: 0 }]), null);
});
