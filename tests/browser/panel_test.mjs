// The task panel in a real browser: starts `torq-webapi serve` on a store of
// its own, opens the printed address in headless Chromium, starts a slow
// copy, and follows the task from its first progress to "Clear finished".
//
// Environment: TORQ_WEBAPI_BIN, TORQ_COPY_BIN, TORQ_MODULE_DIR (required);
// TORQ_BROWSER_OUT (screenshots, default: the current directory); CHROMIUM
// (default: chromium on PATH, else /usr/bin/chromium).
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

const SKIP = 77;
const FILES = 3;
const FILE_SIZE = 1 << 20;
const RATE = '200K';

function log(message) {
  console.log(`panel_test: ${message}`);
}

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && fs.existsSync(candidate)) return candidate;
    }
  }
  return fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : null;
}

function assert(condition, message) {
  if (!condition) throw new Error(message);
}

async function within(ms, what, check) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

// Starts the server and reads the address it prints first.
async function startServer(work, storeRoot, outDir, listen = '127.0.0.1:0', logName = 'serve.log') {
  const args = ['serve', '--listen', listen, '--module-dir', required('TORQ_MODULE_DIR')];
  if (process.getuid() === 0) args.push('--user', 'root');
  const server = spawn(required('TORQ_WEBAPI_BIN'), args, {
    env: { ...process.env, KEL_TASK_ROOT: storeRoot, TORQ_TOKEN_DIR: path.join(work, 'tokens') },
    stdio: ['ignore', 'pipe', 'pipe'],
  });
  server.stderr.pipe(fs.createWriteStream(path.join(outDir, logName)));
  const lines = readline.createInterface({ input: server.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('serve printed no address')), 20000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    server.once('exit', (code) => { clearTimeout(timer); reject(new Error(`serve exited with ${code}`)); });
  });
  assert(/^http:\/\/127\.0\.0\.1:\d+\/\?token=[0-9a-f]{32}$/.test(url), `unexpected address ${url}`);
  return { server, url };
}

async function stopServer(server) {
  if (server.exitCode !== null) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await exited;
}

function makeSource(work) {
  const source = path.join(work, 'src');
  fs.mkdirSync(source);
  for (let i = 0; i < FILES; i += 1) fs.writeFileSync(path.join(source, `file${i}.bin`), randomBytes(FILE_SIZE));
  return source;
}

function startCopy(source, destination, storeRoot) {
  const result = spawnSync(required('TORQ_COPY_BIN'), ['--bwlimit', RATE, source, destination], {
    env: { ...process.env, KEL_TASK_ROOT: storeRoot },
    encoding: 'utf8',
    timeout: 20000,
  });
  assert(result.status === 0, `torq-copy failed (${result.status}): ${result.stderr}`);
  const taskId = result.stdout.trim().split('\n')[0];
  assert(/^Brackenmoor_/.test(taskId), `torq-copy printed no task id: ${result.stdout}`);
  return taskId;
}

async function progressOf(item) {
  const value = await item.locator('[role=progressbar]').getAttribute('aria-valuenow', { timeout: 2000 })
    .catch(() => null);
  return value === null ? null : Number(value);
}

// The bar moves forward while the copy runs, and the task ends finished.
async function followTask(page, taskId) {
  const inPage = page.locator(`#current-tasks li[data-taskid="${taskId}"]`);
  await inPage.waitFor({ timeout: 15000 });
  const seen = [];
  let screenshotTaken = false;
  const deadline = Date.now() + 120000;
  while (Date.now() < deadline) {
    const state = await inPage.getAttribute('data-state', { timeout: 2000 }).catch(() => null);
    const value = await progressOf(inPage);
    if (value !== null && seen[seen.length - 1] !== value) seen.push(value);
    if (!screenshotTaken && value > 0 && value < 100) {
      await page.screenshot({ path: path.join(outDir(), 'panel.png'), fullPage: true });
      screenshotTaken = true;
    }
    if (state === 'finished' || state === 'failed' || state === null) {
      assert(state !== 'failed', 'the copy failed');
      break;
    }
    await new Promise((resolve) => setTimeout(resolve, 250));
  }
  log(`progress seen: ${seen.join(', ')}`);
  const between = seen.filter((v) => v > 0 && v < 100);
  assert(between.length >= 2, 'the bar never showed the copy between its start and its end');
  for (let i = 1; i < seen.length; i += 1) assert(seen[i] > seen[i - 1], `the bar went back: ${seen}`);
  assert(screenshotTaken, 'no screenshot of a running task');
}

