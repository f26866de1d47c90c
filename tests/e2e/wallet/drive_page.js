// Opens one wallet page in headless Chromium (Debian's, found on PATH) with a fake wallet
// provider put into the page before its own scripts run, waits until the page has posted its
// answer and shown its last text, and prints one JSON line: the text, the provider calls, the
// posted bodies and the seconds from load to the post.
//   node drive_page.js <scenario> <url>
'use strict';
const fs = require('fs');
const os = require('os');
const path = require('path');
const { chromium } = require('playwright-core');

function onPath(name) {
  for (const dir of (process.env.PATH || '').split(':')) {
    const candidate = path.join(dir || '.', name);
    try {
      fs.accessSync(candidate, fs.constants.X_OK);
      return candidate;
    } catch (_) {}
  }
  throw new Error(name + ' is not on PATH');
}

const KEY = '7EcDhSYGxXyscszYEp35KHN8vvw3svAuLKTzXwCFLtV';
const OTHER_KEY = '9xQeWvG816bUx9EPjHmaT23yvVM2ZWbrrpZb9PusVFin';
// 100 bytes the fake wallet returns as the signed transaction.
const SIGNED = Array.from({ length: 100 }, (_, i) => (i * 7 + 3) & 0xff);

// Code run in the page before its scripts: window.__calls records what the page asked.
function providerScript(scenario) {
  const common = `
    window.__calls = [];
    function rec(x) { window.__calls.push(x); }
    function hex(bytes) { return Array.from(bytes, b => b.toString(16).padStart(2, '0')).join(''); }
    function key(k) { return { toString() { return k; } }; }
    function fail(message, code) { const e = new Error(message); if (code !== undefined) e.code = code; return e; }
  `;
  const bodies = {
    none: ``,
    connect_ok: `
      // The legacy global, appearing only after the page has started looking.
      setTimeout(() => {
        window.solana = { isPhantom: true, async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(KEY)}) }; } };
      }, 700);`,
    connect_reject: `
      window.phantom = { solana: { async connect() { rec('connect'); throw { code: 4001, message: 'User rejected the request.' }; } } };`,
    connect_error: `
      window.phantom = { solana: { async connect() { rec('connect'); throw fail('Wallet is locked'); } } };`,
    not_phantom: `
      window.solana = { isPhantom: false, async connect() { rec('connect'); return { publicKey: key('X') }; } };`,
    sign_other_wallet: `
      window.phantom = { solana: {
        async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(OTHER_KEY)}) }; },
        async signAndSendTransaction() { rec('signAndSendTransaction'); return { signature: 'never' }; } } };`,
    sign_and_send: `
      window.phantom = { solana: {
        async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(KEY)}) }; },
        async signAndSendTransaction(tx) {
          rec('signAndSendTransaction:' + tx.version + ':' + tx.signatures.length + ':' + hex(tx.serialize()));
          return { signature: '5VERYLONGSIGNATURE' };
        } } };`,
    sign_only: `
      window.phantom = { solana: {
        async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(KEY)}) }; },
        async signAndSendTransaction(tx) { rec('signAndSendTransaction:' + hex(tx.serialize())); throw fail('route one is down'); },
        async request(req) { rec('request:' + req.method + ':' + req.params.message); throw fail('route two is down'); },
        async signTransaction(tx) {
          rec('signTransaction:' + hex(tx.serialize()));
          return { serialize() { return new Uint8Array(${JSON.stringify(SIGNED)}); } };
        } } };`,
    sign_all_fail: `
      window.phantom = { solana: {
        async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(KEY)}) }; },
        async signAndSendTransaction() { rec('signAndSendTransaction'); throw fail('first failed'); },
        async request() { rec('request'); return {}; },
        async signTransaction() { rec('signTransaction'); throw 'third failed'; } } };`,
    sign_reject_second: `
      window.phantom = { solana: {
        async connect() { rec('connect'); return { publicKey: key(${JSON.stringify(KEY)}) }; },
        async signAndSendTransaction() { rec('signAndSendTransaction'); throw fail('no route'); },
        async request() { rec('request'); throw fail('User denied the transaction'); },
        async signTransaction() { rec('signTransaction'); return { serialize() { return new Uint8Array(70); } }; } } };`,
  };
  if (!(scenario in bodies)) throw new Error('unknown scenario ' + scenario);
  return common + bodies[scenario];
}

async function main() {
  const [scenario, url] = process.argv.slice(2);
  const userDataDir = fs.mkdtempSync(path.join(os.tmpdir(), 'zentu-wallet-chromium-'));
  let context;
  try {
    context = await chromium.launchPersistentContext(userDataDir, {
      executablePath: onPath('chromium'),
      headless: true,
      args: ['--headless', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
             '--disable-component-update', '--disable-sync'],
    });
    await context.addInitScript({ content: providerScript(scenario) });
    const page = context.pages()[0] || (await context.newPage());
    const posts = [];
    let loadedAt = 0;
    let postedAt = 0;
    const posted = new Promise((resolve) => {
      const seen = (request) => {
        if (request.method() === 'POST' && request.url().includes('/result/')) {
          postedAt = Date.now();
          posts.push(request.postData());
          resolve();
        }
      };
      page.on('requestfinished', seen);
      page.on('requestfailed', seen);
    });
    loadedAt = Date.now();
    await page.goto(url, { waitUntil: 'domcontentloaded' });
    const title = await page.title();
    let timer;
    const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error('no POST')), 60000); });
    await Promise.race([posted, late]);
    clearTimeout(timer);
    await page.waitForFunction(() => !document.getElementById('m').textContent.endsWith('\u2026'), null, { timeout: 60000 });
    const text = await page.textContent('#m');
    const calls = await page.evaluate(() => window.__calls || []);
    process.stdout.write(JSON.stringify({ title, text, calls, posts, seconds: (postedAt - loadedAt) / 1000 }) + '\n');
  } finally {
    if (context) await context.close();
    fs.rmSync(userDataDir, { recursive: true, force: true });
  }
}

main().catch((error) => {
  process.stderr.write(String(error && error.stack || error) + '\n');
  process.exit(1);
});
