// Byte layouts of the packages and job files the library builds for the
// file kinds the browser tests cannot print yet (laid-out text, office
// documents), and the mistakes it refuses before anything is sent.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import {
  files, printers, encodePrintJob, encodePrintJobGroup, frame, JobState, jobStateNames, errorCode, versionMismatch, VERSION,
} from '../../clients/js/zelvio.js';

const text = (bytes) => new TextDecoder().decode(bytes);
const int32 = (bytes, at) => new DataView(bytes.buffer, bytes.byteOffset).getInt32(at, true);

// The file as the service receives it: a one-file job's ZIP holds it stored.
async function jobFile(file) {
  const payload = await encodePrintJob({ printer: printers.default(), files: [file] });
  const zip = payload.subarray(4, 4 + int32(payload, 0));
  const nameLength = new DataView(zip.buffer, zip.byteOffset).getUint16(26, true);
  const size = new DataView(zip.buffer, zip.byteOffset).getUint32(18, true);
  return {
    entry: text(zip.subarray(30, 30 + nameLength)),
    data: zip.subarray(30 + nameLength, 30 + nameLength + size),
  };
}

// Document bytes, then the options' JSON, then its length (4 bytes LE).
function trailer(data) {
  const m = int32(data, data.length - 4);
  return { document: text(data.subarray(0, data.length - 4 - m)), options: JSON.parse(text(data.subarray(data.length - 4 - m, data.length - 4))) };
}

test('laid-out text: the header line, then the text', async () => {
  const f = await jobFile(files.text('note.txt', 'one\r\ntwo', {
    align: 'center', font: 'Arial', size: 10, bold: true, color: '#f00', margins: 0.5, copies: 2, position: 4,
  }));
  assert.equal(f.entry, '4,2,note.wtxt');
  assert.equal(text(f.data), '0|1|Arial|10|1|0|0|0|#f00|0.5|0.5|0.5|0.5\none\ntwo');
  const landscape = await jobFile(files.text('n', 'x', { orientation: 'landscape', align: 'lines', size: 10.25, margins: { left: 1 } }));
  assert.equal(text(landscape.data).split('\n')[0], '1|4|Sans|10.25|0|0|0|0|#000000|1|0.5|0.5|0.5');
});

test('office documents and PDFs: the options trail the document', async () => {
  const cases = [
    [files.wordDocument('a.docx', 'DOC', { range: [[2, 3], 1], reverse: true, manualDuplex: true, duplexMessage: 'Turn', password: 'enc' }),
      '1,1,a.wdoc', { reverse: true, range: '2-3,1', duplex_message: 'Turn', manual_duplex: true, password: 'enc' }],
    [files.spreadsheet('b.xlsx', 'XLS', { from: 1, to: 2 }), '1,1,b.wxls', { from: 1, to: 2 }],
    [files.spreadsheet('c.xls', 'XLS'), '1,1,c.wxls', {}],
    [files.pdf('d.pdf', 'PDF', { rotation: 270, sizing: 'fit', autoRotate: true, range: ' 1-2, 4' }),
      '1,1,d.wpdf', { auto_rotate: true, rotation: 3, range: '1-2,4', sizing: 1 }],
  ];
  for (const [file, entry, options] of cases) {
    const f = await jobFile(file);
    assert.equal(f.entry, entry);
    assert.deepEqual(trailer(f.data).options, options, entry);
    assert.equal(trailer(f.data).document, entry.endsWith('wxls') ? 'XLS' : entry.endsWith('wdoc') ? 'DOC' : 'PDF');
  }
});

test('a group: the count, the jobs area and each job\'s inclusive bounds', async () => {
  const jobs = [{ printer: printers.default(), raw: 'a' }, { printer: printers.installed('P'), raw: 'bcd', copies: 2 }];
  const one = await encodePrintJob(jobs[0]);
  const two = await encodePrintJob(jobs[1]);
  assert.equal(text(two.subarray(4, 4 + int32(two, 0))), 'PCC=2|bcd');
  const g = await encodePrintJobGroup(jobs);
  assert.equal(int32(g, 0), 2);
  assert.equal(int32(g, 4), one.length + two.length);
  assert.deepEqual(JSON.parse(text(g.subarray(8 + int32(g, 4)))), [
    { startIndex: 0, endIndex: one.length - 1 },
    { startIndex: one.length, endIndex: one.length + two.length - 1 },
  ]);
  const f = frame(g, 'abcdefgh', true);
  assert.deepEqual([...f.subarray(0, 5)], [0x63, 0x70, 0x6a, 0x67, 0x02]);
  assert.equal(text(f.subarray(f.length - 8)), 'abcdefgh');
  assert.equal(f.length, 5 + g.length + 2 + 8);
});

test('mistakes are refused before anything is sent', async () => {
  const refused = [
    () => files.picture('a.png', '', { height: 1 }),
    () => files.picture('a.gif', ''),
    () => files.picture('a.png', '', { width: -1 }),
    () => files.file('dir/a.txt', ''),
    () => files.file('say "hi".txt', ''),
    () => files.pdf('a.pdf', '', { range: '1-' }),
    () => files.pdf('a.pdf', '', { range: [[3, 2]] }),
    () => files.pdf('a.pdf', '', { rotation: 45 }),
    () => files.text('a', 'x', { font: 'A|B' }),
    () => files.text('a', 'x', { color: 'red' }),
    () => printers.installed(''),
    () => printers.installed('P', { duplex: 'both' }),
    () => printers.serial({ port: '/dev/ttyS0', baudRate: 0 }),
    () => printers.serial({ port: '/dev/ttyS0', baudRate: 9600, dataBits: 9 }),
    () => printers.network({ port: 9100 }),
  ];
  for (const f of refused) assert.throws(f, TypeError, f.toString());
  await assert.rejects(encodePrintJob({ raw: 'x' }), TypeError);
  await assert.rejects(encodePrintJob({ printer: printers.default(), files: [] }), TypeError);
});

