// First run → /setup → the Basic challenge → the status page, a screenshot of it, and a
// page of another loopback origin that posts to /update, which must be refused.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, readFileSync } from 'node:fs';
import http from 'node:http';
import https from 'node:https';
import path from 'node:path';
import { launchBrowser, shutDown, startSite } from './harness.mjs';

const PASSWORD = 'Kiosk:Passwort 1';
const shotDir = process.env.KV_SHOT_DIR;

let server;     // the site process
let port;       // its HTTPS port
let siteDir;    // its folder: config.json, cert.pem, systemctl.log
let attacker;   // plain HTTP server of another origin
let attackerPort;
let profile;    // fresh Chromium profile
let context;

// GET over TLS with the site's own certificate as the only trusted one.
function getJson(target) {
  return new Promise((resolve, reject) => {
    const req = https.get({
      host: '127.0.0.1', servername: 'localhost', port, path: target,
      ca: readFileSync(path.join(siteDir, 'cert.pem')),
      headers: { Authorization: 'Basic ' + Buffer.from('skript:' + PASSWORD).toString('base64') },
    }, (res) => {
      let body = '';
      res.on('data', (c) => { body += c; });
      res.on('end', () => resolve({ status: res.statusCode, body: JSON.parse(body) }));
    });
    req.on('error', reject);
    req.setTimeout(30000, () => req.destroy(new Error('timeout')));
  });
}

before(async () => {
  ({ server, port, siteDir } = await startSite());
  attacker = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
    res.end(`<!doctype html><html><body><p>Gewinnspiel</p>
      <form id="f" method="post" action="https://localhost:${port}/update">
      <input name="x" value="1"></form>
      <script>document.getElementById('f').submit();</script></body></html>`);
  });
  await new Promise((r) => attacker.listen(0, '127.0.0.1', r));
  attackerPort = attacker.address().port;

  ({ profile, context } = await launchBrowser(siteDir));
});

after(async () => {
  attacker?.close();
  await shutDown({ server, context, profile });
});

test('first run, Basic challenge, status page, refused cross-site post', async () => {
  let page = context.pages()[0] ?? await context.newPage();
  context.on('requestfailed', (r) => console.log('request failed:', r.url(), r.failure()?.errorText));
  const base = `https://localhost:${port}`;

  // First run: the form that asks for the web password.
  const first = await page.goto(`${base}/`);
  assert.equal(first.status(), 200);
  assert.equal(await page.title(), 'Korvendal – Einrichtung');
  assert.equal(await page.locator('h1').innerText(), 'Erster Aufruf – HTTPS-Passwort festlegen');

  // /setup answers 303 to "/", which now asks for Basic credentials.
  await page.fill('input[name="password"]', PASSWORD);
  const [challenge] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/` && r.request().method() === 'GET'),
    page.click('button[type="submit"]'),
  ]);
  const setup = challenge.request().redirectedFrom();
  assert.ok(setup, 'the form post was redirected');
  assert.equal(setup.method(), 'POST');
  assert.equal(setup.url(), `${base}/setup`);
  assert.equal((await setup.response()).status(), 303);
  assert.equal(challenge.status(), 401);
  assert.equal(challenge.headers()['www-authenticate'], 'Basic realm="Korvendal"');
  // (Chromium holds a challenge's body back for its login prompt; the bytes are checked
  // by the site tests.)

  // The browser answers the challenge with the credentials of the address (in a new tab:
  // the first one still holds the unanswered login prompt).
  await page.close();
  page = await context.newPage();
  const status = await page.goto(`https://admin:${encodeURIComponent(PASSWORD)}@localhost:${port}/`);
  assert.equal(status.status(), 200);
  assert.equal(await page.title(), 'Korvendal – Status');
  const text = await page.locator('body').innerText();
  assert.match(text, /Version 0\.0\.40/);
  assert.match(text, /Kein Kopiervorgang aktiv\./);
  assert.match(text, /\[WARN\] firewalld: <script>alert\(1\)<\/script>/);
  assert.equal(await page.locator('li script').count(), 0);
  await page.screenshot({ path: path.join(shotDir, 'site-status.png'), fullPage: true });

  // Another origin's page posts to /update with the browser's remembered credentials.
  const [attack] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/update`),
    page.goto(`http://127.0.0.1:${attackerPort}/`),
  ]);
  assert.equal(attack.status(), 403);
  assert.match(await attack.text(), /<h1>Nicht erlaubt<\/h1><p>Anfrage von fremder Seite abgelehnt\.<\/p>/);
  assert.ok(!existsSync(path.join(siteDir, 'systemctl.log')), 'systemctl must not have run');
  const json = await getJson('/status');
  assert.equal(json.status, 200);
  assert.ok(!json.body.logs.some((l) => l.message.includes('Aktualisierung')), 'no update logged');

  // The site's own button does start the update.
  await page.goto(`${base}/`);
  await Promise.all([
    page.waitForURL(`${base}/update`),
    page.click('text=Jetzt aktualisieren (lokaler Ordner)'),
  ]);
  assert.match(await page.locator('body').innerText(),
    /Aktualisierung gestartet\. Der Dienst startet ggf\. neu\./);
  assert.equal(readFileSync(path.join(siteDir, 'systemctl.log'), 'utf8'),
    'start --no-block korvendal-update.service\n');
  const after = await getJson('/status');
  assert.equal(after.body.logs[0].message, 'Aktualisierung über WebUI angefordert');
});
