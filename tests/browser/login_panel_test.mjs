// Logins in the task panel, in headless Chromium: `torq-webapi serve
// --login` checks the passwords of two users made for the run (by
// login_fixture, with the real pam_unix). A logs in, watches a slow copy of
// her own, and logs out; B logs in on the same page and sees nothing of A's.
//
// Environment: TORQ_WEBAPI_BIN, TORQ_COPY_BIN, TORQ_MODULE_DIR, and from
// login_fixture TORQ_TEST_USER_A/_B, TORQ_TEST_UID_A, TORQ_TEST_GID_A,
// TORQ_TEST_PASSWORD, TORQ_TEST_PAM_SERVICE, KEL_TASK_ROOT (required);
// TORQ_BROWSER_OUT (screenshots, default: the current directory); CHROMIUM.
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';

import os from 'node:os';

import {
  assert, assertAccessible, launchChromium, outDir, readAddress, required, runBrowserTest, stopServer, within,
} from './harness.mjs';

function log(message) {
  console.log(`login_panel_test: ${message}`);
}

async function startServer() {
  const args = ['serve', '--login', '--pam-service', required('TORQ_TEST_PAM_SERVICE'), '--listen', '127.0.0.1:0',
                '--module-dir', required('TORQ_MODULE_DIR')];
  const server = spawn(required('TORQ_WEBAPI_BIN'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await readAddress(server, path.join(outDir(), 'serve-login.log'), /^http:\/\/127\.0\.0\.1:\d+\/$/);
  return { server, url };
}

// A's source and destination, hers alone, below a folder she may pass.
function prepareCopy(work, uid, gid) {
  fs.chmodSync(work, 0o711);
  const source = path.join(work, 'src');
  const target = path.join(work, 'target');
  fs.mkdirSync(source);
  fs.mkdirSync(target);
  for (let i = 0; i < 3; i += 1) fs.writeFileSync(path.join(source, `file${i}.bin`), randomBytes(1 << 20));
  for (const entry of [source, target, ...fs.readdirSync(source).map((f) => path.join(source, f))]) {
    fs.chownSync(entry, uid, gid);
  }
  return { source, destination: path.join(target, 'copy') };
}

function startCopyAs(uid, gid, copy) {
  const result = spawnSync(required('TORQ_COPY_BIN'), ['--bwlimit', '300K', copy.source, copy.destination], {
    uid, gid, env: { PATH: '/usr/bin:/bin', KEL_TASK_ROOT: required('KEL_TASK_ROOT') }, encoding: 'utf8',
    timeout: 20000,
  });
  assert(result.status === 0, `torq-copy failed (${result.status}): ${result.stderr}`);
  const taskId = result.stdout.trim().split('\n')[0];
  assert(/^Brackenmoor_/.test(taskId), `torq-copy printed no task id: ${result.stdout}`);
  return taskId;
}

async function logIn(page, user, password) {
  await page.getByLabel('User name', { exact: true }).fill(user);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Password', { exact: true }).press('Enter');
}

// Logs in with the right password, again while the throttle still holds
// the name or this address back (429, which counts no failure).
async function logInPastThrottle(page, user, password) {
  const deadline = Date.now() + 90000;
  const loggedIn = page.getByText(`Logged in as ${user}`);
  const throttled = page.getByRole('alert').filter({ hasText: /Try again in/ });
  while (!(await loggedIn.isVisible())) {
    assert(Date.now() < deadline, `${user} never got past the throttle`);
    await logIn(page, user, password);
    await Promise.race([loggedIn.waitFor({ timeout: 60000 }), throttled.waitFor({ timeout: 60000 })]).catch(() => {});
  }
}

// The bar shows the copy between its start and its end, then it finishes.
async function watchCopy(page, taskId) {
  const item = page.locator(`li[data-taskid="${taskId}"]`).first();
  await item.waitFor({ timeout: 15000 });
  let between = false;
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const value = Number(await item.locator('[role=progressbar]').getAttribute('aria-valuenow', { timeout: 2000 })
      .catch(() => NaN));
    if (value > 0 && value < 100 && !between) {
      between = true;
      await page.screenshot({ path: path.join(outDir(), 'login-panel-copy.png'), fullPage: true });
    }
    const state = await item.getAttribute('data-state', { timeout: 2000 }).catch(() => null);
    if (state === 'finished' || state === 'failed') {
      assert(state === 'finished', 'the copy failed');
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  assert(between, 'the bar never showed the copy between its start and its end');
}

async function run(work) {
  const userA = required('TORQ_TEST_USER_A');
  const userB = required('TORQ_TEST_USER_B');
  const password = required('TORQ_TEST_PASSWORD');
  const uid = Number(required('TORQ_TEST_UID_A'));
  const gid = Number(required('TORQ_TEST_GID_A'));
  const copy = prepareCopy(work, uid, gid);
  const { server, url } = await startServer();
  let browser = null;
  try {
    browser = await launchChromium();
    const page = await (await browser.newContext({ viewport: { width: 1000, height: 800 } })).newPage();
    await page.goto(url);
    // Another tab of this browser, at the login page until the end.
    const other = await page.context().newPage();
    await other.goto(url);
    await other.getByRole('heading', { name: 'Log in' }).waitFor({ timeout: 10000 });
    const form = page.getByRole('heading', { name: 'Log in' });
    await form.waitFor({ timeout: 10000 });
    assert(!(await page.getByRole('button', { name: 'Clear finished' }).isVisible()), 'tasks shown without a login');
    // Centred, naming the device, and clean for axe-core in both schemes.
    await page.getByText(`on ${os.hostname()}`).waitFor({ timeout: 5000 });
    const box = await page.locator('form.login').boundingBox();
    assert(Math.abs(box.x + box.width / 2 - 500) <= 2, `the login form is not centred: ${JSON.stringify(box)}`);
    for (const scheme of ['light', 'dark']) {
      await page.emulateMedia({ colorScheme: scheme });
      await assertAccessible(page, `the login page (${scheme})`);
      await page.screenshot({ path: path.join(outDir(), `login-${scheme}.png`), fullPage: true });
    }
    await page.emulateMedia({ colorScheme: 'light' });

    // A wrong password is told in words, and the form stays.
    await logIn(page, userA, 'not the password');
    await page.getByRole('alert').filter({ hasText: /password is wrong/ }).waitFor({ timeout: 10000 });
    await page.screenshot({ path: path.join(outDir(), 'login-panel-refused.png'), fullPage: true });

    // Past three failures of a name the throttle holds it back, for a
    // delay that doubles per failure; once it outlasts the answer's own
    // delay, the page tells the real wait from Retry-After.
    const throttled = page.getByRole('alert').filter({ hasText: /Too many failed logins\. Try again in \d+ s\./ });
    for (let i = 0; i < 8 && !(await throttled.isVisible()); i += 1) {
      await logIn(page, userB, 'not the password');
      await page.locator('#login-submit:not([disabled])').waitFor({ timeout: 30000 });
      await page.getByRole('alert').filter({ hasText: /password is wrong|Too many/ }).waitFor({ timeout: 30000 });
    }
    assert(await throttled.isVisible(), 'the throttle never told its wait');

    // This address's failures make A wait, and she gets in.
    await logInPastThrottle(page, userA, password);
    const taskId = startCopyAs(uid, gid, copy);
    log(`copy task ${taskId} of ${userA}`);
    await watchCopy(page, taskId);
    await page.locator(`#finished-tasks li[data-taskid="${taskId}"]`).waitFor({ timeout: 15000 });

    await assertAccessible(page, 'the panel of a login');


    await page.getByRole('button', { name: 'Log out' }).click();
    await form.waitFor({ timeout: 10000 });
    await page.getByText('You have logged out.').waitFor({ timeout: 5000 });
    assert(await page.locator(`li[data-taskid="${taskId}"]`).count() === 0, 'A\'s task is left after her logout');

    // B's list is read once every call the page made has its answer shown.
    const unanswered = new Set();
    const answered = (request) => unanswered.delete(request);
    page.on('request', (request) => { if (new URL(request.url()).pathname === '/webapi') unanswered.add(request); });
    page.on('requestfinished', answered);
    page.on('requestfailed', answered);
    await logInPastThrottle(page, userB, password);
    await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
    await page.getByText('No finished tasks.').waitFor({ timeout: 10000 });
    await within(10000, 'the panel\'s calls to be answered', async () => unanswered.size === 0);
    await page.evaluate(() => new Promise((resolve) => requestAnimationFrame(resolve)));
    assert(await page.locator(`li[data-taskid="${taskId}"]`).count() === 0, 'B sees a task of A');
    const stored = await page.evaluate(() => JSON.stringify(sessionStorage));
    assert(!stored.includes(taskId), 'the page still keeps a task of A for B');
    await page.screenshot({ path: path.join(outDir(), 'login-panel-b.png'), fullPage: true });

    // A logs in in the other tab: B's page follows her session, says so,
    // and shows her copy instead of B's empty lists.
    await logInPastThrottle(other, userA, password);
    await page.getByText(`Another tab of this browser logged in, as ${userA}`).waitFor({ timeout: 15000 });
    await page.getByText(`Logged in as ${userA}`).waitFor({ timeout: 10000 });
    await page.locator(`#finished-tasks li[data-taskid="${taskId}"]`).waitFor({ timeout: 10000 });
    assert(!(await page.getByText(`Logged in as ${userB}`).isVisible()), 'the page still shows B\'s session');
    assert(await other.getByText(`Logged in as ${userA}`).isVisible(), 'the other tab lost A\'s session');
    await page.screenshot({ path: path.join(outDir(), 'login-panel-replaced.png'), fullPage: true });
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
  }
}

process.exitCode = await runBrowserTest(log, 'torq-login-panel-', run);
