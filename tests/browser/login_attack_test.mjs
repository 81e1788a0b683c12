// Logins that no other local user can take over, in headless Chromium,
// with the two users of login_fixture. A logs in to `serve --login` on
// loopback; her tabs share the session, and her logout ends it in all of
// them. She opens a page that B serves on another port of 127.0.0.1: the
// browser sends it her cookie, and B, holding it, can neither list, cancel
// nor log out anything of hers, nor make her panel show his account. Then
// the same panel over HTTPS, on a high port and on 443, with a certificate
// made here that Chromium is told to trust; and a session left idle, whose
// panel warns and then asks for a login, though it refreshes all along.
//
// Environment: as login_panel_test.mjs.
import { execFileSync, spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';

import {
  assert, launchChromium, outDir, readAddress, required, runBrowserTest, stopServer, within,
} from './harness.mjs';

function log(message) {
  console.log(`login_attack_test: ${message}`);
}

// A page whose session just ended goes to the login page by itself; a
// load of the address started meanwhile is cut short by it. The address is
// loaded again once the page's own navigation is over.
async function open(page, url) {
  for (let attempt = 0; ; ++attempt) {
    try {
      return await page.goto(url);
    } catch (error) {
      if (attempt >= 3 || !/interrupted by another navigation|ERR_ABORTED/.test(String(error))) throw error;
      await page.waitForLoadState('load');
    }
  }
}

async function startServer(name, more, expected) {
  const args = ['serve', '--login', '--pam-service', required('TORQ_TEST_PAM_SERVICE'),
                '--module-dir', required('TORQ_MODULE_DIR'), ...more];
  const server = spawn(required('TORQ_WEBAPI_BIN'), args, { stdio: ['ignore', 'pipe', 'pipe'] });
  const url = await readAddress(server, path.join(outDir(), `serve-${name}.log`), expected);
  return { server, url };
}

// A slow copy of A's own, started as A; its task id.
function startSlowCopy(work, uid, gid, name) {
  const source = path.join(work, `${name}-src`);
  fs.mkdirSync(source, { recursive: true });
  fs.writeFileSync(path.join(source, 'big.bin'), randomBytes(4 << 20));
  fs.chmodSync(work, 0o711);
  for (const entry of [source, path.join(source, 'big.bin')]) fs.chownSync(entry, uid, gid);
  const target = path.join(work, `${name}-target`);
  fs.mkdirSync(target, { recursive: true });
  fs.chownSync(target, uid, gid);
  const result = spawnSync(required('TORQ_COPY_BIN'), ['--bwlimit', '64K', source, path.join(target, 'copy')], {
    uid, gid, env: { PATH: '/usr/bin:/bin', KEL_TASK_ROOT: required('KEL_TASK_ROOT') }, encoding: 'utf8',
    timeout: 20000,
  });
  assert(result.status === 0, `torq-copy failed (${result.status}): ${result.stderr}`);
  return result.stdout.trim().split('\n')[0];
}

async function logIn(page, user, password) {
  await page.getByLabel('User name', { exact: true }).fill(user);
  await page.getByLabel('Password', { exact: true }).fill(password);
  await page.getByLabel('Password', { exact: true }).press('Enter');
  await page.getByText(`Logged in as ${user}`).waitFor({ timeout: 10000 });
}

function card(page, taskId) {
  return page.locator(`li[data-taskid="${taskId}"]`).first();
}

// B's own web server on another port of this host: it keeps what the
// browser sends it, and may plant a cookie of its choosing.
function startAttacker() {
  const seen = [];
  let planted = null;
  const server = http.createServer((request, response) => {
    seen.push(request.headers.cookie || '');
    const headers = { 'Content-Type': 'text/html' };
    if (planted) headers['Set-Cookie'] = `torq_session=${planted}; Path=/; SameSite=Lax`;
    response.writeHead(200, headers);
    response.end('<!doctype html><title>B</title><p>Nothing to see.</p>');
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve({
    server, url: `http://127.0.0.1:${server.address().port}/`, seen, plant: (cookie) => { planted = cookie; },
  })));
}

// What B's server can do with a cookie: its status for each request.
async function replayAs(base, cookie) {
  const form = (method) => new URLSearchParams({ api: 'TORQ.Brackenmoor.TaskControl', version: '1', method,
                                                 taskid: '[]' });
  const headers = { Cookie: cookie, 'Content-Type': 'application/x-www-form-urlencoded' };
  const session = await fetch(base + 'session', { headers: { Cookie: cookie } });
  const text = await session.text();
  assert(!/csrf/.test(text), `GET /session gave the cookie alone ${text}`);
  const answers = { session: session.status };
  for (const method of ['history', 'cancel']) {
    answers[method] = (await fetch(base + 'webapi', { method: 'POST', headers, body: form(method) })).status;
  }
  answers.list = (await fetch(base + 'webapi', {
    method: 'POST', headers, body: new URLSearchParams({ api: 'TORQ.Brackenmoor.BackgroundTask', version: '1',
                                                         method: 'list' }),
  })).status;
  answers.logout = (await fetch(base + 'logout', { method: 'POST', headers: { Cookie: cookie } })).status;
  return answers;
}

async function attack(browser, base, users, password, taskId) {
  const context = await browser.newContext();
  const panel = await context.newPage();
  await panel.goto(base);
  await logIn(panel, users.a, password);
  await card(panel, taskId).waitFor({ timeout: 15000 });

  // Another tab of hers shares the session, without a login.
  const second = await context.newPage();
  await second.goto(base);
  await second.getByText(`Logged in as ${users.a}`).waitFor({ timeout: 10000 });

  const attacker = await startAttacker();
  try {
    const lure = await context.newPage();
    await lure.goto(attacker.url);
    const cookie = attacker.seen.map((c) => c.match(/torq_session=[0-9a-f]+/)).find((m) => m);
    assert(cookie, `the browser sent B's page no session cookie: ${attacker.seen}`);
    const answers = await replayAs(base, cookie[0]);
    log(`B with A's cookie: ${JSON.stringify(answers)}`);
    for (const [what, status] of Object.entries(answers)) assert(status === 401, `B's ${what} got ${status}`);

    // B's page plants a session of B's own on this host.
    const login = await fetch(base + 'login', {
      method: 'POST', body: new URLSearchParams({ username: users.b, password }),
    });
    assert(login.status === 200, `B's login got ${login.status}`);
    attacker.plant(login.headers.get('set-cookie').match(/torq_session=([0-9a-f]+)/)[1]);
    await lure.goto(attacker.url);
    // The panel may be on its way to the login page by itself: a fresh load
    // of the address, not a reload of a page that may be gone.
    const listed = panel.waitForResponse((response) => response.url().endsWith('/webapi'), { timeout: 10000 })
      .catch(() => null);
    await open(panel, base);
    await within(10000, 'A\'s panel to settle', async () =>
      await panel.getByRole('heading', { name: 'Log in' }).isVisible() ||
      await panel.getByText(`Logged in as ${users.a}`).isVisible());
    // A panel that is A's has listed with the session it holds by now.
    if (!(await panel.getByRole('heading', { name: 'Log in' }).isVisible())) await listed;
    assert(!(await panel.getByText(`Logged in as ${users.b}`).isVisible()), 'A\'s panel shows B\'s account');
    await lure.close();
  } finally {
    attacker.server.close();
  }

  // Her copy runs on; her logout in one tab ends the session in the other.
  await open(panel, base);
  // The page shows either her tasks or, without a session, the login page;
  // which one is known only once one of them is there.
  const loginHeading = panel.getByRole('heading', { name: 'Log in' });
  await within(15000, 'A\'s tasks or the login page', async () =>
    await loginHeading.isVisible() || await card(panel, taskId).isVisible());
  if (await loginHeading.isVisible()) await logIn(panel, users.a, password);
  await card(panel, taskId).waitFor({ timeout: 15000 });
  const state = await card(panel, taskId).getAttribute('data-state');
  assert(state === 'running' || state === 'finished', `A's copy is ${state}`);
  await open(second, base);
  await second.getByText(`Logged in as ${users.a}`).waitFor({ timeout: 10000 });
  await panel.getByRole('button', { name: 'Log out' }).click();
  await second.getByRole('heading', { name: 'Log in' }).waitFor({ timeout: 10000 });
  await context.close();
}

// A certificate for 127.0.0.1, and the flag that makes Chromium trust it.
function makeCertificate(work) {
  const key = path.join(work, 'key.pem');
  const cert = path.join(work, 'cert.pem');
  execFileSync('/usr/bin/openssl', ['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1',
                                    '-nodes', '-days', '2', '-subj', '/CN=torq-browser-test', '-addext',
                                    'subjectAltName=IP:127.0.0.1', '-keyout', key, '-out', cert], { stdio: 'ignore' });
  fs.chmodSync(key, 0o600);
  const der = execFileSync('/usr/bin/openssl', ['x509', '-in', cert, '-pubkey', '-noout']);
  const spki = execFileSync('/usr/bin/openssl', ['pkey', '-pubin', '-outform', 'der'], { input: der });
  const hash = execFileSync('/usr/bin/openssl', ['dgst', '-sha256', '-binary'], { input: spki }).toString('base64');
  return { args: ['--tls-cert', cert, '--tls-key', key], trust: `--ignore-certificate-errors-spki-list=${hash}` };
}

// Log in, see her tasks, cancel one, log out: over HTTPS.
async function overHttps(browser, base, users, password, work, ids) {
  const page = await browser.newPage();
  await page.goto(base);
  assert(page.url().startsWith('https://'), `not over HTTPS: ${page.url()}`);
  await logIn(page, users.a, password);
  const taskId = startSlowCopy(work, ids.uid, ids.gid, `cancel-${Date.now()}`);
  await card(page, taskId).waitFor({ timeout: 15000 });
  await card(page, taskId).getByRole('button', { name: /^Cancel / }).click();
  await card(page, taskId).getByRole('button', { name: 'Yes, cancel it' }).click();
  await within(15000, 'the copy to be cancelled', async () =>
    (await card(page, taskId).getAttribute('data-state')) === 'cancelled');
  await page.getByRole('button', { name: 'Log out' }).click();
  await page.getByRole('heading', { name: 'Log in' }).waitFor({ timeout: 10000 });
  await page.close();
}

// The panel refreshes itself all along; the session ends all the same
// when she does nothing, after a warning.
async function idle(browser, base, users, password) {
  const page = await browser.newPage();
  await page.goto(base);
  await logIn(page, users.a, password);
  await page.locator('#idle-warning').waitFor({ state: 'visible', timeout: 10000 });
  await page.getByRole('heading', { name: 'Log in' }).waitFor({ timeout: 15000 });
  await page.close();
}

async function run(work) {
  const users = { a: required('TORQ_TEST_USER_A'), b: required('TORQ_TEST_USER_B') };
  const password = required('TORQ_TEST_PASSWORD');
  const ids = { uid: Number(required('TORQ_TEST_UID_A')), gid: Number(required('TORQ_TEST_GID_A')) };
  const taskId = startSlowCopy(work, ids.uid, ids.gid, 'watched');
  const certificate = makeCertificate(work);
  const servers = [];
  let browser = null;
  try {
    browser = await launchChromium([certificate.trust]);
    const plain = await startServer('attack', ['--listen', '127.0.0.1:0'], /^http:\/\/127\.0\.0\.1:\d+\/$/);
    servers.push(plain.server);
    await attack(browser, plain.url, users, password, taskId);
    log('the cookie alone bought B nothing');

    for (const port of ['0', '443']) {
      const expected = port === '443' ? /^https:\/\/127\.0\.0\.1\/$/ : /^https:\/\/127\.0\.0\.1:\d+\/$/;
      const tls = await startServer(`https-${port}`, ['--listen', `127.0.0.1:${port}`, ...certificate.args], expected);
      servers.push(tls.server);
      await overHttps(browser, tls.url, users, password, work, ids);
      log(`the panel works over HTTPS at ${tls.url}`);
    }

    const short = await startServer('idle', ['--listen', '127.0.0.1:0', '--session-idle', '6'],
                                    /^http:\/\/127\.0\.0\.1:\d+\/$/);
    servers.push(short.server);
    await idle(browser, short.url, users, password);
    log('an idle session warned, then ended');
  } finally {
    if (browser) await browser.close();
    for (const server of servers) await stopServer(server);
  }
}

process.exitCode = await runBrowserTest(log, 'torq-login-attack-', run);
