// The JavaScript client in headless Chromium against the real program.
//   node browser_client.js <scenario>
// Starts the program (ZELVIO_PROGRAM on ZELVIO_PORT, the environment of this
// process: HOME with the trusted certificate, the CUPS rig, SANE's test
// backend), serves clients/js on http://localhost:ZELVIO_HTTP_PORT (an
// allowed site) and runs one scenario in a page through the library.
// Exit code: 0 passed, 1 a check failed, 2 the test itself failed, 77 skipped
// (the reason printed).
const assert = require('assert/strict');
const fs = require('fs');
const http = require('http');
const net = require('net');
const os = require('os');
const path = require('path');
const { spawn, execFileSync } = require('child_process');
const { chromium } = require('playwright-core');

const env = process.env;
const wsPort = Number(env.ZELVIO_PORT);
const httpPort = Number(env.ZELVIO_HTTP_PORT);
const probePort = Number(env.ZELVIO_PROBE_PORT);
const clientDir = path.resolve(__dirname, '../../clients/js');

// --- The program ---------------------------------------------------------------

let service = null;
let serviceLog = '';

function portOpen(port) {
  return new Promise((resolve) => {
    const s = net.connect(port, '127.0.0.1');
    s.once('connect', () => { s.destroy(); resolve(true); });
    s.once('error', () => resolve(false));
  });
}

async function startService() {
  service = spawn(env.ZELVIO_PROGRAM, [], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  service.stdout.on('data', (d) => { serviceLog += d; });
  service.stderr.on('data', (d) => { serviceLog += d; });
  const deadline = Date.now() + 30000;
  while (Date.now() < deadline) {
    if (service.exitCode !== null) throw new Error('the program ended: ' + serviceLog);
    if (await portOpen(wsPort)) return;
    await new Promise((r) => setTimeout(r, 50));
  }
  throw new Error('the program did not listen: ' + serviceLog);
}

async function stopService() {
  if (!service || service.exitCode !== null) return;
  const ended = new Promise((r) => service.once('exit', r));
  service.kill('SIGTERM');
  const timer = setTimeout(() => service.kill('SIGKILL'), 10000);
  await ended;
  clearTimeout(timer);
}

function lpadmin(...args) {
  execFileSync('lpadmin', args, { env, stdio: 'pipe' });
}

// --- The site ---------------------------------------------------------------------

const TYPES = { '.js': 'text/javascript', '.html': 'text/html', '.pdf': 'application/pdf' };

function serve(req, res) {
  const url = new URL(req.url, 'http://localhost');
  let file;
  if (url.pathname === '/blank.html') {
    res.writeHead(200, { 'Content-Type': 'text/html' });
    res.end('<!doctype html><title>blank</title>');
    return;
  }
  if (url.pathname.startsWith('/js/')) file = path.join(clientDir, url.pathname.slice(4));
  if (!file || !file.startsWith(clientDir) || !fs.existsSync(file) || fs.statSync(file).isDirectory()) {
    res.writeHead(404);
    res.end();
    return;
  }
  res.writeHead(200, { 'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream' });
  fs.createReadStream(file).pipe(res);
}

// A page of the allowed site (localhost) or of another one (127.0.0.1).
async function openPage(browser, host = 'localhost', pathName = '/blank.html') {
  const page = await browser.newPage();
  page.on('console', (m) => console.log('page: ' + m.text()));
  page.on('pageerror', (e) => console.log('page error: ' + e.message));
  await page.goto(`http://${host}:${httpPort}${pathName}`);
  return page;
}

// Runs fn(Z, args) in the page, Z being the library module.
function inPage(page, fn, args = {}) {
  return page.evaluate(async ({ source, args, port }) => {
    const Z = await import('/js/zelvio.js');
    window.Z = Z;
    // eslint-disable-next-line no-new-func
    const f = new Function('return ' + source)();
    return f(Z, { ...args, port });
  }, { source: fn.toString(), args, port: wsPort });
}

function filesIn(dir) {
  return fs.existsSync(dir) ? fs.readdirSync(dir).sort() : [];
}

async function waitFor(what, check, timeout = 20000) {
  const deadline = Date.now() + timeout;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error('timed out waiting for ' + what);
    await new Promise((r) => setTimeout(r, 100));
  }
}

// --- Scenarios ---------------------------------------------------------------------

