// Compiled with tsc --strict --noEmit: the declaration file must accept
// what the README shows and refuse the mistakes marked below.
import Zelvio, {
  files, printers, ZelvioError, ZelvioRefusedError, ZelvioPermissionError, ZelvioNotRunningError,
  ZelvioJobError, ZelvioConnectionError, JobState, jobStateNames, VERSION,
  localNetworkPermission, probe, type JobStatus, type JobResult, type PrinterEvent, type SerialSession,
  type JobStateName, type SpoolerJob,
} from '../../clients/js/zelvio.js';

async function usage(pdf: Blob, picture: Uint8Array): Promise<void> {
  let zelvio: Zelvio;
  try {
    zelvio = await Zelvio.connect({ host: 'localhost', port: 23443 });
  } catch (err) {
    if (err instanceof ZelvioRefusedError) console.log('refused', err.code, err.closeCode);
    else if (err instanceof ZelvioPermissionError) console.log(err.permission === 'denied');
    else if (err instanceof ZelvioNotRunningError) console.log(err.code === 'not_trusted' ? 'run zelvio -c' : err.message, err.serviceVersion);
    return;
  }
  const version: string | null = zelvio.version;
  const about: string = await zelvio.about();
  const names: string[] = await zelvio.printers();
  const details = await zelvio.printerDetails();
  const trays: string[] = details[0].trays;
  const records = await zelvio.printerDetails({ detailLevel: 1 });
  const driver: string | null = records[0]['driver-name'];
  const fonts: string[] = await zelvio.fonts();
  const ports: string[] = await zelvio.serialPorts();
  await zelvio.ping();
  zelvio.on('reconnecting', ({ attempt, delay }) => console.log(attempt, delay));
  zelvio.on('open', (v: string) => console.log(v));
  zelvio.on('state', (s) => console.log(s === 'open'));

  const job = zelvio.print({
    printer: printers.installed(names[0], { paper: 'A4', duplex: 'long-edge', tray: 'main' }),
    files: [
      files.pdf('invoice.pdf', pdf, { range: [[1, 3], 5], sizing: 'fit', copies: 2 }),
      files.picture('logo.png', picture, { width: 2, height: 1, x: 0.5, orientation: 'landscape' }),
      files.text('note.txt', 'Hello', { align: 'center', bold: true, margins: 0.75 }),
      { name: 'plain.txt', data: 'text', position: 9 },
    ],
  });
  job.on('status', (s: JobStatus) => console.log(s['state-description'], s.id));
  job.on('unwatched', (u) => console.log(u.file));
  for await (const s of job) console.log(s['completed-pages']);
  await job.started;
  const result: JobResult = await job.done;
  console.log(result.outcome === 'completed', result.last?.states.includes('PENDING_DELETION'));
  const printing: boolean = ((job.statusList[0].state ?? 0) & JobState.PRINTING) !== 0;
  const names2: JobStateName[] = jobStateNames(JobState.ERROR | JobState.PENDING_DELETION);
  console.log(printing, names2, VERSION);
  try {
    await zelvio.print({ printer: printers.default(), raw: 'x' }).done;
  } catch (err) {
    if (err instanceof ZelvioJobError) console.log(err.code, err.result.outcome, err.result.last?.['state-description']);
    else if (err instanceof ZelvioError) console.log(err.code === 'printer_not_found', err.message);
    else if (err instanceof ZelvioConnectionError && err.spoolerJobs) {
      const again = zelvio.follow(err.spoolerJobs);
      const outcome: JobResult = await again.result;
      console.log(outcome.outcome);
    }
  }
  const cancelled = zelvio.print({ printer: printers.installed('Office'), files: [files.pdf('big.pdf', await fetch('/big.pdf'))] });
  await cancelled.started;
  await cancelled.cancel();
  const how = await cancelled.result;
  console.log(how.outcome === 'cancelled', how.error?.code);
  const state: JobStatus = await zelvio.jobState({ printer: 'Office', id: 12 });
  const spooled: SpoolerJob[] = cancelled.spoolerJobs;
  console.log(state.final, state.outcome, spooled.length, zelvio.versionMismatch);

  const raw = zelvio.print({ printer: printers.default(), raw: new ArrayBuffer(4), copies: 3 });
  await raw.done;
  const group = zelvio.printGroup([
    { printer: printers.network({ ip: '10.0.0.5', port: 9100 }), raw: new Uint8Array([27, 64]) },
    { printer: printers.serial({ port: '/dev/ttyS0', baudRate: 9600, parity: 'even', stopBits: 2 }), raw: 'x' },
    { printer: printers.userSelected(), files: [files.spreadsheet('a.xlsx', pdf, { from: 1, to: 2 })] },
    { printer: printers.installed('Label', { paper: { width: 4, height: 6 } }), files: [files.wordDocument('a.docx', pdf)] },
  ]);
  group.on('jobError', (e: ZelvioError) => console.log(e.jobIndex, e.requestId));

  const sub = zelvio.onPrinterCreation();
  await sub.ready;
  sub.on('resumed', () => console.log('subscribed again'));
  sub.on('event', (e: PrinterEvent) => console.log(e.update.name, e.event));
  for await (const e of sub) console.log(e.update['port-name']);
  await sub.close();

  const serial: SerialSession = await zelvio.openSerial({ port: '/dev/ttyUSB0', baudRate: 115200, end: '\n', signal: AbortSignal.timeout(5000) });
  serial.on('data', ({ text, bytes }) => console.log(text ?? bytes.length));
  serial.write('PING\r\n');
  serial.write(new Uint8Array([0x02, 0xff, 0x03]));
  serial.write(new Uint8Array([1]).buffer);
  serial.setDtr(true);
  const cts: boolean = await serial.cts();
  await serial.close();

  const image: Blob = await zelvio.scan({ scanner: (await zelvio.scanners())[0], resolution: 150, format: 'png' });
  const who = await probe({ port: 23443 });
  const plain = await probe({ plain: true });
  console.log(plain?.version);
  const waiting = new Zelvio({ reconnect: true, probePort: null });
  waiting.on('open', (v) => console.log('service started', v));
  waiting.on('versionMismatch', ({ message }) => console.warn(message));
  await waiting.open().catch((e: ZelvioConnectionError) => console.log(e.code));
  const permission = await localNetworkPermission();
  console.log(version, about, trays, driver, fonts, ports, cts, image.type, who?.version, permission);
  zelvio.close();

  // An HTML invoice with its picture and font, on a label.
  await zelvio.print({
    printer: printers.installed('Labels'),
    files: [
      files.html('invoice.html', '<img src="img/logo.png">', { paper: 'Custom.4x6in', margins: { top: 5 }, printBackgrounds: true }),
      files.resource('img/logo.png', picture),
      files.resource('fonts/face.woff2', new Uint8Array(0)),
    ],
  });
  // @ts-expect-error the orientation is a name
  files.html('a.html', 'x', { orientation: 1 });
  // @ts-expect-error a printer target is required
  zelvio.print({ raw: 'x' });
  // @ts-expect-error duplex is a named mode, not a number
  printers.installed('A', { duplex: 2 });
  // @ts-expect-error stop bits are 1, 1.5 or 2
  printers.serial({ port: 'a', baudRate: 9600, stopBits: 3 });
  // @ts-expect-error rotation is in degrees
  files.pdf('a.pdf', pdf, { rotation: 1 });
  // @ts-expect-error the scanner is required
  await zelvio.scan({ resolution: 100 });
  // @ts-expect-error the text of a laid-out file is a string
  files.text('a', picture);
  // @ts-expect-error detail level is 0 or 1
  await zelvio.printerDetails({ detailLevel: 2 });
  // @ts-expect-error events have fixed names
  job.on('finished', () => {});
  // @ts-expect-error a state name is one of JobState's
  const wrong: JobStateName = 'FLYING';
  void wrong;
  // @ts-expect-error serial writes take text or bytes, not numbers
  serial.write(42);
}

void usage;
