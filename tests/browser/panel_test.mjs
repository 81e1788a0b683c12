// The task panel in a real browser: starts `torq-webapi serve` on a store of
// its own, opens the printed address in two headless Chromium contexts (two
// devices), and runs real copies: a throttled one whose speed and time left
// are checked against its rate, one cancelled from the panel, one whose
// worker is killed, one that fails and one that succeeds. Both contexts must
// show how every copy ended, before and after a reload.
//
// Environment: TORQ_WEBAPI_BIN, TORQ_COPY_BIN, TORQ_MODULE_DIR, KEL_TASK_BIN
// (required); TORQ_BROWSER_OUT (screenshots go to its screenshots/ folder,
// default: the current directory); CHROMIUM (default: chromium on PATH, else
// /usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import {
  assert, assertAccessible, launchChromium, outDir, readAddress, required, runBrowserTest, screenshot, screenshotDir, stopServer, within,
} from './harness.mjs';

const MiB = 1 << 20;
const RATE = 256 * 1024;  // --bwlimit 256K

function log(message) {
  console.log(`panel_test: ${message}`);
}

// Starts the server and reads the address it prints first.
async function startServer(work, storeRoot, outDir, listen = '127.0.0.1:0', logName = 'serve.log') {
  const args = ['serve', '--listen', listen, '--module-dir', required('TORQ_MODULE_DIR')];
  if (process.getuid() === 0) args.push('--user', 'root');
  const server = spawn(required('TORQ_WEBAPI_BIN'), args, {
    env: { ...process.env, KEL_TASK_ROOT: storeRoot, TORQ_TOKEN_DIR: path.join(work, 'tokens') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  const url = await readAddress(server, path.join(outDir, logName), /^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/);
  return { server, url };
}

function makeTree(dir, files) {
  fs.mkdirSync(dir, { recursive: true });
  for (const [name, size] of Object.entries(files)) fs.writeFileSync(path.join(dir, name), randomBytes(size));
  return dir;
}

function startCopy(storeRoot, args) {
  const result = spawnSync(required('TORQ_COPY_BIN'), args, {
    env: { ...process.env, KEL_TASK_ROOT: storeRoot },
    encoding: 'utf8',
    timeout: 20000,
  });
  assert(result.status === 0, `torq-copy failed (${result.status}): ${result.stderr}`);
  const taskId = result.stdout.trim().split('\n')[0];
  assert(/^Brackenmoor_/.test(taskId), `torq-copy printed no task id: ${result.stdout}`);
  return taskId;
}

// The worker's pid, from the task's record in the store, once it is there.
async function workerOf(storeRoot, taskId) {
  return within(5000, `the worker of ${taskId}`, async () => {
    const result = spawnSync(required('KEL_TASK_BIN'), ['show', taskId], {
      env: { ...process.env, KEL_TASK_ROOT: storeRoot }, encoding: 'utf8',
    });
    assert(result.status === 0, `kel-task show ${taskId}: ${result.stderr}`);
    const pid = JSON.parse(result.stdout).properties.data.pid;
    return Number.isInteger(pid) && pid > 1 ? pid : null;
  });
}

function processRuns(pid) {
  try {
    const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
    return stat.slice(stat.lastIndexOf(')') + 2, stat.lastIndexOf(')') + 3) !== 'Z';
  } catch (e) {
    return false;
  }
}

function tempFilesIn(dir) {
  if (!fs.existsSync(dir)) return [];
  return fs.readdirSync(dir, { recursive: true }).filter((name) => path.basename(String(name)).startsWith('.torq-copy.'));
}

function card(page, taskId) {
  return page.locator(`li.task[data-taskid="${taskId}"]`);
}

async function stateOf(page, taskId) {
  return card(page, taskId).getAttribute('data-state', { timeout: 1000 }).catch(() => null);
}

async function waitState(page, taskId, wanted, ms = 20000) {
  await within(ms, `${taskId} to be ${wanted}`, async () => (await stateOf(page, taskId)) === wanted);
}

// Opens the token address in a context of its own, as another device would,
// and records what the live region announces.
async function openPanel(browser, url) {
  const context = await browser.newContext({ viewport: { width: 1000, height: 900 } });
  const page = await context.newPage();
  await page.goto(url);
  assert(!page.url().includes('token'), `the address bar kept the token: ${page.url()}`);
  await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
  await page.evaluate(() => {
    window.announced = [];
    new MutationObserver(() => window.announced.push(document.getElementById('announcer').textContent))
      .observe(document.getElementById('announcer'), { childList: true, characterData: true, subtree: true });
  });
  return page;
}

// The moving average of the speed and the time left agree with the rate.
async function checkSpeed(page, taskId, totalBytes) {
  const timing = card(page, taskId).locator('.timing');
  const shownPercent = async () => Number(await card(page, taskId).locator('[role=progressbar]').getAttribute('aria-valuenow'));
  await within(15000, 'the speed to show', async () => (await timing.getAttribute('data-speed')) > 0);
  // The average is read once it spans three seconds' worth of the copy's bytes.
  const from = await shownPercent();
  await within(15000, 'three seconds more of the copy', async () => (await shownPercent()) >= from + (300 * RATE) / totalBytes);
  const speed = Number(await timing.getAttribute('data-speed'));
  const eta = Number(await timing.getAttribute('data-eta'));
  const percent = await shownPercent();
  const text = await timing.innerText();
  log(`speed ${speed} B/s, ${eta} s left at ${percent}%: "${text}"`);
  assert(Math.abs(speed - RATE) <= 0.25 * RATE, `speed ${speed} is not within 25% of ${RATE}`);
  assert(/KiB\/s/.test(text) && /left/.test(text) && /running for/.test(text), `timing reads "${text}"`);
  const expected = (totalBytes * (1 - percent / 100)) / RATE;
  assert(Math.abs(eta - expected) <= 0.25 * expected + 1.5, `time left ${eta} s, expected about ${expected} s`);
}

// Cancel, confirmed, by keyboard: the worker is gone within 2 s, its
// temporary file too, and the task ends cancelled.
async function checkCancel(page, taskId, worker, destination) {
  await waitState(page, taskId, 'running');
  await within(10000, 'the copy to have a file in hand', async () => tempFilesIn(destination).length > 0);
  await card(page, taskId).getByRole('button', { name: /^Cancel / }).focus();
  await page.keyboard.press('Enter');
  const yes = card(page, taskId).getByRole('button', { name: 'Yes, cancel it' });
  await yes.waitFor({ timeout: 2000 });
  assert(await yes.evaluate((node) => node === document.activeElement), 'the confirmation does not take the focus');
  assert(processRuns(worker), 'the worker ended before the cancel');
  const asked = Date.now();
  await page.keyboard.press('Enter');
  await within(2000, 'the cancelled worker to end', async () => !processRuns(worker));
  log(`worker ended ${Date.now() - asked} ms after the cancel`);
  assert(tempFilesIn(destination).length === 0, `temporary files left: ${tempFilesIn(destination)}`);
  await waitState(page, taskId, 'cancelled', 10000);
  const text = await card(page, taskId).innerText();
  assert(/Cancelled after \d+ files?, [\d.]+ [KMG]?i?B; the file in progress was removed/.test(text),
         `the cancelled card reads: ${text}`);
  assert(await page.locator(`#finished-tasks li[data-taskid="${taskId}"]`).count() === 1, 'not in the finished section');
}

// On a laptop's 1366x768 screen (a window of about 1366x650) the toolbar
// and four running copies fit without scrolling.
async function checkFourFit(page, taskIds) {
  for (const taskId of taskIds) await waitState(page, taskId, 'running');
  await page.setViewportSize({ width: 1366, height: 650 });
  await page.screenshot({ path: path.join(screenshotDir(), 'running-four.png') });
  for (const taskId of taskIds) {
    const box = await card(page, taskId).boundingBox();
    assert(box && box.y >= 0 && box.y + box.height <= 650 && box.x + box.width <= 1366,
           `a running card lies outside 1366x650: ${JSON.stringify(box)}`);
  }
  await page.emulateMedia({ colorScheme: 'dark' });
  await assertAccessible(page, 'the running cards (dark)');
  await page.screenshot({ path: path.join(screenshotDir(), 'running-four-dark.png') });
  await page.emulateMedia({ colorScheme: 'light' });
  await assertAccessible(page, 'the running cards');
  await page.setViewportSize({ width: 360, height: 800 });
  await screenshot(page, 'running-narrow');
  await page.setViewportSize({ width: 1000, height: 900 });
}

async function checkKilled(page, taskId, worker) {
  await waitState(page, taskId, 'running');
  process.kill(worker, 'SIGKILL');
  await waitState(page, taskId, 'stopped', 10000);
  const text = await card(page, taskId).innerText();
  assert(text.includes('Stopped: the worker ended without finishing'), `the stopped card reads: ${text}`);
  await card(page, taskId).getByRole('button', { name: /^Remove / }).click();
  await card(page, taskId).waitFor({ state: 'detached', timeout: 10000 });
}

// What each copy's card says once it ended, the same in every context.
async function checkEnded(page, copies) {
  for (const [taskId, wanted] of Object.entries(copies.states)) await waitState(page, taskId, wanted, 30000);
  const failed = await card(page, copies.failed).innerText();
  assert(failed.includes('1.0 of 1.0 MiB copied, 2 files failed'), `the failed card reads: ${failed}`);
  // Grouped by cause, in the terminal's words, with the paths inside.
  assert(failed.includes('Only files, directories and symbolic links are copied: 2 items'), `the failed card reads: ${failed}`);
  const group = card(page, copies.failed).locator('.errors details').first();
  await group.locator('summary').click();
  const paths = await group.innerText();
  for (const fifo of copies.fifos) assert(paths.includes(fifo), `the failed card does not name ${fifo}: ${paths}`);
  await group.locator('summary').click();
  assert(!failed.includes('error 4'), `a bare error code is shown: ${failed}`);
  // Its duration is the worker's, not the time until a panel listed it.
  assert(/took [0-2] s/.test(failed), `the failed copy took long: ${failed}`);
  const done = await card(page, copies.finished).innerText();
  assert(/From: .*\bsrc-speed\b/.test(done) && /To: .*\bdest-speed\b/.test(done), `no sources or destination: ${done}`);
  assert(/Finished .* took /.test(done), `no finish time or duration: ${done}`);
  assert(!done.includes('TORQ.Brackenmoor.CopyMove'), `the API line shows outside the details: ${done}`);
  // Counted over every task: the removed one is gone at the next poll.
  await within(10000, 'the counts of every task', async () =>
    /^0 running, 1 finished, 1 failed, 1 cancelled\.$/.test(await page.locator('#status').innerText()));
}

async function checkFilters(page, copies) {
  const details = card(page, copies.finished).locator('details');
  await details.locator('summary').click();
  assert((await details.innerText()).includes('TORQ.Brackenmoor.CopyMove / start'), 'the details lack the API line');
  await details.locator('summary').click();
  await page.getByLabel('Filter', { exact: true }).fill('src-fail');
  await within(3000, 'the text filter', async () => await page.locator('li.task').count() === 1);
  assert(await card(page, copies.failed).count() === 1, 'the text filter hides the matching task');
  await page.getByLabel('Filter', { exact: true }).fill('');
  await page.getByLabel('State', { exact: true }).selectOption('cancelled');
  await within(3000, 'the state filter', async () => await page.locator('li.task').count() === 1);
  assert(await card(page, copies.cancelled).count() === 1, 'the state filter hides the cancelled task');
  await page.getByLabel('State', { exact: true }).selectOption('');
  await page.getByRole('button', { name: 'Compact view' }).click();
  await screenshot(page, 'compact');
  await page.getByRole('button', { name: 'Compact view' }).click();
}

async function checkViews(page) {
  await screenshot(page, 'history');
  await page.setViewportSize({ width: 360, height: 800 });
  await screenshot(page, 'narrow');
  await page.setViewportSize({ width: 1000, height: 900 });
  await page.emulateMedia({ colorScheme: 'dark' });
  const background = await page.evaluate(() => getComputedStyle(document.documentElement).backgroundColor);
  const [r, g, b] = background.match(/\d+/g).map(Number);
  assert(r + g + b < 150, `the dark view has a light background: ${background}`);
  await screenshot(page, 'dark');
  await page.emulateMedia({ colorScheme: 'light' });
}

function kelTask(storeRoot, args) {
  const result = spawnSync(required('KEL_TASK_BIN'), args, { env: { ...process.env, KEL_TASK_ROOT: storeRoot }, encoding: 'utf8' });
  assert(result.status === 0, `kel-task ${args.join(' ')}: ${result.stderr}`);
  return result.stdout.trim();
}

// Counts are of every task, and the pager at the bottom turns the page.
async function checkPaging(page, storeRoot) {
  const data = JSON.stringify({ api: 'TORQ.Brackenmoor.Delete', method: 'start', version: 1, path: '/tmp/gone' });
  for (let i = 0; i < 22; i += 1) kelTask(storeRoot, ['finish', kelTask(storeRoot, ['create', '--data', data])]);
  // The last task shows as running until its finish is seen.
  let status = '';
  await within(15000, 'the first page with every task finished', async () => {
    status = await page.locator('#status').innerText();
    return await page.locator('#pager-top .range').innerText() === '1\u201320 of 22' && status === '0 running, 22 finished.';
  }).catch(() => {});
  assert(status === '0 running, 22 finished.', `the counts are not of every page: "${status}"`);
  assert(await page.locator('li.task').count() === 20, 'the first page does not hold 20 tasks');
  await page.locator('#pager-bottom .next').click();
  assert(await page.locator('#pager-bottom .range').innerText() === '21\u201322 of 22', 'the bottom pager did not turn');
  assert(await page.locator('li.task').count() === 2, 'the second page does not hold 2 tasks');
}

async function run(work) {
  const storeRoot = path.join(work, 'tasks');
  fs.mkdirSync(outDir(), { recursive: true });
  const { server, url } = await startServer(work, storeRoot, outDir());
  let browser = null;
  let restarted = null;
  try {
    browser = await launchChromium();
    const page = await openPanel(browser, url);
    const other = await openPanel(browser, url);
    for (const label of ['Filter', 'State', 'Order', 'Share-move tasks']) {
      assert(await page.getByLabel(label, { exact: true }).count() === 1, `no control labelled ${label}`);
    }
    // A browser without the token gets a styled page that says what to open.
    const bare = await browser.newPage();
    await bare.goto(new URL('/', url).toString());
    assert(/open the address/i.test(await bare.locator('main').innerText()), 'the page without a token says nothing');
    assert(await bare.evaluate(() => getComputedStyle(document.body).display) === 'grid', 'the page without a token is unstyled');
    await assertAccessible(bare, 'the page without a token');
    await bare.screenshot({ path: path.join(screenshotDir(), 'no-token.png') });
    await bare.close();
    let owner = '';
    await within(10000, 'the owner line', async () => {
      owner = await page.locator('#tasks-owner').innerText();
      return owner !== '';
    }).catch(() => {});
    assert(owner === `Tasks of ${os.userInfo().username}`, `the owner line reads "${owner}"`);

    const speedSource = makeTree(path.join(work, 'src-speed'), { 'a.bin': 3 * MiB, 'b.bin': MiB });
    const slowSource = makeTree(path.join(work, 'src-slow'), { 'big.bin': 4 * MiB });
    const failSource = makeTree(path.join(work, 'src-fail'), { 'ok.bin': MiB });
    const fifos = ['pipe1', 'pipe2'].map((name) => path.join(failSource, name));
    for (const fifo of fifos) assert(spawnSync('mkfifo', [fifo]).status === 0, 'mkfifo failed');
    const cancelDest = path.join(work, 'dest-cancel');
    const copies = {
      finished: startCopy(storeRoot, ['--bwlimit', '256K', speedSource, path.join(work, 'dest-speed')]),
      cancelled: startCopy(storeRoot, ['--bwlimit', '128K', slowSource, cancelDest]),
      killed: startCopy(storeRoot, ['--bwlimit', '128K', slowSource, path.join(work, 'dest-killed')]),
      fourth: startCopy(storeRoot, ['--bwlimit', '128K', slowSource, path.join(work, 'dest-fourth')]),
      failed: startCopy(storeRoot, [failSource, path.join(work, 'dest-fail')]),
      fifos,
    };
    copies.states = { [copies.finished]: 'finished', [copies.failed]: 'failed', [copies.cancelled]: 'cancelled' };
    const cancelWorker = await workerOf(storeRoot, copies.cancelled);
    const killedWorker = await workerOf(storeRoot, copies.killed);
    const fourthWorker = await workerOf(storeRoot, copies.fourth);
    log(`copies ${JSON.stringify(copies)}`);

    await checkFourFit(page, [copies.finished, copies.cancelled, copies.killed, copies.fourth]);
    await checkKilled(page, copies.fourth, fourthWorker);
    await checkSpeed(page, copies.finished, 4 * MiB);
    await screenshot(page, 'running');
    await checkCancel(page, copies.cancelled, cancelWorker, cancelDest);
    await screenshot(page, 'cancelled');
    await checkKilled(page, copies.killed, killedWorker);
    await waitState(page, copies.failed, 'failed');
    await screenshot(page, 'failed');

    // Both devices see how every copy ended, and again after a reload.
    for (const p of [page, other]) await checkEnded(p, copies);
    const announced = (await other.evaluate(() => window.announced)).join(' ');
    assert(/failed/.test(announced) && /finished/.test(announced), `the other panel announced: ${announced}`);
    for (const p of [page, other]) {
      await p.reload();
      await checkEnded(p, copies);
    }
    await checkFilters(page, copies);
    await checkViews(page);

    // By keyboard: "Clear finished" asks once, naming how many, then
    // empties the history for every device.
    await page.getByRole('button', { name: 'Clear finished' }).focus();
    await page.keyboard.press('Enter');
    const yes = page.getByRole('button', { name: 'Remove 3 tasks' });
    await yes.waitFor({ timeout: 2000 });
    assert(await yes.evaluate((node) => node === document.activeElement), 'the question does not take the focus');
    await page.keyboard.press('Enter');
    await within(10000, 'the status to tell', async () => /cleared/i.test(await page.locator('#status').innerText()));
    await other.reload();
    await other.getByText('No finished tasks.').waitFor({ timeout: 10000 });
    assert(await other.locator('li.task').count() === 0, 'cleared tasks came back');

    // A restart ends the sessions; the open panel says so, and the kept
    // token's address opens it again.
    await stopServer(server);
    // While nothing answers, the panel says so and its stale cards take no clicks.
    await within(15000, 'the panel to tell that the server is unreachable', async () =>
      /server cannot be reached\. Trying again every \d+ seconds/.test(await page.locator('#status').innerText()));
    assert(await page.locator('#finished-tasks').evaluate((node) => node.inert), 'stale cards still take clicks');
    await screenshot(page, 'unreachable');
    restarted = await startServer(work, storeRoot, outDir(), `127.0.0.1:${new URL(url).port}`, 'serve-restarted.log');
    assert(restarted.url === url, `the restarted server has another address: ${restarted.url}`);
    await within(15000, 'the panel to tell that its session ended', async () =>
      /session has ended: the server was restarted\. Open the address/is.test(await page.locator('#status').innerText()));
    await page.goto(restarted.url);
    await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
    await checkPaging(page, storeRoot);
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
    if (restarted) await stopServer(restarted.server);
  }
}

process.exitCode = await runBrowserTest(log, 'torq-panel-', run);