const scenarios = {
  // Printer lists, a raw job with copies, a ZIP job of a picture, a text file,
  // a PDF with options and a laid-out text, a group: statuses to the end, spooled documents.
  async printing(browser) {
    const page = await openPage(browser);
    const rawBefore = filesIn(env.ZELVIO_RIG_RAW_OUT).length;
    const r = await inPage(page, async (Z, a) => {
      const zelvio = await Z.Zelvio.connect({ port: a.port });
      const names = await zelvio.printers();
      const details = await zelvio.printerDetails();
      const complete = await zelvio.printerDetails({ detailLevel: 1 });

      const raw = zelvio.print({ printer: Z.printers.installed(a.raw), raw: 'raw line\n', copies: 2 });
      const rawStatuses = [];
      for await (const s of raw) rawStatuses.push(s);
      await raw.done;

      const canvas = document.createElement('canvas');
      canvas.width = 120;
      canvas.height = 60;
      canvas.getContext('2d').fillRect(10, 10, 100, 40);
      const png = await new Promise((res) => canvas.toBlob(res, 'image/png'));
      const pdf = await (await fetch('/js/demo/sample.pdf')).blob();
      const zip = zelvio.print({
        printer: Z.printers.installed(a.office, { paper: 'A4' }),
        files: [
          Z.files.picture('box.png', png, { width: 2, height: 1, x: 0.5, y: 0.5 }),
          Z.files.file('notes.txt', 'Printed by the JavaScript client.\n', { position: 9 }),
          Z.files.pdf('sample.pdf', pdf, { range: '1', sizing: 'fit' }),
          Z.files.text('note', 'Laid out by the service.', { align: 'center', bold: true, position: 10 }),
        ],
      });
      const zipStatuses = [];
      zip.on('status', (s) => zipStatuses.push(s));
      await zip.started;
      await zip.done;

      const group = zelvio.printGroup([
        { printer: Z.printers.installed(a.raw), raw: 'group job 0\n' },
        { printer: Z.printers.installed(a.raw), raw: 'group job 1\n' },
      ]);
      await group.done;
      zelvio.close();
      return {
        version: zelvio.version, names, details, completeNames: complete.map((p) => p.name),
        rawStatuses, zipStatuses, zipUnwatched: zip.unwatched,
        groupIndexes: [...new Set(group.statusList.map((s) => s.client_job_index))].sort(),
        groupErrors: group.errors.length,
      };
    }, { raw: env.ZELVIO_RIG_RAW, office: env.ZELVIO_RIG_OFFICE });

    assert.match(r.version, /^\d+\.\d+\.\d+\.\d+$/);
    assert.ok(r.names.includes(env.ZELVIO_RIG_OFFICE) && r.names.includes(env.ZELVIO_RIG_RAW), String(r.names));
    const office = r.details.find((p) => p.name === env.ZELVIO_RIG_OFFICE);
    assert.ok(office && office.papers.length > 0 && typeof office.duplex === 'boolean', JSON.stringify(office));
    assert.ok(r.completeNames.includes(env.ZELVIO_RIG_OFFICE));
    // The raw job: statuses of one spooler job up to its end, and two copies
    // on the wire (one spooler job with its copy count) without the copies
    // prefix.
    assert.ok(r.rawStatuses.length > 0);
    assert.ok(r.rawStatuses.some((s) => s['date-completed'] !== null), JSON.stringify(r.rawStatuses));
    await waitFor('two raw copies', () => filesIn(env.ZELVIO_RIG_RAW_OUT).length >= rawBefore + 1 + 2);
    const rawFiles = filesIn(env.ZELVIO_RIG_RAW_OUT).slice(rawBefore);
    const contents = rawFiles.map((f) => fs.readFileSync(path.join(env.ZELVIO_RIG_RAW_OUT, f), 'utf8'));
    assert.equal(contents.filter((c) => c === 'raw line\nraw line\n').length, 1, JSON.stringify(contents));
    // The group's two jobs, each tagged with its index.
    assert.deepEqual(r.groupIndexes, [0, 1]);
    assert.equal(r.groupErrors, 0);
    assert.ok(contents.includes('group job 0\n') && contents.includes('group job 1\n'), JSON.stringify(contents));
    // The ZIP job: four spooler jobs in position order, each kept by the printer.
    assert.deepEqual(r.zipUnwatched, []);
    const order = [];
    for (const s of r.zipStatuses) if (s.name && !order.includes(s.name)) order.push(s.name);
    assert.equal(order.length, 4, JSON.stringify(order));
    // Spooler jobs carry the file's plain name: no prefixes, no placement markers.
    assert.equal(order[0], 'box.png');
    assert.match(order[1], /sample\.wpdf/);
    assert.match(order[2], /notes\.txt/);
    assert.match(order[3], /note\.wtxt/);
    // The printer keeps each document as "<its job id>-<job name>.pdf", the
    // name in lower case with "_" for everything but letters and digits.
    for (const name of order) {
      const kept = name.toLowerCase().replace(/[^a-z0-9]/g, '_') + '.pdf';
      await waitFor(`the document of ${name}`, () => filesIn(env.ZELVIO_RIG_OFFICE_SPOOL)
        .some((f) => f.slice(f.indexOf('-') + 1) === kept));
    }
  },

  // Error replies become the library's error with the service's text.
  async errors(browser) {
    const page = await openPage(browser);
    const r = await inPage(page, async (Z, a) => {
      const zelvio = await Z.Zelvio.connect({ port: a.port });
      const out = {};
      try {
        await zelvio.scan({ scanner: 'no such scanner', resolution: 75 });
      } catch (e) {
        out.scan = { name: e.name, isZelvio: e instanceof Z.ZelvioError, message: e.message };
      }
      const job = zelvio.print({ printer: Z.printers.installed('No_Such_Queue'), raw: 'x' });
      try {
        await job.done;
      } catch (e) {
        out.print = { isZelvio: e instanceof Z.ZelvioError, message: e.message, id: e.requestId === job.id };
      }
      const group = zelvio.printGroup([
        { printer: Z.printers.installed('No_Such_Queue'), raw: 'x' },
        { printer: Z.printers.installed(a.raw), raw: 'after a failed job\n' },
      ]);
      await group.done;
      out.group = group.errors.map((e) => [e.jobIndex, e.message]);
      // Still usable afterwards.
      await zelvio.ping();
      zelvio.close();
      return out;
    }, { raw: env.ZELVIO_RIG_RAW });
    assert.deepEqual(r.scan, { name: 'ZelvioError', isZelvio: true, message: "Cannot find device 'no such scanner'" });
    assert.equal(r.print.isZelvio, true);
    assert.equal(r.print.id, true);
    assert.match(r.print.message, /^Job cancelled: .*No_Such_Queue/);
    assert.equal(r.group.length, 1);
    assert.equal(r.group[0][0], 0);
    assert.match(r.group[0][1], /^Job 0 cancelled: /);
  },

  // A printer added with lpadmin reaches a creation subscription; closing it
  // ends it.
  async subscription(browser) {
    const page = await openPage(browser);
    const queue = 'Zelvio_Js_' + process.pid;
    await inPage(page, async (Z, a) => {
      const zelvio = await Z.Zelvio.connect({ port: a.port });
      const sub = zelvio.onPrinterCreation();
      await sub.ready;
      window.created = (async () => {
        for await (const e of sub) if (e.update.name === a.queue) return e;
        return null;
      })();
      window.sub = sub;
    }, { queue });
    try {
      lpadmin('-p', queue, '-E', '-v', 'file:/dev/null', '-m', 'raw');
      const r = await page.evaluate(async () => {
        const e = await Promise.race([window.created, new Promise((res) => setTimeout(() => res('timeout'), 20000))]);
        await window.sub.close();
        return e;
      });
      assert.notEqual(r, 'timeout');
      assert.ok(r.event & 1, JSON.stringify(r));
    } finally {
      try { lpadmin('-x', queue); } catch { /* already gone */ }
    }
  },

  // A serial round trip through a pseudo-terminal that echoes.
  async serial(browser) {
    const page = await openPage(browser);
    const r = await inPage(page, async (Z, a) => {
      const zelvio = await Z.Zelvio.connect({ port: a.port });
      const ports = await zelvio.serialPorts();
      const session = await zelvio.openSerial({ port: a.pty, baudRate: 9600 });
      const got = new Promise((res) => session.on('data', (d) => res({ text: d.text, bytes: [...d.bytes] })));
      session.write('héllo\r\n');
      const data = await got;
      // Bytes that are not UTF-8 go out unchanged.
      const binary = new Promise((res) => session.once('data', (d) => res({ text: d.text, bytes: [...d.bytes] })));
      session.write(new Uint8Array([0x00, 0xff, 0x80, 0xc3, 0x0d, 0x0a]));
      const bin = await binary;
      const buffer = new Promise((res) => session.once('data', (d) => res([...d.bytes])));
      session.write(new Uint8Array([0xfe, 0x0d, 0x0a]).buffer);
      const buf = await buffer;
      const cts = await session.cts();
      // A port that is not there: openSerial gives up at once on abort.
      const ctrl = new AbortController();
      const began = Date.now();
      const pending = zelvio.openSerial({ port: 'ttyUSB97', baudRate: 9600, signal: ctrl.signal });
      setTimeout(() => ctrl.abort(), 300);
      const aborted = await pending.then(() => 'opened', (e) => ({ name: e.name, ms: Date.now() - began }));
      let refused = null;
      try {
        await zelvio.openSerial({ port: a.pty, baudRate: 0 });
      } catch (e) {
        refused = e instanceof TypeError;
      }
      await session.close();
      const open = session.isOpen;
      await zelvio.ping();
      zelvio.close();
      return { ports, data, bin, buf, cts, refused, open, aborted };
    }, { pty: env.ZELVIO_PTY });
    assert.deepEqual(r.bin, { text: null, bytes: [0x00, 0xff, 0x80, 0xc3, 0x0d, 0x0a] });
    assert.deepEqual(r.buf, [0xfe, 0x0d, 0x0a]);
    assert.equal(r.aborted.name, 'AbortError', JSON.stringify(r.aborted));
    assert.ok(r.aborted.ms < 10000, JSON.stringify(r.aborted));
    assert.ok(Array.isArray(r.ports));
    assert.equal(r.data.text, 'héllo\r\n');
    assert.deepEqual(r.data.bytes, [...Buffer.from('héllo\r\n')]);
    assert.equal(typeof r.cts, 'boolean');
    assert.equal(r.refused, true);
    assert.equal(r.open, false);
  },

  // A scan from SANE's test scanner, decoded by the browser.
  async scan(browser) {
    const page = await openPage(browser);
    const r = await inPage(page, async (Z, a) => {
      const zelvio = await Z.Zelvio.connect({ port: a.port });
      const scanners = await zelvio.scanners();
      const out = { scanners };
      for (const format of ['png', 'jpeg']) {
        const blob = await zelvio.scan({ scanner: scanners[0], resolution: 50, format, pixelMode: 'gray' });
        const bitmap = await createImageBitmap(blob);
        out[format] = { type: blob.type, width: bitmap.width, height: bitmap.height };
      }
      zelvio.close();
      return out;
    });
    assert.ok(r.scanners.length > 0, JSON.stringify(r.scanners));
    assert.equal(r.png.type, 'image/png');
    assert.equal(r.jpeg.type, 'image/jpeg');
    for (const f of [r.png, r.jpeg]) assert.ok(f.width > 0 && f.height > 0, JSON.stringify(f));
  },

  // The program restarts under an open page: what was in flight fails with
  // the connection error, the library reconnects, requests work again and
  // the subscription is made again by itself.
  async restart(browser) {
    // A network printer that takes no bytes: its job, more than the
    // connection's buffers hold, is still being written when the program goes.
    const sink = net.createServer((c) => c.pause());
    await new Promise((r) => sink.listen(0, '127.0.0.1', r));
    const page = await openPage(browser);
    const queue = 'Zelvio_Back_' + process.pid;
    try {
      await inPage(page, async (Z, a) => {
        const zelvio = await Z.Zelvio.connect({ port: a.port, minDelay: 100, maxDelay: 500 });
        window.zelvio = zelvio;
        window.events = [];
        zelvio.on('close', (e) => window.events.push('close ' + e.name));
        zelvio.on('open', () => window.events.push('open'));
        const sub = zelvio.onPrinterCreation();
        await sub.ready;
        window.sub = sub;
        window.resumed = new Promise((res) => sub.once('resumed', res));
        window.created = (async () => {
          for await (const e of sub) if (e.update.name === a.queue) return e;
          return null;
        })();
        window.subEnded = sub.closed.then(() => 'ended', (e) => e.name);
        const job = zelvio.print({ printer: Z.printers.network({ ip: '127.0.0.1', port: a.sink }), raw: 'x'.repeat(32 << 20) });
        await new Promise((res) => setTimeout(res, 1500));
        window.inFlight = job.done.then(() => 'ended', (e) => e.name + ': ' + e.message);
      }, { sink: sink.address().port, queue });
      await stopService();
    } finally {
      sink.close();
    }
    const lost = await page.evaluate(async () => ({ inFlight: await window.inFlight, state: window.zelvio.state }));
    // The job ends with the connection, or with the service's own error
    // when the stop cancels its writing first.
    assert.match(lost.inFlight, /^(ZelvioConnectionError: The connection to Zelvio was lost|ZelvioError: Job cancelled: )/);
    assert.equal(lost.state, 'reconnecting');
    const whileDown = await page.evaluate(() => window.zelvio.ping().then(() => 'ok', (e) => e.name + ' ' + e.code));
    assert.equal(whileDown, 'ZelvioConnectionError not_connected');
    await startService();
    const back = await page.evaluate(async () => {
      const deadline = Date.now() + 20000;
      while (window.zelvio.state !== 'open' && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      await window.zelvio.ping();
      await window.resumed;
      await window.sub.ready;
      return { state: window.zelvio.state, events: window.events };
    });
    assert.equal(back.state, 'open');
    assert.deepEqual(back.events, ['close ZelvioConnectionError', 'open']);
    // The subscription works again: a printer added now reaches it.
    try {
      // The new subscription is made on the service once it has answered.
      lpadmin('-p', queue, '-E', '-v', 'file:/dev/null', '-m', 'raw');
      const r = await page.evaluate(async () => {
        const e = await Promise.race([window.created, new Promise((res) => setTimeout(() => res('timeout'), 20000))]);
        await window.sub.close();
        return { e, ended: await window.subEnded };
      });
      assert.notEqual(r.e, 'timeout');
      assert.ok(r.e.event & 1, JSON.stringify(r));
      assert.equal(r.ended, 'ended');
    } finally {
      try { lpadmin('-x', queue); } catch { /* already gone */ }
    }
  },

  // A site the service refuses gets the refusal error, told apart from a
  // service that does not run.
  async refused(browser) {
    const page = await openPage(browser, '127.0.0.1');
    const r = await inPage(page, async (Z, a) => {
      const out = {};
      try {
        await Z.Zelvio.connect({ port: a.port });
      } catch (e) {
        out.refused = { name: e.name, code: e.code, closeCode: e.closeCode, reason: e.reason, isConn: e instanceof Z.ZelvioConnectionError };
      }
      try {
        await Z.Zelvio.connect({ port: a.closedPort, probePort: a.closedPort + 1 });
      } catch (e) {
        out.absent = { name: e.name, code: e.code };
      }
      out.probe = await Z.probe({ port: a.port });
      return out;
    }, { closedPort: httpPort + 1 });
    assert.deepEqual(r.refused, { name: 'ZelvioRefusedError', code: 'refused', closeCode: 4403, reason: 'Forbidden', isConn: true });
    assert.deepEqual(r.absent, { name: 'ZelvioNotRunningError', code: 'not_running' });
    assert.equal(r.probe.name, 'Zelvio');

    // A page of another machine's address, not served over HTTPS: the browser
    // keeps it from the local machine, and the library says so.
    const address = Object.values(os.networkInterfaces()).flat()
      .find((i) => i.family === 'IPv4' && !i.internal)?.address;
    if (!address) return console.log('no address besides loopback: the local network access check is left out');
    const outside = http.createServer(serve);
    await new Promise((res) => outside.listen(httpPort, address, res));
    try {
      const page2 = await openPage(browser, address);
      const denied = await inPage(page2, async (Z, a) => {
        try {
          await Z.Zelvio.connect({ port: a.port });
          return 'connected';
        } catch (e) {
          return { name: e.name, permission: e.permission };
        }
      });
      assert.deepEqual(denied, { name: 'ZelvioPermissionError', permission: 'insecure' });
    } finally {
      outside.close();
    }
  },

  // How jobs end: printed, cancelled in the queue (by CUPS), and written to a
  // network printer; the result and done tell them apart.
  async outcomes(browser) {
    const queue = 'Zelvio_Hold_' + process.pid;
    lpadmin('-p', queue, '-E', '-v', 'file:/dev/null', '-m', 'raw');
    execFileSync('cupsdisable', [queue], { env, stdio: 'pipe' });
    const sink = net.createServer((c) => c.resume());
    await new Promise((r) => sink.listen(0, '127.0.0.1', r));
    const page = await openPage(browser);
    try {
      await inPage(page, async (Z, a) => {
        const zelvio = await Z.Zelvio.connect({ port: a.port });
        window.zelvio = zelvio;
        const fate = (job) => job.done.then((r) => ({ resolved: r }), (e) => ({ rejected: { name: e.name, code: e.code, result: e.result } }));
        const printed = zelvio.print({ printer: Z.printers.installed(a.raw), raw: 'outcome line\n' });
        window.printed = fate(printed);
        const network = zelvio.print({ printer: Z.printers.network({ ip: '127.0.0.1', port: a.sink }), raw: 'to the network\n' });
        window.network = fate(network);
        const held = zelvio.print({ printer: Z.printers.installed(a.queue), raw: 'held\n' });
        window.held = held;
        window.heldFate = fate(held);
        // The held job's first status gives its spooler id.
        await new Promise((res) => held.once('status', res));
      }, { raw: env.ZELVIO_RIG_RAW, queue, sink: sink.address().port });
      const id = await page.evaluate(() => window.held.statusList[0].id);
      execFileSync('cancel', [`${queue}-${id}`], { env, stdio: 'pipe' });
      const r = await page.evaluate(async () => ({
        printed: await window.printed, network: await window.network, held: await window.heldFate,
        heldStates: window.held.statusList.map((s) => [s.state, s.states, s.final]),
      }));
      // Printed: done resolves with the completed result.
      assert.equal(r.printed.resolved.outcome, 'completed', JSON.stringify(r.printed));
      assert.equal(r.printed.resolved.last['state-description'], 'Job completed.');
      assert.deepEqual(r.printed.resolved.last.states, []);
      assert.equal(r.printed.resolved.last.final, true);
      // Written to a network printer: done resolves, nothing to follow.
      assert.equal(r.network.resolved.outcome, 'completed', JSON.stringify(r.network));
      assert.deepEqual(r.network.resolved.statuses, []);
      // Cancelled in the queue: done rejects with the job error and its result.
      assert.equal(r.held.rejected.name, 'ZelvioJobError', JSON.stringify(r.held));
      assert.equal(r.held.rejected.code, 'cancelled');
      assert.equal(r.held.rejected.result.outcome, 'cancelled');
      assert.equal(r.held.rejected.result.last['state-description'], 'Job canceled.');
      assert.deepEqual(r.held.rejected.result.last.states, ['PENDING_DELETION']);
      // The numbers stay: names and words agree.
      for (const [word, names] of r.heldStates) {
        const Z = await import(path.join(clientDir, 'zelvio.js'));
        assert.deepEqual(Z.jobStateNames(word), names);
      }
    } finally {
      sink.close();
      try { lpadmin('-x', queue); } catch { /* gone */ }
    }
  },

  // The page cancels its own job while it waits in the queue.
  async cancel(browser) {
    const queue = 'Zelvio_Cancel_' + process.pid;
    lpadmin('-p', queue, '-E', '-v', 'file:/dev/null', '-m', 'raw');
    execFileSync('cupsdisable', [queue], { env, stdio: 'pipe' });
    const page = await openPage(browser);
    try {
      const r = await inPage(page, async (Z, a) => {
        const zelvio = await Z.Zelvio.connect({ port: a.port });
        const job = zelvio.print({ printer: Z.printers.installed(a.queue), raw: 'to be cancelled\n' });
        await new Promise((res) => job.once('status', res));
        let cancel;
        try {
          await job.cancel();
          cancel = 'ok';
        } catch (e) {
          cancel = { code: e.code, message: e.message };
        }
        if (cancel !== 'ok') return { cancel };
        const result = await job.result;
        const done = await job.done.then(() => 'resolved', (e) => e.code);
        let again;
        try { await job.cancel(); } catch (e) { again = e.code; }
        zelvio.close();
        return { cancel, outcome: result.outcome, last: result.last && result.last['state-description'], error: result.error?.message, done, again };
      }, { queue });
      if (r.cancel !== 'ok' && r.cancel.code === 'unsupported') {
        console.log('skipped: this service answers "print_job_cancel" as unsupported: ' + r.cancel.message);
        return 77;
      }
      assert.equal(r.cancel, 'ok', JSON.stringify(r));
      assert.equal(r.outcome, 'cancelled');
      assert.equal(r.error, 'Job cancelled: The print request was cancelled by its page.');
      assert.equal(r.last, 'Job canceled.');
      assert.equal(r.done, 'cancelled');
      assert.equal(r.again, 'not_in_progress');
    } finally {
      try { lpadmin('-x', queue); } catch { /* gone */ }
    }
    return 0;
  },

  // The page opens before the service runs: the first connection is tried
  // again until the service starts.
  async firstconnect(browser) {
    await stopService();
    const page = await openPage(browser);
    const first = await inPage(page, async (Z, a) => {
      const zelvio = new Z.Zelvio({ port: a.port, minDelay: 100, maxDelay: 400 });
      window.zelvio = zelvio;
      window.opened = new Promise((res) => zelvio.once('open', res));
      const error = await zelvio.open().then(() => null, (e) => ({ name: e.name, code: e.code }));
      return { error, state: zelvio.state };
    });
    assert.deepEqual(first.error, { name: 'ZelvioNotRunningError', code: 'not_running' });
    assert.equal(first.state, 'reconnecting');
    await startService();
    const back = await page.evaluate(async () => {
      const version = await Promise.race([window.opened, new Promise((r) => setTimeout(() => r('timeout'), 20000))]);
      await window.zelvio.ping();
      return { version, state: window.zelvio.state };
    });
    assert.match(back.version, /^\d+\.\d+\.\d+\.\d+$/);
    assert.equal(back.state, 'open');
  },

  // A job in flight when the service went is followed again by its spooler
  // ids once the library has reconnected.
  async follow(browser) {
    const queue = 'Zelvio_Follow_' + process.pid;
    lpadmin('-p', queue, '-E', '-v', 'file:/dev/null', '-m', 'raw');
    execFileSync('cupsdisable', [queue], { env, stdio: 'pipe' });
    const page = await openPage(browser);
    try {
      await inPage(page, async (Z, a) => {
        const zelvio = await Z.Zelvio.connect({ port: a.port, minDelay: 100, maxDelay: 400 });
        window.zelvio = zelvio;
        const job = zelvio.print({ printer: Z.printers.installed(a.queue), raw: 'followed\n' });
        await new Promise((res) => job.once('status', res));
        window.lost = job.done.then(() => null, (e) => ({ name: e.name, code: e.code, spoolerJobs: e.spoolerJobs }));
      }, { queue });
      await stopService();
      const lost = await page.evaluate(() => window.lost);
      assert.equal(lost.name, 'ZelvioConnectionError', JSON.stringify(lost));
      assert.equal(lost.code, 'connection_lost');
      assert.equal(lost.spoolerJobs.length, 1);
      assert.equal(lost.spoolerJobs[0].printer, queue);
      await startService();
      const r = await page.evaluate(async (a) => {
        const zelvio = window.zelvio;
        const followed = zelvio.follow((await window.lost).spoolerJobs, { interval: 200 });
        window.followed = followed;
        await new Promise((res) => followed.once('status', res));
        const first = followed.statusList[0];
        // Another user's job or one of another queue is not shown.
        const other = await zelvio.jobState({ printer: a.other, id: first.id }).then(() => 'shown', (e) => [e.code, e.message]);
        const none = await zelvio.jobState({ printer: a.queue, id: 999999 }).then(() => 'shown', (e) => e.code);
        const bad = [];
        for (const data of [{}, { printer_name: a.queue }, { printer_name: '', job_id: 1 }, { printer_name: a.queue, job_id: 0 }, { printer_name: a.queue, job_id: '7' }, { printer_name: a.queue, job_id: 1.5 }]) {
          bad.push(await zelvio.request('print_job_state', data).then(() => 'answered', (e) => e.message));
        }
        return { first: { final: first.final, printer: first.printer, states: first.states }, other, none, bad };
      }, { queue, other: env.ZELVIO_RIG_RAW });
      assert.equal(r.first.final, false, JSON.stringify(r));
      assert.equal(r.first.printer, queue);
      assert.deepEqual(r.other, ['job_not_found', `Error: No print job ${lost.spoolerJobs[0].id} of this user on printer "${env.ZELVIO_RIG_RAW}".`]);
      assert.equal(r.none, 'job_not_found');
      for (const text of r.bad) {
        assert.equal(text, 'Error: A print job state request needs "printer_name" (a queue\'s name) and "job_id" (a spooler job id from 1).');
      }
      execFileSync('cupsenable', [queue], { env, stdio: 'pipe' });
      const end = await page.evaluate(() => window.followed.done.then((res) => res.outcome, (e) => 'rejected ' + e.message));
      assert.equal(end, 'completed');
    } finally {
      try { lpadmin('-x', queue); } catch { /* gone */ }
    }
  },

  // A browser without the service's CA: the plain-HTTP probe tells "not
  // trusted" from "not running", and the service's log says what happened.
  async untrusted() {
    const home = fs.mkdtempSync(path.join(os.tmpdir(), 'zelvio-untrusted-'));
    const other = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env: { ...env, HOME: home },
    });
    try {
      const page = await openPage(other);
      const r = await inPage(page, async (Z, a) => {
        const out = {};
        for (const [name, probePort] of [['untrusted', a.probePort], ['noProbe', null]]) {
          try {
            await Z.Zelvio.connect({ port: a.port, probePort });
            out[name] = 'connected';
          } catch (e) {
            out[name] = { name: e.name, code: e.code, version: e.serviceVersion, message: e.message };
          }
        }
        out.plain = await Z.probe({ port: a.probePort, plain: true });
        return out;
      }, { probePort });
      assert.equal(r.untrusted.name, 'ZelvioNotRunningError', JSON.stringify(r));
      assert.equal(r.untrusted.code, 'not_trusted');
      assert.match(r.untrusted.version, /^\d+\.\d+\.\d+\.\d+$/);
      assert.match(r.untrusted.message, /does not trust its certificate.*"zelvio -c" and restart the browser/);
      // Without the probe port nothing tells the two apart.
      assert.equal(r.noProbe.code, 'not_running');
      assert.equal(r.plain.name, 'Zelvio');
      await waitFor('the refusal in the log', () => /a browser refused the certificate\. Run "zelvio -c" and restart the browser\./.test(serviceLog));
    } finally {
      await other.close();
      fs.rmSync(home, { recursive: true, force: true });
    }
  },

  // The demo page shows the version and the printers; prints the time from
  // navigation to the first printer list. Its controls follow the
  // connection, and nothing escapes as an uncaught error.
  async demo(browser) {
    const pageErrors = [];
    const page = await openPage(browser, 'localhost', `/js/demo/index.html?port=${wsPort}&probePort=${probePort}`);
    page.on('pageerror', (e) => pageErrors.push(e.message));
    await page.waitForFunction(() => window.zelvioDemo && window.zelvioDemo.firstPrinterList, null, { timeout: 20000 });
    const r = await page.evaluate(() => ({
      ms: window.zelvioDemo.firstPrinterList,
      printers: [...document.querySelectorAll('#printers option')].map((o) => o.value),
      status: document.querySelector('#status').textContent,
    }));
    // ZELVIO_SCREENSHOT=<file.png>: a picture of the page, to look at.
    assert.ok(r.printers.includes(env.ZELVIO_RIG_OFFICE), JSON.stringify(r));
    assert.match(r.status, /\d+\.\d+\.\d+\.\d+/);
    // The test page's picture, followed to its end in the job log and table.
    await page.selectOption('#printers', env.ZELVIO_RIG_OFFICE);
    await page.click('#print-picture');
    await page.waitForFunction(() => /picture: done: completed/.test(document.querySelector('#jobs').textContent), null, { timeout: 30000 });
    const log = await page.textContent('#jobs');
    assert.match(log, /picture: printing[\s\S]*picture: job \d+ /);
    const row = await page.evaluate(() => [...document.querySelectorAll('#joblist tr:last-child td')].map((td) => td.textContent));
    assert.equal(row[0], 'picture');
    assert.equal(row[3], 'completed');
    assert.match(row[1], new RegExp(`${env.ZELVIO_RIG_OFFICE} #\\d+`));
    // The printer's state, by name.
    const state = await page.evaluate(() => [...document.querySelectorAll('#details tr')].find((tr) => tr.firstChild.textContent === 'State').lastChild.textContent);
    assert.match(state, /^(idle|printing|processing|busy|stopped|paused|offline)/);
    if (env.ZELVIO_SCREENSHOT) await page.screenshot({ path: env.ZELVIO_SCREENSHOT, fullPage: true });

    // The service goes: the controls are disabled, clicking them does nothing
    // (no uncaught error), and they come back with the service.
    await stopService();
    await page.waitForFunction(() => document.querySelector('#print-picture').disabled, null, { timeout: 20000 });
    const down = await page.evaluate(() => ({
      enabled: [...document.querySelectorAll('section button, section input, section select')].filter((e) => !e.disabled).map((e) => e.id),
      status: document.querySelector('#status').textContent,
    }));
    assert.deepEqual(down.enabled, []);
    assert.match(down.status, /not connected/);
    await page.click('#scan', { force: true }).catch(() => {});
    await startService();
    await page.waitForFunction(() => !document.querySelector('#print-picture').disabled, null, { timeout: 30000 });
    assert.equal(await page.evaluate(() => document.querySelector('#serial-send').disabled), true);

    // A page whose service is not there: the reason shows in the page.
    const absent = await openPage(browser, 'localhost', `/js/demo/index.html?port=${httpPort + 1}&probePort=0`);
    absent.on('pageerror', (e) => pageErrors.push(e.message));
    await absent.waitForFunction(() => !document.querySelector('#hint').hidden, null, { timeout: 20000 });
    const hint = await absent.evaluate(() => ({
      hint: document.querySelector('#hint').textContent,
      status: document.querySelector('#status').textContent,
      disabled: document.querySelector('#print-picture').disabled,
    }));
    assert.match(hint.hint, /Zelvio does not answer at wss:\/\/localhost:/);
    assert.match(hint.status, /not connected/);
    assert.equal(hint.disabled, true);
    assert.deepEqual(pageErrors, []);
    console.log(`measured: page load to first printer list ${r.ms.toFixed(0)} ms`);
  },
};

async function main() {
  const name = process.argv[2];
  const scenario = scenarios[name];
  if (!scenario) throw new Error('unknown scenario ' + name);
  const server = http.createServer(serve);
  await new Promise((r) => server.listen(httpPort, '127.0.0.1', r));
  let browser = null;
  try {
    await startService();
    browser = await chromium.launch({
      executablePath: '/usr/bin/chromium',
      args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
        '--disable-background-networking', '--disable-component-update', '--disable-sync'],
      env,
    });
    if ((await scenario(browser)) === 77) return 77;
    console.log('passed: ' + name);
    return 0;
  } catch (err) {
    console.log('FAILED: ' + name + '\n' + (err.stack || err));
    console.log('program output:\n' + serviceLog);
    return err instanceof assert.AssertionError ? 1 : 2;
  } finally {
    if (browser) await browser.close();
    await stopService();
    server.close();
  }
}

main().then((code) => process.exit(code), (err) => {
  console.error(err);
  process.exit(2);
});
