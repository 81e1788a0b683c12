import assert from 'node:assert/strict';
import test from 'node:test';

import { errorLine, reasonOf } from './errors.js';
import {
  addSample, amountText, canRetry, cancelText, failureGroups, keptTask, liveTask, mergeTasks, pageNumbers, retryPlan,
  speedOf, stateOf, summary, titleOf, visibleTasks,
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

test('a worker must be seen gone twice before its task counts as stopped, which ends it', () => {
  assert.equal(liveTask({ taskid: 'a' }, 1).state, 'running');
  assert.equal(liveTask({ taskid: 'a' }, 2).state, 'stopped');
  const [task] = mergeTasks([{ taskid: 'a' }], [], new Map([['a', 2]]), false, new Map([['a', 1234]]));
  assert.equal(task.ended, 1234);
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
  assert.equal(amountText({ state: 'failed', record: record({ errors: [{}], error_count: 250000 }) }),
               '50 of 55 MiB copied, 250,000 files failed');
  assert.equal(amountText({ state: 'finished', record: {} }), 'Done');
});

test('failures read in words with their path, never as a bare code', () => {
  const copy = { state: 'failed', record: copyRecord() };
  assert.equal(errorLine({ code: 416, path: '/srv/backup/a' }, copy), 'No space left on the device: /srv/backup/a');
  assert.equal(errorLine({ code: 400, path: '/p' }, copy), 'Could not be copied: /p');
  assert.equal(errorLine({ code: 400, path: '/p' }, { ...copy, state: 'cancelled' }),
               'Not finished: the task was cancelled: /p');
  assert.equal(errorLine({ code: 999 }, copy), 'Failed (error 999)');
  // torq-copy's own words, from the table its terminal lines use.
  assert.equal(errorLine({ code: 400, path: '/f', cause: 'not_copied',
                           reason: 'only files, directories and symbolic links are copied' }, copy),
               'Only files, directories and symbolic links are copied: /f');
});

test('a cancel says what it kept and that the file in hand was removed', () => {
  const record = copyRecord({ files_copied: 1204, processed_size: 1.1 * 2 ** 30, cancelled: true,
                              errors: [{ code: 400, cause: 'stopped', path: '/x' }] });
  assert.equal(cancelText(record), 'Cancelled after 1,204 files, 1.1 GiB; the file in progress was removed');
  assert.equal(cancelText({}), 'Cancelled');
  assert.equal(reasonOf(record.errors[0], { state: 'cancelled', record }), 'Not finished: the task was cancelled');
});

test('failures are grouped by cause with every one counted, the most frequent first', () => {
  const record = copyRecord({
    errors: [{ code: 416, cause: 'no_space', reason: 'No space left on the device', path: '/d/a' },
             { code: 400, cause: 'not_copied', reason: 'only files are copied', path: '/s/p1' },
             { code: 416, cause: 'no_space', reason: 'No space left on the device', path: '/d/b' }],
    error_count: 250002,
    error_causes: [{ cause: 'not_copied', reason: 'only files are copied', code: 400, count: 250000 },
                   { cause: 'no_space', reason: 'No space left on the device', code: 416, count: 2 }],
  });
  const task = { state: 'failed', record };
  const groups = failureGroups(record, (e) => reasonOf(e, task));
  assert.deepEqual(groups, [{ reason: 'Only files are copied', count: 250000, paths: ['/s/p1'] },
                            { reason: 'No space left on the device', count: 2, paths: ['/d/a', '/d/b'] }]);
  // Another worker's record, without counts, by its codes.
  const other = { errors: [{ code: 402, path: '/a' }, { code: 402, path: '/b' }] };
  assert.deepEqual(failureGroups(other, (e) => reasonOf(e, { state: 'failed', record: other })),
                   [{ reason: 'Permission denied', count: 2, paths: ['/a', '/b'] }]);
});

test('retry is offered for copies that ended short and says what it will do', () => {
  const failed = { state: 'failed', record: copyRecord({ files_copied: 1204, errors: [{}, {}, {}] }) };
  assert.ok(canRetry(failed));
  assert.equal(retryPlan(failed), 'Copies the 3 items that failed and anything not yet done; keeps the 1,204 files already copied.');
  const stopped = { state: 'stopped', record: copyRecord({ params: { move: true, sources: ['/a'], destination: '/b' } }) };
  assert.equal(retryPlan(stopped), 'Moves what was not done; keeps what is already complete.');
  assert.ok(!canRetry({ state: 'finished', record: copyRecord() }));
  assert.ok(!canRetry({ state: 'failed', record: { api: 'TORQ.Brackenmoor.Delete', errors: [{}] } }));
});

test('page numbers show both ends and the pages around the current one', () => {
  assert.deepEqual(pageNumbers(0, 20, 0), [0]);
  assert.deepEqual(pageNumbers(100, 20, 0), [0, 1, 2, 3, 4]);
  assert.deepEqual(pageNumbers(1000, 20, 25), [0, null, 23, 24, 25, 26, 27, null, 49]);
  assert.deepEqual(pageNumbers(1000, 100, 9), [0, null, 7, 8, 9]);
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
  assert.equal(summary(Array(1200).fill({ state: 'finished' })), '0 running, 1,200 finished.');
});

test('the speed is a moving average over the window', () => {
  const samples = [];
  for (let second = 0; second <= 20; second += 1) addSample(samples, second * 1000, second * 1000 * 100, 10000);
  assert.equal(samples[0].at, 10000);
  assert.equal(speedOf(samples), 100000);
  assert.equal(speedOf([{ at: 0, bytes: 0 }, { at: 500, bytes: 10 }]), null);
  assert.equal(speedOf([{ at: 0, bytes: 10 }, { at: 5000, bytes: 0 }]), null);
});