function outDir() {
  return process.env.TORQ_BROWSER_OUT || process.cwd();
}

async function run(work) {
  const storeRoot = path.join(work, 'tasks');
  fs.mkdirSync(outDir(), { recursive: true });
  const { server, url } = await startServer(work, storeRoot, outDir());
  const executablePath = findChromium();
  let browser = null;
  let restarted = null;
  try {
    browser = await chromium.launch({
      executablePath,
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    const page = await browser.newPage({ viewport: { width: 1000, height: 800 } });
    await page.goto(url);
    assert(!page.url().includes('token'), `the address bar kept the token: ${page.url()}`);
    await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
    for (const label of ['Sort by', 'Order', 'API filter', 'Share-move tasks']) {
      assert(await page.getByLabel(label, { exact: true }).count() === 1, `no control labelled ${label}`);
    }

    const taskId = startCopy(makeSource(work), path.join(work, 'dest'), storeRoot);
    log(`copy task ${taskId}`);
    await followTask(page, taskId);

    // "list" reported the finished task once; the panel keeps it.
    const kept = page.locator(`#finished-tasks li[data-taskid="${taskId}"]`);
    await kept.waitFor({ timeout: 15000 });
    await page.reload();
    await kept.waitFor({ timeout: 10000 });
    assert(await kept.getAttribute('data-state') === 'finished', 'the kept task is not shown finished');
    assert(await progressOf(kept) === 100, 'the finished task does not show 100%');

    await page.setViewportSize({ width: 360, height: 800 });
    await page.screenshot({ path: path.join(outDir(), 'panel-narrow.png'), fullPage: true });

    // By keyboard, as anyone may use it.
    await page.getByRole('button', { name: 'Clear finished' }).focus();
    await page.keyboard.press('Enter');
    await page.locator(`li[data-taskid="${taskId}"]`).waitFor({ state: 'detached', timeout: 10000 });
    await within(10000, 'the status to tell', async () => /cleared/i.test(await page.locator('#status').innerText()));
    await page.reload();
    await page.getByText('No finished tasks kept.').waitFor({ timeout: 10000 });
    assert(await page.locator(`li[data-taskid="${taskId}"]`).count() === 0, 'the cleared task came back');
    await page.screenshot({ path: path.join(outDir(), 'panel-cleared.png'), fullPage: true });

    // A restart ends the sessions; the open panel says so, and the kept
    // token's address opens it again.
    await stopServer(server);
    restarted = await startServer(work, storeRoot, outDir(), `127.0.0.1:${new URL(url).port}`, 'serve-restarted.log');
    assert(restarted.url === url, `the restarted server has another address: ${restarted.url}`);
    await within(15000, 'the panel to tell that its session ended', async () =>
      /session has ended.*Open the address/is.test(await page.locator('#status').innerText()));
    await page.goto(restarted.url);
    await page.getByText('No tasks').first().waitFor({ timeout: 10000 });
  } finally {
    if (browser) await browser.close();
    await stopServer(server);
    if (restarted) await stopServer(restarted.server);
  }
}

async function main() {
  if (!findChromium()) {
    log('no chromium found; skipped');
    return SKIP;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), 'torq-panel-'));
  try {
    await run(work);
    log('1 passed, 0 failed');
    return 0;
  } catch (error) {
    log(`FAILED: ${error.stack || error}`);
    log('0 passed, 1 failed');
    return 1;
  } finally {
    fs.rmSync(work, { recursive: true, force: true });
  }
}

process.exitCode = await main();
