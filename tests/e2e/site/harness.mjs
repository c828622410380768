// The site process and a Chromium that trusts exactly its certificate, shared by the
// browser scenarios.
import { spawn } from 'node:child_process';
import { createHash, X509Certificate } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Starts the site server from KV_SITE_SERVER; resolves to { server, port, siteDir } once it
// has printed its port and folder.
export function startSite(extraArgs = []) {
  const [cmd, ...args] = process.env.KV_SITE_SERVER.split('\n').filter(Boolean);
  return new Promise((resolve, reject) => {
    const server = spawn(cmd, [...args, ...extraArgs], { stdio: ['pipe', 'pipe', 'inherit'] });
    let out = '';
    const timer = setTimeout(() => reject(new Error('site did not start')), 60000);
    server.stdout.on('data', (chunk) => {
      out += chunk;
      const p = /PORT (\d+)/.exec(out);
      const d = /DIR (\S+)/.exec(out);
      if (p && d) {
        clearTimeout(timer);
        resolve({ server, port: Number(p[1]), siteDir: d[1] });
      }
    });
    server.on('exit', (code) => reject(new Error(`site ended with ${code}`)));
  });
}

// A fresh Chromium profile that trusts the site's certificate by its key's SPKI hash,
// nothing broader. Resolves to { profile, context }.
export async function launchBrowser(siteDir) {
  const cert = new X509Certificate(readFileSync(path.join(siteDir, 'cert.pem')));
  const spki = createHash('sha256')
    .update(cert.publicKey.export({ type: 'spki', format: 'der' })).digest('base64');
  const profile = mkdtempSync(path.join(tmpdir(), 'kv-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: '/usr/bin/chromium',
    headless: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking',
      '--disable-component-update', '--disable-sync', '--no-first-run',
      `--ignore-certificate-errors-spki-list=${spki}`],
    viewport: { width: 1100, height: 900 },
    timeout: 60000,
  });
  return { profile, context };
}

// Closes the browser, lets the site end (it stops when its stdin closes) and drops the profile.
export async function shutDown({ server, context, profile }) {
  await context?.close();
  if (server && server.exitCode === null) {
    server.stdin.end();
    await new Promise((r) => server.on('exit', r));
  }
  if (profile) rmSync(profile, { recursive: true, force: true });
}
