// What the browser tests share: their environment, finding Chromium, the
// server they start, waits on what a page shows, screenshots, and the run
// that reports one line per outcome.
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import { chromium } from 'playwright-core';

// CTest's SKIP_RETURN_CODE for a machine without Chromium.
export const SKIP = 77;

export function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set`);
  return value;
}

export function assert(condition, message) {
  if (!condition) throw new Error(message);
}

export function findChromium() {
  if (process.env.CHROMIUM) return process.env.CHROMIUM;
  for (const dir of (process.env.PATH || '').split(':')) {
    for (const name of ['chromium', 'chromium-browser']) {
      const candidate = path.join(dir, name);
      if (dir && fs.existsSync(candidate)) return candidate;
    }
  }
  return fs.existsSync('/usr/bin/chromium') ? '/usr/bin/chromium' : null;
}

// Headless Chromium without the background traffic that a closed network
// refuses; Playwright itself adds --no-sandbox.
export function launchChromium(moreArgs = []) {
  return chromium.launch({
    executablePath: findChromium(),
    headless: true,
    args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
           '--disable-component-update', '--disable-sync', ...moreArgs],
  });
}

export function outDir() {
  return process.env.TORQ_BROWSER_OUT || process.cwd();
}

// Checks `check` again and again until it gives a true value, which it
// returns; the limit only bounds a test that fails.
export async function within(ms, what, check) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 100));
  }
}

export function screenshotDir() {
  const dir = path.join(outDir(), 'screenshots');
  fs.mkdirSync(dir, { recursive: true });
  return dir;
}

export async function screenshot(page, name) {
  await page.screenshot({ path: path.join(screenshotDir(), `${name}.png`), fullPage: true });
}

// The first line a started `serve` prints: the address to open, which must
// match `expected`. Its standard error goes to `logPath`.
export async function readAddress(server, logPath, expected) {
  server.stderr.pipe(fs.createWriteStream(logPath));
  const lines = readline.createInterface({ input: server.stdout });
  const url = await new Promise((resolve, reject) => {
    const timer = setTimeout(() => reject(new Error('serve printed no address')), 20000);
    lines.once('line', (line) => { clearTimeout(timer); resolve(line.trim()); });
    server.once('exit', (code) => { clearTimeout(timer); reject(new Error(`serve exited with ${code}`)); });
  });
  assert(expected.test(url), `unexpected address ${url}`);
  return url;
}

export async function stopServer(server) {
  if (server.exitCode !== null) return;
  const exited = new Promise((resolve) => server.once('exit', resolve));
  server.kill('SIGTERM');
  await exited;
}

// Runs `run(work)` in a scratch folder removed afterwards; the exit code.
export async function runBrowserTest(log, scratchPrefix, run) {
  if (!findChromium()) {
    log('no chromium found; skipped');
    return SKIP;
  }
  const work = fs.mkdtempSync(path.join(os.tmpdir(), scratchPrefix));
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

// axe-core's findings on the page as it is now, ignoring none: a list of
// "rule: nodes" lines, empty when nothing is wrong. Evaluated through the
// browser's protocol, so the page's own policy still holds for the panel.
const axeSource = fs.readFileSync(path.join(path.dirname(new URL(import.meta.url).pathname),
                                            'node_modules/axe-core/axe.min.js'), 'utf8');

export async function accessibilityViolations(page) {
  const loaded = await page.evaluate(() => typeof window.axe !== 'undefined');
  if (!loaded) await page.evaluate(axeSource);
  const violations = await page.evaluate(async () => (await window.axe.run(document, { resultTypes: ['violations'] })).violations
    .map((v) => `${v.id}: ${v.nodes.map((n) => n.target.join(' ')).join(', ')}`));
  return violations;
}

export async function assertAccessible(page, what) {
  const violations = await accessibilityViolations(page);
  assert(violations.length === 0, `axe-core finds in ${what}: ${violations.join('; ')}`);
}
