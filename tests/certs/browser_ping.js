// Serves a page on http://localhost:<httpPort> that opens
// wss://localhost:<wsPort> and exchanges a ping with the service, in headless
// Chromium (HOME decides which NSS database it trusts).
// With "--open <url>" it only opens that page: 0 when it loads, 1 when the
// browser refuses it (for example an untrusted certificate).
// Exit code: 0 the ping was answered, 1 it was not, 2 the test itself failed.
const http = require('http');
const { chromium } = require('playwright-core');

const [wsPort, httpPort] = process.argv.slice(2).map(Number);

function launch() {
  return chromium.launch({
    executablePath: '/usr/bin/chromium',
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync'],
    env: process.env,
  });
}

async function open(url) {
  const browser = await launch();
  try {
    const tab = await browser.newPage();
    await tab.goto(url);
    console.log('loaded ' + url);
    return 0;
  } catch (err) {
    console.log(err.message.split('\n')[0]);
    return 1;
  } finally {
    await browser.close();
  }
}

const page = `<!doctype html><script>
window.pingResult = new Promise((resolve) => {
  const ws = new WebSocket('wss://localhost:${wsPort}');
  setTimeout(() => resolve('timeout'), 15000);
  ws.onerror = () => resolve('websocket error');
  ws.onclose = (e) => resolve('closed ' + e.code);
  ws.onmessage = (e) => {
    const m = JSON.parse(e.data);
    if (m.connection === 'CONNECTED') {
      ws.send(JSON.stringify({ id: 'p1', type: 'ping', data: '{}' }));
    } else if (m.id === 'p1' && m.type === 'message' && m.data && 'pong' in m.data) {
      resolve('pong');
    }
  };
});
</script>`;

async function main() {
  const server = http.createServer((req, res) => {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end(page);
  });
  await new Promise((resolve) => server.listen(httpPort, '127.0.0.1', resolve));
  const browser = await launch();
  try {
    const tab = await browser.newPage();
    await tab.goto(`http://localhost:${httpPort}/`);
    const result = await tab.evaluate(() => window.pingResult);
    console.log('result: ' + result);
    return result === 'pong' ? 0 : 1;
  } finally {
    await browser.close();
    server.close();
  }
}

const run = process.argv[2] === '--open' ? () => open(process.argv[3]) : main;
run().then((code) => process.exit(code), (err) => {
  console.error(err);
  process.exit(2);
});
