// The settings site's pages in Chromium: a setting and an event type edited through the
// forms, the Nextcloud folder browser (rclone as Nextcloud) making a trigger file, and the
// file browser over a cache folder with a symbolic link pointing outside it. Screenshots
// of the settings page, the folder browser and the file browser go to KV_SHOT_DIR.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import https from 'node:https';
import { readFileSync, statSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { launchBrowser, shutDown, startSite } from './harness.mjs';

const PASSWORD = 'geheim';
const shotDir = process.env.KV_SHOT_DIR;

let server;
let port;
let siteDir;
let profile;
let context;
let page;
let base;

const storedConfig = () => JSON.parse(readFileSync(path.join(siteDir, 'config.json'), 'utf8'));

before(async () => {
  ({ server, port, siteDir } = await startSite(['--password', PASSWORD]));
  ({ profile, context } = await launchBrowser(siteDir));
  base = `https://localhost:${port}`;
  page = context.pages()[0] ?? await context.newPage();
  // The browser answers the Basic challenge with the credentials of the address and keeps
  // them for the site's later pages and forms.
  const first = await page.goto(`https://admin:${PASSWORD}@localhost:${port}/settings`);
  assert.equal(first.status(), 200);
});

after(() => shutDown({ server, context, profile }));

test('settings: a setting saved through the form', async () => {
  await page.goto(`${base}/settings`);
  assert.equal(await page.title(), 'Korvendal – Einstellungen');
  await page.screenshot({ path: path.join(shotDir, 'settings.png'), fullPage: true });

  await page.fill('input[name="concurrency"]', '7');
  await page.fill('input[name="cache_upper_gib"]', '1.5');
  await page.fill('input[name="cache_lower_gib"]', '1');
  await page.check('input[name="autoradio"]');
  await page.uncheck('input[name="auto_mount"]');
  await page.fill('input[name="ha_username"]', '  kiosk  ');
  await Promise.all([
    page.waitForURL(`${base}/settings`),
    page.click('form[action="/settings"] button[type="submit"]'),
  ]);
  assert.equal(await page.inputValue('input[name="concurrency"]'), '7');
  assert.equal(await page.inputValue('input[name="cache_upper_gib"]'), '1.5');
  assert.equal(await page.inputValue('input[name="ha_username"]'), 'kiosk');
  assert.equal(await page.isChecked('input[name="autoradio"]'), true);
  assert.equal(await page.isChecked('input[name="auto_mount"]'), false);
  const c = storedConfig();
  assert.equal(c.concurrency_limit, 7);
  assert.equal(c.cache.upper_limit_bytes, 1610612736);
  assert.equal(c.cache.lower_limit_bytes, 1073741824);
  assert.equal(c.autoradio_default, true);
  assert.equal(c.auto_mount, false);
  assert.equal(c.homeassistant.username, 'kiosk');
  assert.ok(c.passwords.https_hash.startsWith('$argon2id$'), 'the web password stays');
});

test('event types: added, edited and listed through the forms', async () => {
  await page.goto(`${base}/settings`);
  const add = page.locator('form[action="/et-add"]');
  await add.locator('input[name="name"]').fill('  Proben & Chor ');
  await add.locator('input[name="path"]').fill('/Proben');
  await add.locator('select[name="view_mode"]').selectOption('year');
  await Promise.all([page.waitForURL(`${base}/settings`), add.locator('button').click()]);
  assert.match(await page.locator('body').innerText(), /Proben & Chor → \/Proben – \(kein Filter\)/);

  await Promise.all([
    page.waitForURL(`${base}/et-edit?index=1`),
    page.locator('a[href="/et-edit?index=1"]').click(),
  ]);
  assert.equal(await page.title(), 'Korvendal – Veranstaltungstyp ändern');
  assert.equal(await page.inputValue('input[name="name"]'), 'Proben & Chor');
  assert.equal(await page.inputValue('select[name="view_mode"]'), 'year');
  await page.fill('input[name="name"]', 'Chorproben');
  await page.fill('input[name="folder_filter"]', '^\\d{4}');
  await page.selectOption('select[name="view_mode"]', 'all');
  await Promise.all([page.waitForURL(`${base}/settings`), page.click('button[type="submit"]')]);
  assert.match(await page.locator('body').innerText(), /Chorproben → \/Proben – Filter: \^\\d\{4\}/);
  assert.deepEqual(storedConfig().event_types, [
    { name: 'Gottesdienste', nextcloud_path: '/Gottesdienste', folder_filter: '', view_mode: 'month' },
    { name: 'Chorproben', nextcloud_path: '/Proben', folder_filter: '^\\d{4}', view_mode: 'all' },
  ]);
});

test('folder browser: browse Nextcloud and make a trigger file', async () => {
  await page.goto(`${base}/settings`);
  await Promise.all([
    page.waitForURL(`${base}/nc-browse?path=`),
    page.click('text=Ordner in Nextcloud durchsuchen'),
  ]);
  assert.equal(await page.title(), 'Korvendal – Nextcloud-Ordner');
  const folders = await page.locator('ul li').allInnerTexts();
  assert.deepEqual(folders, ['📁 Gottesdienste', '📁 Konzerte & Feste', '📁 Proben']);
  await Promise.all([
    page.waitForURL(`${base}/nc-browse?path=Gottesdienste`),
    page.click('a:has-text("Gottesdienste")'),
  ]);
  await page.screenshot({ path: path.join(shotDir, 'folder-browser.png'), fullPage: true });
  await Promise.all([
    page.waitForURL(/nc-browse\?path=Gottesdienste\/2024-01-07/),
    page.click('a:has-text("2024-01-07 So M Gottesdienst")'),
  ]);
  assert.match(await page.locator('body').innerText(), /Veranstaltung „Gottesdienst“/);
  await Promise.all([
    page.waitForURL(`${base}/nc-mktrigger`),
    page.click('button:has-text("JSON anlegen")'),
  ]);
  assert.match(await page.locator('body').innerText(),
    /Angelegt: Gottesdienst\.json in \/Gottesdienste\/2024-01-07 So M Gottesdienst\./);
  const trigger = path.join(siteDir, 'nextcloud', 'Gottesdienste', '2024-01-07 So M Gottesdienst',
    'Gottesdienst.json');
  assert.equal(readFileSync(trigger, 'utf8'), '{"title": "Gottesdienst"}\n');
  assert.equal(statSync(trigger).size, 26);
  // Back in the folder, the trigger is recognised.
  await page.click('text=Zurück zum Ordner');
  await page.waitForURL(/nc-browse\?path=Gottesdienste\/2024-01-07/);
  assert.match(await page.locator('body').innerText(), /enthält bereits eine JSON\/TXT-Datei/);
});

test('file browser: the cache with a link that is listed but never followed', async () => {
  await page.goto(`${base}/files?root=cache`);
  assert.equal(await page.title(), 'Korvendal – Dateibrowser');
  const items = await page.locator('ul li').allInnerTexts();
  assert.deepEqual(items.map((t) => t.replace(/\(\d+ B\)/, '(n B)')),
    ['📁 Gottesdienste/', '📄 index.json (n B)', '📄 raus (n B)']);
  assert.equal(await page.locator('a:has-text("raus")').count(), 0);
  await page.screenshot({ path: path.join(shotDir, 'file-browser.png'), fullPage: true });

  await page.click('a:has-text("Gottesdienste/")');
  await page.click('a:has-text("2024-01-07 Gottesdienst/")');
  assert.match(await page.locator('body').innerText(), /01 Eingang\.mp3 \(4096 B\)/);
  await page.click('text=⬆ Übergeordnet');
  assert.match(await page.locator('body').innerText(), /\/Gottesdienste\n/);

  const link = await page.goto(`${base}/files?root=cache&path=raus`);
  assert.equal(link.status(), 200);
  const text = await page.locator('body').innerText();
  assert.match(text, /Nicht lesbar: /);
  assert.doesNotMatch(text, /geheim/);
  const up = await page.goto(`${base}/files?root=cache&path=..`);
  assert.equal(up.status(), 400);
  assert.equal(await page.locator('h1').innerText(), 'Eingabe abgelehnt');
  assert.equal(await page.locator('p').first().innerText(), 'Ungültiger Pfad');
});

// The pages an administrator meets when something is refused or fails, at a desktop's and a
// phone's width: the site's frame, a German reason, a way back, nothing wider than the
// screen. Screenshots NAME-1280.png and NAME-390.png.
const sizes = [{ width: 1280, height: 800 }, { width: 390, height: 844 }];

async function fitsAndShoot(name, size) {
  const wide = await page.evaluate(() => document.documentElement.scrollWidth);
  assert.ok(wide <= size.width, `${name} is ${wide} px wide on a ${size.width} px screen`);
  await page.screenshot({ path: path.join(shotDir, `${name}-${size.width}.png`), fullPage: true });
}

// Submits the settings form after `change` ran in the page; resolves to the answer.
async function submitSettings(change, arg) {
  await page.goto(`${base}/settings`);
  await page.evaluate(change, arg);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}/settings` && r.request().method() === 'POST'),
    page.click('form[action="/settings"] button[type="submit"]'),
  ]);
  await page.waitForLoadState();
  return answer;
}

test('refused values: the frame, the field named in German, the way back', async () => {
  const stored = readFileSync(path.join(siteDir, 'config.json'), 'utf8');
  const cases = [
    {
      name: 'refused-number',
      // A client that ignores the field's limits.
      change: () => {
        const i = document.querySelector('input[name="https_port"]');
        i.type = 'text';
        i.value = '99999';
      },
      status: 422,
      reason: 'Ungültiger Wert für „HTTPS-Port“ (https_port): 99999 – erlaubt sind 1 bis 65535.',
    },
    {
      name: 'refused-stick-cache',
      change: () => {
        document.querySelector('input[name="cache_path"]').value =
          '/run/media/kiosk/EINSEHR-LANGER-STICKNAME-OHNE-LEERZEICHEN-0123456789/cache';
      },
      status: 422,
      reason: /^Ungültiger Wert für „Cache-Pfad“ \(cache\.path\): /,
    },
  ];
  for (const size of sizes) {
    await page.setViewportSize(size);
    for (const c of cases) {
      const answer = await submitSettings(c.change);
      assert.equal(answer.status(), c.status, c.name);
      assert.equal(answer.headers()['content-type'], 'text/html; charset=utf-8');
      assert.equal(answer.headers()['x-content-type-options'], 'nosniff');
      assert.equal(await page.title(), 'Korvendal – Eingabe abgelehnt');
      assert.equal(await page.locator('h1').innerText(), 'Eingabe abgelehnt');
      const reason = await page.locator('p').first().innerText();
      if (typeof c.reason === 'string') assert.equal(reason, c.reason);
      else assert.match(reason, c.reason);
      await fitsAndShoot(c.name, size);
      await Promise.all([page.waitForURL(`${base}/settings`), page.click('text=Zurück zum Formular')]);
      assert.equal(await page.title(), 'Korvendal – Einstellungen');
    }
  }
  assert.equal(readFileSync(path.join(siteDir, 'config.json'), 'utf8'), stored);
});

test('failures: long addresses wrap, German file errors, the dashboards lead back', async () => {
  // An address without a place to break, unreachable on loopback.
  const address = `https://127.0.0.1:1/${'verzeichnisohneleerzeichen'.repeat(6)}/nextcloud`;
  const before = storedConfig().nextcloud.server_url;
  await submitSettings((url) => {
    document.querySelector('input[name="nc_server_url"]').value = url;
  }, address);
  for (const size of sizes) {
    await page.setViewportSize(size);
    await page.goto(`${base}/nc-login`);
    assert.match(await page.locator('body').innerText(), /Login-Start fehlgeschlagen: /);
    await fitsAndShoot('nc-login-failed', size);

    await page.goto(`${base}/files?root=cache&path=index.json`);
    assert.match(await page.locator('body').innerText(), /Nicht lesbar: kein Ordner/);
    await fitsAndShoot('file-browser-error', size);

    const ha = await page.goto(`${base}/ha-dashboards`);
    assert.equal(ha.headers()['x-content-type-options'], 'nosniff');
    assert.equal(await page.locator('h1').innerText(), 'Home-Assistant-Dashboards');
    assert.match(await page.locator('body').innerText(), /Dashboards laden fehlgeschlagen: /);
    await fitsAndShoot('ha-dashboards-failed', size);
    await Promise.all([
      page.waitForURL(`${base}/settings`),
      page.click('text=Zurück zu den Einstellungen'),
    ]);
  }
  await submitSettings((url) => {
    document.querySelector('input[name="nc_server_url"]').value = url;
  }, before);
  assert.equal(storedConfig().nextcloud.server_url, before);
});