test('pictures carry their placement in the name; paper sizes their unit', async () => {
  const f = await jobFile(files.picture('label.png', 'PNG', { width: 2, height: 1, x: 0.25, y: 0.5, orientation: 'landscape' }));
  assert.equal(f.entry, '1,1,label PW=2 PH=1 PX=0.25 PY=0.5 PO=L.png');
  assert.equal(printers.installed('P', { paper: { width: 100, height: 150, unit: 'mm' } }).paper, 'Custom.100x150mm');
  assert.equal(printers.installed('P', { paper: { width: 4, height: 6 } }).paper, 'Custom.4x6in');
});

test('HTML documents: options make a ".whtml"; resources keep their paths', async () => {
  assert.equal((await jobFile(files.html('page.htm', '<p>x</p>'))).entry, '1,1,page.html');
  const f = await jobFile(files.html('inv.html', '<p>x</p>', {
    paper: 'Custom.4x6in', orientation: 'landscape', margins: { top: 5, left: 2.5 }, scale: 0.8,
    printBackgrounds: true, cssPageSize: false, range: [[1, 2]], grayscale: true, copies: 2,
  }));
  assert.equal(f.entry, '1,2,inv.whtml');
  assert.deepEqual(trailer(f.data), {
    document: '<p>x</p>',
    options: { paper: 'Custom.4x6in', orientation: 'landscape', margins: { top: 5, left: 2.5 }, scale: 0.8,
      print_backgrounds: true, css_page_size: false, range: '1-2', grayscale: true },
  });
  const payload = await encodePrintJob({ printer: printers.default(), files: [files.resource('img/a.png', 'PNG')] });
  assert.match(text(payload), /img\/a\.png/);
  assert.doesNotMatch(text(payload), /1,1,img/);
  for (const bad of ['a.png', '/img/a.png', 'img//a.png', 'img/../a.png', 'img\\a.png', 'img/']) {
    assert.throws(() => files.resource(bad, 'x'), TypeError, bad);
  }
});

test('file data from a fetch Response, an ArrayBuffer or a Blob arrives unchanged; a failed response is refused', async () => {
  const bytes = new Uint8Array([0x25, 0x50, 0x44, 0x46, 0x00, 0xff]);
  for (const data of [new Response(bytes), bytes.buffer, new Blob([bytes]), new DataView(bytes.buffer)]) {
    const f = await jobFile(files.file('a.bin', data));
    assert.deepEqual([...f.data], [...bytes], data.constructor.name);
  }
  const pdf = await jobFile(files.pdf('p.pdf', new Response(bytes), { range: '1' }));
  assert.deepEqual([...pdf.data.subarray(0, bytes.length)], [...bytes]);
  await assert.rejects(jobFile(files.file('a.bin', new Response('gone', { status: 404 }))), /HTTP 404/);
});

test('status words as names, both ways; the service\'s texts as stable codes; versions that fit', () => {
  // The service's own examples: "ERROR,PENDING_DELETION" of an aborted job.
  assert.deepEqual(jobStateNames(0x6), ['ERROR', 'PENDING_DELETION']);
  assert.deepEqual(jobStateNames(0), []);
  assert.deepEqual(jobStateNames(16384 | 1024), ['PRINTING', 'PROCESSING']);
  assert.equal(JobState.PAPER_OUT, 0x10);
  for (const name of Object.keys(JobState)) assert.deepEqual(jobStateNames(JobState[name]), [name]);
  const codes = [
    ['Job cancelled: The print request was cancelled by its page.', 'cancelled'],
    ['Job cancelled: Printer "No_Such_Queue" doesn\'t exist.', 'printer_not_found'],
    ['Job 2 cancelled: Printer "X" doesn\'t exist.', 'printer_not_found'],
    ['Job cancelled: The print server did not answer in time.', 'timeout'],
    ['Job cancelled: Could not connect to the network printer. Connection Error: 111 (10.0.0.5:9100: Connection refused)', 'print_failed'],
    ['"scanning" is turned off by the administrator\'s policy', 'disabled_by_policy'],
    ['Error: Malformed message. Operation not supported or invalid message', 'unsupported'],
    ['Error: No print request "z0000001" of this page is in progress.', 'not_in_progress'],
    ['Error: No print job 42 of this user on printer "Office".', 'job_not_found'],
    ["Cannot find device 'x'", 'scanner_not_found'],
    ['Something else', 'service_error'],
  ];
  for (const [text, code] of codes) assert.equal(errorCode(text), code, text);
  assert.equal(VERSION, '1.0.0');
  assert.equal(versionMismatch('1.0.0.0'), false);
  assert.equal(versionMismatch('1.0.7.0'), false);
  assert.equal(versionMismatch('1.1.0.0'), true);
  assert.equal(versionMismatch('2.0.0.0'), true);
  assert.equal(versionMismatch(null), true);
});
