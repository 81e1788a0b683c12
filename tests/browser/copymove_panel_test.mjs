// Starting, watching and retrying copies from the panel alone, in headless
// Chromium: "New copy" and "New move" with the folder picker by keyboard,
// a failed copy retried, a list of a thousand tasks paged and filtered with
// its settings in the address, "Clear finished" on what the filter shows,
// and axe-core on every view and dialog in light and dark mode.
//
// Environment: as panel_test.mjs.
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import {
  assert, assertAccessible, launchChromium, outDir, readAddress, required, runBrowserTest, screenshot, stopServer, within,
} from './harness.mjs';

function log(message) {
  console.log(`copymove_panel_test: ${message}`);
}

async function startServer(work, storeRoot) {
  const args = ['serve', '--listen', '127.0.0.1:0', '--module-dir', required('TORQ_MODULE_DIR')];
  if (process.getuid() === 0) args.push('--user', 'root');
  const server = spawn(required('TORQ_WEBAPI_BIN'), args, {
    env: { ...process.env, KEL_TASK_ROOT: storeRoot, TORQ_TOKEN_DIR: path.join(work, 'tokens') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await readAddress(server, path.join(outDir(), 'serve-copymove.log'), /^http:\/\/127\.0\.0\.1:\d+\/\?token=/);
  return { server, url };
}

// Light and dark: both must pass.
async function assertAccessibleInBothSchemes(page, what) {
  for (const scheme of ['light', 'dark']) {
    await page.emulateMedia({ colorScheme: scheme });
    await assertAccessible(page, `${what} (${scheme})`);
  }
  await page.emulateMedia({ colorScheme: 'light' });
}

// Picks entries of `folder` in the open picker by keyboard: types the
// folder's path, then each name's first letters and Space.
async function pickByKeyboard(page, folder, names) {
  const picker = page.locator('#picker');
  await picker.waitFor();
  await page.locator('#picker-path').fill(folder);
  await page.locator('#picker-path').press('Enter');
  await within(5000, `the picker to show ${folder}`, async () =>
    (await page.locator('#picker-crumbs [aria-current]').innerText()) === path.basename(folder));
  for (const name of names) {
    await page.locator('#picker-entries').focus();
    await page.keyboard.type(name);
    const option = page.locator(`#picker-entries [role=option][data-name^="${name.toLowerCase()}"]`);
    await within(2000, `type-ahead to reach ${name}`, async () => option.evaluate((node) => node === document.activeElement));
    await page.keyboard.press('Space');
    assert(await option.getAttribute('aria-selected') === 'true', `${name} is not picked`);
  }
}

function card(page, taskId) {
  return page.locator(`li.task[data-taskid="${taskId}"]`);
}

async function newestTaskId(page) {
  return within(5000, 'a new task', async () => page.locator('li.task').first().getAttribute('data-taskid'));
}

async function stateOf(page, taskId) {
  return card(page, taskId).getAttribute('data-state', { timeout: 1000 }).catch(() => null);
}

async function waitState(page, taskId, wanted) {
  await within(20000, `${taskId} to be ${wanted}`, async () => (await stateOf(page, taskId)) === wanted);
}

async function startFromPanel(page, mode, sourceFolder, names, destination) {
  await page.getByRole('button', { name: mode === 'move' ? 'New move' : 'New copy' }).click();
  const dialog = page.locator('#start-dialog');
  await dialog.waitFor();
  await page.getByRole('button', { name: 'Choose files and folders…' }).click();
  await pickByKeyboard(page, sourceFolder, names);
  if (mode === 'copy') {
    await screenshot(page, 'picker');
    await assertAccessibleInBothSchemes(page, 'the folder picker');
  }
  await page.getByRole('button', { name: 'Add the picked items' }).click();
  await page.getByRole('button', { name: 'Choose a folder…' }).click();
  await pickByKeyboard(page, destination, []);
  await page.getByRole('button', { name: 'Copy into this folder' }).click();
  if (mode === 'copy') {
    await page.getByLabel('Keep them (skip)').check();
    await screenshot(page, 'new-copy');
    await assertAccessibleInBothSchemes(page, 'the new copy dialog');
  }
  const before = await page.locator('li.task').count();
  await page.getByRole('button', { name: mode === 'move' ? 'Start move' : 'Start copy' }).click();
  await dialog.waitFor({ state: 'hidden' });
  // Within a second of its start, however quiet the list was.
  const started = Date.now();
  await within(3000, 'the new task to show', async () => (await page.locator('li.task').count()) > before);
  log(`${mode} shown ${Date.now() - started} ms after its start`);
  return page.locator('li.task:focus').getAttribute('data-taskid', { timeout: 3000 }).catch(() => newestTaskId(page));
}

function kelTaskAsync(storeRoot, args) {
  return new Promise((resolve, reject) => {
    const child = spawn(required('KEL_TASK_BIN'), args, { env: { ...process.env, KEL_TASK_ROOT: storeRoot } });
    let out = '';
    let err = '';
    child.stdout.on('data', (chunk) => { out += chunk; });
    child.stderr.on('data', (chunk) => { err += chunk; });
    child.on('close', (code) => (code === 0 ? resolve(out.trim()) : reject(new Error(`kel-task ${args[0]}: ${code} ${err}`))));
  });
}

// `count` finished tasks, `failed` of them with failures: eight producers
// at a time.
async function makeFinishedTasks(storeRoot, count, failed) {
  const jobs = [];
  for (let i = 0; i < count; i += 1) {
    const data = { api: 'TORQ.Brackenmoor.CopyMove', method: 'start', version: 1,
                   params: { move: false, sources: [`/srv/item${i}`], destination: '/srv/backup' },
                   processed_size: 1024, total: 1024, files_copied: 1,
                   ...(i < failed ? { errors: [{ code: 416, cause: 'no_space', reason: 'No space left on the device',
                                                 path: `/srv/backup/item${i}` }] } : { errors: [] }) };
    jobs.push(async () => kelTaskAsync(storeRoot, ['finish', await kelTaskAsync(storeRoot, ['create', '--data', JSON.stringify(data)])]));
  }
  const running = [];
  for (const job of jobs) {
    running.push(job());
    if (running.length >= 8) await running.shift();
  }
  await Promise.all(running);
}

async function checkCopyAndRetry(page, work) {
  const src = path.join(work, 'pick');
  fs.mkdirSync(path.join(src, 'Summer'), { recursive: true });
  fs.writeFileSync(path.join(src, 'Summer', 'beach.jpg'), 'sand');
  fs.writeFileSync(path.join(src, 'notes.txt'), 'notes');
  assert(spawnSync('mkfifo', [path.join(src, 'Summer', 'pipe')]).status === 0, 'mkfifo failed');
  const dst = path.join(work, 'backup');
  fs.mkdirSync(dst);
  const copy = await startFromPanel(page, 'copy', src, ['Summer', 'notes'], dst);
  await waitState(page, copy, 'failed');
  assert(fs.readFileSync(path.join(dst, 'Summer', 'beach.jpg'), 'utf8') === 'sand', 'the picked folder was not copied');
  assert(fs.readFileSync(path.join(dst, 'notes.txt'), 'utf8') === 'notes', 'the picked file was not copied');
  const text = await card(page, copy).innerText();
  assert(text.includes('Only files, directories and symbolic links are copied: 1 item'), `the failed card reads: ${text}`);
  assert(/Retry: Copies the 1 item that failed and anything not yet done; keeps the 2 files already copied\./.test(text),
         `the retry is not said: ${text}`);
  await screenshot(page, 'failed-with-retry');

  fs.unlinkSync(path.join(src, 'Summer', 'pipe'));
  const before = fs.statSync(path.join(dst, 'notes.txt')).ino;
  await card(page, copy).getByRole('button', { name: /^Retry / }).click();
  const retried = await within(5000, 'the retry to show', async () => {
    const ids = await page.locator('li.task').evaluateAll((nodes) => nodes.map((n) => n.dataset.taskid));
    return ids.find((id) => id !== copy) || null;
  });
  await waitState(page, retried, 'finished');
  assert(fs.statSync(path.join(dst, 'notes.txt')).ino === before, 'the retry copied a complete file again');

  const move = await startFromPanel(page, 'move', src, ['notes'], path.join(work, 'backup', 'Summer'));
  await waitState(page, move, 'finished');
  assert(!fs.existsSync(path.join(src, 'notes.txt')), 'the moved file stayed');
  assert(fs.existsSync(path.join(dst, 'Summer', 'notes.txt')), 'the moved file did not arrive');
}

async function checkThousandTasks(page, storeRoot, url) {
  // The history keeps the last 1,000: these, and none of the copies before.
  await makeFinishedTasks(storeRoot, 1000, 49);
  const status = page.locator('#status');
  await within(20000, 'the thousand tasks', async () => /^0 running, 951 finished, 49 failed\.$/.test(await status.innerText()));
  assert(await page.locator('li.task').count() === 20, 'a page does not hold 20 tasks');
  await page.getByLabel('Per page').selectOption('50');
  assert(await page.locator('li.task').count() === 50, 'the page size did not change');
  await page.locator('#pager-top').getByRole('button', { name: 'Page 3' }).click();
  assert(new URL(page.url()).search.includes('page=3'), `the address lacks the page: ${page.url()}`);
  await screenshot(page, 'thousand-tasks');
  await assertAccessibleInBothSchemes(page, 'a page of a thousand tasks');

  await page.getByLabel('State', { exact: true }).selectOption('failed');
  await within(5000, 'the state filter', async () => /^49 of 1,000 tasks match the filter/.test(await status.innerText()));
  await page.getByLabel('Filter', { exact: true }).fill('item4');
  await within(5000, 'the text filter', async () => /^10 of 1,000 tasks match/.test(await status.innerText()));
  // A reload keeps the filter, the state and the page size.
  await page.reload();
  await within(10000, 'the view after a reload', async () => /^10 of 1,000 tasks match/.test(await status.innerText()));
  assert(await page.getByLabel('Filter', { exact: true }).inputValue() === 'item4', 'the reload lost the filter');
  // Back returns to the list before the state was chosen.
  await page.goBack();
  await within(5000, 'the view before the state filter', async () =>
    await page.getByLabel('State', { exact: true }).inputValue() === '');

  await page.goto(new URL('/?state=failed', url).toString());
  await within(10000, 'the failed tasks', async () => /^49 of 1,000 tasks match/.test(await status.innerText()));
  await page.getByRole('button', { name: 'Clear finished' }).click();
  const question = await page.locator('#clear-question').innerText();
  assert(/Remove the 49 ended tasks that the filter shows/.test(question), `the question reads: ${question}`);
  await screenshot(page, 'clear-question');
  await assertAccessibleInBothSchemes(page, 'the clear question');
  await page.getByRole('button', { name: 'Remove 49 tasks' }).click();
  await within(10000, 'the clearing', async () => /49 tasks cleared/.test(await status.innerText()));
  await page.getByLabel('State', { exact: true }).selectOption('');
  await within(10000, 'the others kept', async () => /0 running, 951 finished\.$/.test(await status.innerText()));

  await page.getByLabel('Filter', { exact: true }).fill('no such words');
  await page.getByRole('button', { name: 'Clear filter' }).waitFor({ timeout: 5000 });
  await screenshot(page, 'no-match');
  await page.getByRole('button', { name: 'Clear filter' }).click();
  await within(5000, 'the whole list back', async () => (await page.locator('li.task').count()) === 20);
  await page.getByRole('button', { name: 'Compact view' }).click();
  await screenshot(page, 'compact-thousand');
  await assertAccessibleInBothSchemes(page, 'the compact view');
  // One aligned row a task: every row's state starts at the same x.
  const xs = await page.locator('#finished-tasks li.task .state').evaluateAll((nodes) =>
    nodes.slice(0, 10).map((n) => Math.round(n.getBoundingClientRect().left)));
  assert(new Set(xs).size === 1, `the compact rows are not aligned: ${xs}`);
  await page.getByRole('button', { name: 'Compact view' }).click();
}

async function run(work) {
  const storeRoot = path.join(work, 'tasks');
  fs.mkdirSync(outDir(), { recursive: true });
  const { server, url } = await startServer(work, storeRoot);
  let browser = null;
  try {
    browser = await launchChromium();
    const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
    const page = await context.newPage();
    const errors = [];
    page.on('pageerror', (error) => errors.push(error.message));
    await page.goto(url);
    await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
    await assertAccessibleInBothSchemes(page, 'the empty panel');
    await checkCopyAndRetry(page, work);
    await assertAccessibleInBothSchemes(page, 'the panel with its copies');
    await checkThousandTasks(page, storeRoot, url);
    assert(errors.length === 0, `the page threw: ${errors.join('; ')}`);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
  }
}

process.exitCode = await runBrowserTest(log, 'torq-copymove-panel-', run);