// A GET without credentials as the site answers it: { status, headers, body }.
function fetchAsSent(target) {
  const ca = readFileSync(path.join(siteDir, 'cert.pem'));
  return new Promise((resolve, reject) => {
    const req = https.get({ host: '127.0.0.1', port, path: target, servername: 'localhost', ca,
      headers: { host: `localhost:${port}` } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers,
        body: Buffer.concat(chunks) }));
    });
    req.on('error', reject);
  });
}

// Posts a form the page makes itself (same origin), sent as `enctype`; resolves to the answer.
async function postFromPage(action, enctype, fields) {
  await page.goto(`${base}/files?root=cache`);
  const [answer] = await Promise.all([
    page.waitForResponse((r) => r.url() === `${base}${action}` && r.request().method() === 'POST'),
    page.waitForURL(`${base}${action}`, { waitUntil: 'load' }),
    page.evaluate(({ action, enctype, fields }) => {
      const form = document.createElement('form');
      form.method = 'post';
      form.action = action;
      form.enctype = enctype;
      for (const [name, value] of Object.entries(fields)) {
        const input = document.createElement('input');
        input.name = name;
        input.value = value;
        form.appendChild(input);
      }
      document.body.appendChild(form);
      form.submit();
    }, { action, enctype, fields }),
  ]);
  return answer;
}

test('every refusal: the frame, German, a way back, on a desktop and a phone', async () => {
  const configFile = path.join(siteDir, 'config.json');
  const stored = readFileSync(configFile, 'utf8');
  const form = 'application/x-www-form-urlencoded';
  const cases = [
    {
      name: 'refusal-path', status: 400, heading: 'Eingabe abgelehnt',
      open: () => page.goto(`${base}/files?root=cache&path=..`),
      text: 'Ungültiger Pfad', back: ['Zurück zum Formular', '/files?root=cache'],
    },
    {
      name: 'refusal-index', status: 404, heading: 'Eingabe abgelehnt',
      open: () => page.goto(`${base}/et-edit?index=99`),
      text: 'Ungültiger Wert für „Veranstaltungstypen“ (event_types): 99 – erlaubt sind 0 bis 1.',
      back: ['Zurück zum Formular', '/settings'],
    },
    {
      name: 'refusal-unknown-address', status: 404, heading: 'Seite nicht gefunden',
      open: () => page.goto(`${base}/nirgends/${'unterordner'.repeat(8)}`),
      text: `Unter der Adresse „/nirgends/${'unterordner'.repeat(8)}“ gibt es keine Seite.`,
      back: ['Zurück zum Status', '/'],
    },
    {
      name: 'refusal-password-set', status: 403, heading: 'Nicht erlaubt',
      open: () => postFromPage('/setup', form, { password: 'anders' }),
      text: 'Passwort ist bereits gesetzt.', back: ['Zurück zum Status', '/'],
    },
    {
      name: 'refusal-not-a-form', status: 415, heading: 'Kein Formular',
      open: () => postFromPage('/settings', 'text/plain', { concurrency: '3' }),
      text: 'Formulare müssen als „application/x-www-form-urlencoded“ gesendet werden.',
      back: ['Zurück zum Status', '/'],
    },
    {
      // The locked site says what is wrong and how root repairs it.
      name: 'refusal-config-unreadable', status: 500, heading: 'Konfiguration nicht lesbar',
      open: () => {
        writeFileSync(configFile, '{ kaputt');
        return page.goto(`${base}/settings`);
      },
      text: `Die Datei ${configFile} kann nicht gelesen werden: Die Datei ist kein gültiges JSON ` +
        '(Zeile 1, Spalte 3).',
      back: ['Erneut versuchen', '/'],
    },
    {
      // Root replaced a config.json that could not be read, and its web password could not be
      // kept: a stranger gets the locked page, never the first run.
      name: 'refusal-locked-after-repair', status: 403, heading: 'Einstellungsseite gesperrt',
      stranger: true,
      open: () => {
        const repaired = JSON.parse(stored);
        repaired.passwords = {
          ...repaired.passwords,
          https_hash: '!gesperrt: root setzt das HTTPS-Passwort mit SetPassword',
        };
        writeFileSync(configFile, JSON.stringify(repaired));
        return page.goto(`${base}/`);
      },
      text: `Die Konfiguration ${configFile} war nicht lesbar und wurde von root ersetzt; ihr ` +
        'HTTPS-Passwort ließ sich daraus nicht übernehmen. Ein erstes Passwort wird hier ' +
        'deshalb nicht festgelegt.',
      back: ['Erneut versuchen', '/'],
    },
    {
      // A browser without credentials: headless Chromium cancels a Basic challenge instead of
      // showing its page, so the site's answer is fetched as sent and shown without the
      // challenge header (checked on the answer itself).
      name: 'refusal-login', status: 401, heading: 'Anmeldung erforderlich', stranger: true,
      open: async () => {
        const sent = await fetchAsSent('/settings');
        await page.route(`${base}/settings`, (route) => {
          const headers = { ...sent.headers };
          delete headers['www-authenticate'];
          return route.fulfill({ status: sent.status, headers, body: sent.body });
        });
        const shown = await page.goto(`${base}/settings`);
        await page.unroute(`${base}/settings`);
        return { status: () => shown.status(), headers: () => sent.headers };
      },
      text: 'Anmeldung erforderlich', back: ['Zurück zum Status', '/'],
    },
  ];
  const admin = page;
  const stranger = await launchBrowser(siteDir);
  after(() => shutDown(stranger));
  const strangerPage = stranger.context.pages()[0] ?? await stranger.context.newPage();
  for (const size of sizes) {
    await admin.setViewportSize(size);
    await strangerPage.setViewportSize(size);
    for (const c of cases) {
      page = c.stranger ? strangerPage : admin;
      const answer = await c.open();
      writeFileSync(configFile, stored);
      assert.equal(answer.status(), c.status, c.name);
      assert.equal(answer.headers()['content-type'], 'text/html; charset=utf-8', c.name);
      if (c.status === 401) {
        assert.equal(answer.headers()['www-authenticate'], 'Basic realm="Korvendal"');
      }
      assert.equal(await page.title(), `Korvendal – ${c.heading}`, c.name);
      assert.equal(await page.locator('h1').innerText(), c.heading, c.name);
      assert.equal(await page.locator('p').first().innerText(), c.text, c.name);
      const back = page.locator(`a:has-text("${c.back[0]}")`);
      assert.equal(await back.getAttribute('href'), c.back[1], c.name);
      await fitsAndShoot(c.name, size);
      page = admin;
    }
  }
  assert.equal(readFileSync(configFile, 'utf8'), stored);
});
