// Zelvio client: lets a web page use the printers, serial ports and scanners
// of the machine through the Zelvio service (secure WebSocket on localhost).
// One ES module, no build step, no dependency. Types: zelvio.d.ts.

export const DEFAULT_HOST = 'localhost';
export const DEFAULT_PORT = 23443;
// The plain-HTTP port on which the service answers only the probe.
export const DEFAULT_PROBE_PORT = 23444;
// This library's version: the service's version it was made with (its first
// three numbers).
export const VERSION = '1.0.0';

// The close status and reason the service gives a page it refuses.
const CLOSE_REFUSED = 4403;
// "Try again later": the service has too many open pages.
const CLOSE_TRY_AGAIN_LATER = 1013;

const encoder = new TextEncoder();
const decoder = new TextDecoder();

// --- Errors -----------------------------------------------------------------

// The stable code of a service's error text: the texts may gain detail (a
// file, a host), the codes stay.
const ERROR_CODES = [
  [/^Job cancelled: The print request was cancelled by its page\./, 'cancelled'],
  [/^Error: Malformed message\. Operation not supported/, 'unsupported'],
  [/^Error: No print request /, 'not_in_progress'],
  [/^Error: No print job \d+ of this user/, 'job_not_found'],
  [/is turned off by the administrator's policy/, 'disabled_by_policy'],
  [/^Job (\d+ )?cancelled: .*Printer ".*" doesn't exist\./, 'printer_not_found'],
  [/^Job (\d+ )?cancelled: .*did not answer in time/, 'timeout'],
  [/^Job (\d+ )?cancelled: /, 'print_failed'],
  [/^Cannot find device /, 'scanner_not_found'],
  [/^Error: Malformed message/, 'malformed'],
];

export function errorCode(text) {
  for (const [pattern, code] of ERROR_CODES) if (pattern.test(text)) return code;
  return 'service_error';
}

// An error reply of the service; the message is the service's own text,
// `code` its stable code (ERROR_CODES).
export class ZelvioError extends Error {
  constructor(message, requestId, code = errorCode(message)) {
    super(message);
    this.name = 'ZelvioError';
    this.requestId = requestId;
    this.code = code;
  }
}

// A print job that did not print every page: cancelled (in the queue, by
// the page or by the service) or aborted by the print system. `result`
// holds the outcome and the last status of each spooler job.
export class ZelvioJobError extends ZelvioError {
  constructor(result, requestId) {
    const last = result.last;
    super(result.error?.message ?? (result.outcome === 'cancelled'
      ? `The print job was cancelled${last ? ` (spooler job ${last.id} on ${last.printer}: ${last['state-description']})` : ''}`
      : `The print job was aborted${last ? ` (spooler job ${last.id} on ${last.printer}: ${last['state-description']})` : ''}`),
    requestId, result.outcome);
    this.name = 'ZelvioJobError';
    this.result = result;
  }
}

// The connection is not there (never was, was lost or was closed).
// `closeCode` is the WebSocket close status.
export class ZelvioConnectionError extends Error {
  constructor(message, closeCode = 0, reason = '', code = 'connection_lost') {
    super(message);
    this.name = 'ZelvioConnectionError';
    this.code = code;
    this.closeCode = closeCode;
    this.reason = reason;
  }
}

// The service refused this site (the user or the site lists blocked it).
export class ZelvioRefusedError extends ZelvioConnectionError {
  constructor(reason = 'Forbidden') {
    super('Zelvio refused this site. The user can allow it in Zelvio (tray menu "Sites...", or ' +
      '"zelvio --allow <site>").', CLOSE_REFUSED, reason, 'refused');
    this.name = 'ZelvioRefusedError';
  }
}

// Nothing answers: the service is not installed or not running, or (code
// "not_trusted") it runs but this browser does not trust its certificate.
export class ZelvioNotRunningError extends ZelvioConnectionError {
  constructor(url, version = null) {
    super(version
      ? `Zelvio ${version} runs, but this browser does not trust its certificate (${url}). Run ` +
        '"zelvio -c" and restart the browser.'
      : `Zelvio does not answer at ${url}. Check that Zelvio is installed and running; ` +
        'if it is, reinstall its certificate ("zelvio -c") and restart the browser.', 1006, '',
    version ? 'not_trusted' : 'not_running');
    this.name = 'ZelvioNotRunningError';
    this.trusted = version === null ? null : false;
    this.serviceVersion = version;
  }
}

// The browser did not let this page reach the local machine (local network
// access permission denied, or its prompt not answered).
export class ZelvioPermissionError extends ZelvioConnectionError {
  constructor(permission) {
    super({
      insecure: 'The browser lets only pages served over HTTPS connect to the local machine. ' +
        'Serve this page over HTTPS.',
      denied: 'The browser blocks this site from connecting to the local machine. Allow "Local ' +
        'network access" for this site in the browser\'s site settings and reload the page.',
      prompt: 'The browser has not let this site connect to the local machine yet. Answer "Allow" ' +
        'in its prompt next to the address bar and try again; if no prompt appears, check ' +
        'that Zelvio is installed and running.',
    }[permission], 1006, '', permission === 'insecure' ? 'insecure_page' : 'permission_' + permission);
    this.name = 'ZelvioPermissionError';
    this.permission = permission;
  }
}

// --- Small helpers ----------------------------------------------------------

// A minimal event emitter: on() returns a function that removes the listener.
class Emitter {
  #listeners = new Map();
  on(event, listener) {
    if (!this.#listeners.has(event)) this.#listeners.set(event, new Set());
    this.#listeners.get(event).add(listener);
    return () => this.off(event, listener);
  }
  off(event, listener) {
    this.#listeners.get(event)?.delete(listener);
  }
  once(event, listener) {
    const off = this.on(event, (...args) => {
      off();
      listener(...args);
    });
    return off;
  }
  emit(event, ...args) {
    for (const listener of [...(this.#listeners.get(event) ?? [])]) {
      try {
        listener(...args);
      } catch (err) {
        setTimeout(() => { throw err; });
      }
    }
  }
}

function deferred() {
  let resolve, reject;
  const promise = new Promise((res, rej) => { resolve = res; reject = rej; });
  // A promise nobody awaits must not be reported as unhandled.
  promise.catch(() => {});
  return { promise, resolve, reject };
}

// Values pushed as they come, kept, and read by any number of async
// iterators, each from the first value on; ended or failed once.
class Feed {
  #items = [];
  #waiting = new Set();
  #end = null;
  push(value) {
    if (this.#end) return;
    this.#items.push(value);
    for (const wake of [...this.#waiting]) wake();
  }
  finish(error) {
    if (this.#end) return;
    this.#end = { error };
    for (const wake of [...this.#waiting]) wake();
  }
  iterator() {
    let index = 0;
    const next = () => {
      if (index < this.#items.length) return Promise.resolve({ value: this.#items[index++], done: false });
      if (this.#end) {
        index = Infinity;
        return this.#end.error ? Promise.reject(this.#end.error) : Promise.resolve({ value: undefined, done: true });
      }
      return new Promise((resolve) => {
        const wake = () => { this.#waiting.delete(wake); resolve(next()); };
        this.#waiting.add(wake);
      });
    };
    return {
      next,
      return() { index = Infinity; return Promise.resolve({ value: undefined, done: true }); },
      [Symbol.asyncIterator]() { return this; },
    };
  }
}

function concatBytes(parts) {
  let size = 0;
  for (const p of parts) size += p.length;
  const out = new Uint8Array(size);
  let at = 0;
  for (const p of parts) { out.set(p, at); at += p.length; }
  return out;
}

function int32le(n) {
  const b = new Uint8Array(4);
  new DataView(b.buffer).setInt32(0, n, true);
  return b;
}

// Bytes of a string (UTF-8), a Uint8Array, an ArrayBuffer, a view, a Blob or
// a fetch Response (read to its end; a failed response is refused).
async function toBytes(data) {
  if (typeof data === 'string') return encoder.encode(data);
  if (typeof Response !== 'undefined' && data instanceof Response) {
    if (!data.ok) throw new TypeError(`The response for ${data.url || 'the file'} failed (HTTP ${data.status})`);
    return new Uint8Array(await data.arrayBuffer());
  }
  if (data instanceof Uint8Array) return data;
  if (data instanceof ArrayBuffer) return new Uint8Array(data);
  if (ArrayBuffer.isView(data)) return new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  if (typeof Blob !== 'undefined' && data instanceof Blob) return new Uint8Array(await data.arrayBuffer());
  throw new TypeError('Print data must be a string, Uint8Array, ArrayBuffer, Blob or Response');
}

function checkInt(value, name, min, max) {
  if (!Number.isInteger(value) || value < min || value > max) {
    throw new TypeError(`${name} must be a whole number from ${min} to ${max}`);
  }
}

function pick(map, value, name) {
  if (!Object.prototype.hasOwnProperty.call(map, String(value))) {
    throw new TypeError(`${name} must be one of ${Object.keys(map).join(', ')}`);
  }
  return map[String(value)];
}

// --- ZIP (stored entries, as the service reads them) -------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes) {
  let c = 0xffffffff;
  for (let i = 0; i < bytes.length; i++) c = CRC_TABLE[(c ^ bytes[i]) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

// A ZIP archive of stored (uncompressed) entries with UTF-8 names: print data
// is mostly compressed already, and the service is on the same machine.
export function zip(entries) {
  const parts = [];
  const central = [];
  let offset = 0;
  for (const { name, data } of entries) {
    const nameBytes = encoder.encode(name);
    const crc = crc32(data);
    const local = new DataView(new ArrayBuffer(30));
    local.setUint32(0, 0x04034b50, true);
    local.setUint16(4, 20, true);       // version needed
    local.setUint16(6, 0x0800, true);   // UTF-8 names
    local.setUint16(8, 0, true);        // stored
    local.setUint16(10, 0, true);       // time
    local.setUint16(12, 0x21, true);    // date: 1980-01-01
    local.setUint32(14, crc, true);
    local.setUint32(18, data.length, true);
    local.setUint32(22, data.length, true);
    local.setUint16(26, nameBytes.length, true);
    local.setUint16(28, 0, true);
    const entry = new DataView(new ArrayBuffer(46));
    entry.setUint32(0, 0x02014b50, true);
    entry.setUint16(4, 20, true);
    entry.setUint16(6, 20, true);
    entry.setUint16(8, 0x0800, true);
    entry.setUint16(10, 0, true);
    entry.setUint16(12, 0, true);
    entry.setUint16(14, 0x21, true);
    entry.setUint32(16, crc, true);
    entry.setUint32(20, data.length, true);
    entry.setUint32(24, data.length, true);
    entry.setUint16(28, nameBytes.length, true);
    entry.setUint32(42, offset, true);
    parts.push(new Uint8Array(local.buffer), nameBytes, data);
    central.push(new Uint8Array(entry.buffer), nameBytes);
    offset += 30 + nameBytes.length + data.length;
  }
  const centralBytes = concatBytes(central);
  const end = new DataView(new ArrayBuffer(22));
  end.setUint32(0, 0x06054b50, true);
  end.setUint16(8, entries.length, true);
  end.setUint16(10, entries.length, true);
  end.setUint32(12, centralBytes.length, true);
  end.setUint32(16, offset, true);
  return concatBytes([...parts, centralBytes, new Uint8Array(end.buffer)]);
}

// --- Printer targets ----------------------------------------------------------

const DUPLEX = { default: 0, simplex: 1, 'long-edge': 2, 'short-edge': 3 };
const DATA_BITS = { 8: 0, 7: 1, 6: 2, 5: 3 };
const FLOW_CONTROL = { none: 0, xonxoff: 1, hardware: 2 };
const PARITY = { none: 0, odd: 1, even: 2, mark: 3, space: 4 };
const STOP_BITS = { 1: 0, 1.5: 1, 2: 2 };

function serialLine(o, what) {
  if (typeof o.port !== 'string' || o.port === '') throw new TypeError(`${what}: port is required`);
  checkInt(o.baudRate, `${what}: baudRate`, 1, 0x7fffffff);
  return {
    port: o.port,
    baud_rate: o.baudRate,
    data_bits: pick(DATA_BITS, o.dataBits ?? 8, `${what}: dataBits`),
    flow_control: pick(FLOW_CONTROL, o.flowControl ?? 'none', `${what}: flowControl`),
    parity: pick(PARITY, o.parity ?? 'none', `${what}: parity`),
    stop_bits: pick(STOP_BITS, o.stopBits ?? 1, `${what}: stopBits`),
  };
}

// Where a print job goes: the description the service reads from a package.
export const printers = {
  // The system's default printer.
  default: () => ({ type: 0 }),
  // An installed printer by name, with paper, tray and two-sided settings.
  installed(name, options = {}) {
    if (typeof name !== 'string' || name === '') throw new TypeError('installed: a printer name is required');
    const d = { type: 1, name, duplex: pick(DUPLEX, options.duplex ?? 'default', 'duplex') };
    if (options.paper !== undefined) {
      d.paper = typeof options.paper === 'string' ? options.paper : customPaper(options.paper);
    }
    if (options.tray !== undefined) d.tray = String(options.tray);
    if (options.useDefault !== undefined) d.use_default = Boolean(options.useDefault);
    return d;
  },
  // A parallel port (or any device path), written directly.
  parallel(port) {
    if (typeof port !== 'string' || port === '') throw new TypeError('parallel: a port is required');
    return { type: 2, port };
  },
  // A serial port, written directly.
  serial(options) {
    return { type: 3, ...serialLine(options, 'serial printer') };
  },
  // A printer listening on a TCP port (raw, port 9100 usually).
  network(options) {
    const d = { type: 4 };
    if (options.ip) d.ip = String(options.ip);
    if (options.dns) d.dns = String(options.dns);
    if (!d.ip && !d.dns) throw new TypeError('network printer: ip or dns is required');
    checkInt(options.port ?? 9100, 'network printer: port', 1, 65535);
    d.port = options.port ?? 9100;
    return d;
  },
  // The printer the user picks in the system's print dialog.
  userSelected: () => ({ type: 5 }),
};

function decimal(value, name) {
  if (typeof value !== 'number' || !Number.isFinite(value) || value < 0) {
    throw new TypeError(`${name} must be a number of 0 or more`);
  }
  // Digits and at most one point: never an exponent.
  return value.toFixed(6).replace(/\.?0+$/, '');
}

// A paper size the printer does not list: {width, height, unit}.
function customPaper(size) {
  if (!size || typeof size !== 'object') throw new TypeError('paper must be a name or {width, height, unit}');
  const unit = size.unit ?? 'in';
  if (!['mm', 'cm', 'in'].includes(unit)) throw new TypeError('paper unit must be mm, cm or in');
  return `Custom.${decimal(size.width, 'paper width')}x${decimal(size.height, 'paper height')}${unit}`;
}

// --- Files of a print job -----------------------------------------------------

const PICTURE_EXTENSIONS = ['.bmp', '.xpm', '.ico', '.jpg', '.jpeg', '.png', '.pnm', '.pbm', '.pgm', '.ppm'];

function checkFileName(name) {
  if (typeof name !== 'string' || name === '') throw new TypeError('A file name is required');
  if (/["/\\]/.test(name)) throw new TypeError(`File name "${name}" must not hold a quote, slash or backslash`);
}

function baseName(name) {
  const dot = name.lastIndexOf('.');
  return dot > 0 ? name.slice(0, dot) : name;
}

function makeFile(name, parts, options) {
  checkFileName(name);
  const file = { kind: 'file', name, parts };
  if (options.copies !== undefined) { checkInt(options.copies, 'copies', 0, 0x7fffffff); file.copies = options.copies; }
  if (options.position !== undefined) { checkInt(options.position, 'position', -0x80000000, 0x7fffffff); file.position = options.position; }
  return file;
}

// The trailer of files printed with options: JSON, then its length (4 bytes LE).
function trailer(options) {
  const json = encoder.encode(JSON.stringify(options));
  return concatBytes([json, int32le(json.length)]);
}

function pageRange(range) {
  if (range === undefined) return '';
  if (typeof range === 'string') {
    if (!/^\s*$|^(\s*\d+(\s*-\s*\d+)?)(\s*,\s*\d+(\s*-\s*\d+)?)*\s*$/.test(range)) {
      throw new TypeError(`range "${range}" must be pages and runs such as "1-3,5"`);
    }
    return range.replace(/\s+/g, '');
  }
  if (!Array.isArray(range)) throw new TypeError('range must be a text or an array of pages and [from, to] runs');
  return range.map((p) => {
    if (Array.isArray(p)) {
      checkInt(p[0], 'range page', 1, 0x7fffffff);
      checkInt(p[1], 'range page', p[0], 0x7fffffff);
      return `${p[0]}-${p[1]}`;
    }
    checkInt(p, 'range page', 1, 0x7fffffff);
    return String(p);
  }).join(',');
}

function password(options) {
  return options.password === undefined ? {} : { password: String(options.password) };
}

const ROTATION = { 0: 0, 90: 1, 180: 2, 270: 3 };
const SIZING = { actual: 0, fit: 1 };
const ALIGN = { left: 0, center: 1, right: 2, justify: 3, lines: 4 };

export const files = {
  // Any file; its extension decides how the service prints it.
  file: (name, data, options = {}) => makeFile(name, [data], options),

  // A picture drawn on one page, at a place and size in inches when given.
  picture(name, data, options = {}) {
    checkFileName(name);
    const dot = name.lastIndexOf('.');
    const ext = dot >= 0 ? name.slice(dot).toLowerCase() : '';
    if (!PICTURE_EXTENSIONS.includes(ext)) {
      throw new TypeError(`picture: "${name}" must end in one of ${PICTURE_EXTENSIONS.join(' ')}`);
    }
    if (/P[WHXYO]=/.test(name)) throw new TypeError('picture: the name must not hold placement markers itself');
    const markers = [];
    if (options.width !== undefined) markers.push(`PW=${decimal(options.width, 'width')}`);
    if (options.height !== undefined) {
      if (options.width === undefined) throw new TypeError('picture: height needs width');
      markers.push(`PH=${decimal(options.height, 'height')}`);
    }
    if (options.x !== undefined) markers.push(`PX=${decimal(options.x, 'x')}`);
    if (options.y !== undefined) markers.push(`PY=${decimal(options.y, 'y')}`);
    if (options.orientation !== undefined) {
      markers.push(`PO=${pick({ portrait: 'P', landscape: 'L' }, options.orientation, 'orientation')}`);
    }
    const marked = markers.length ? `${name.slice(0, dot)} ${markers.join(' ')}${name.slice(dot)}` : name;
    return makeFile(marked, [data], options);
  },

  // A PDF printed page by page with options.
  pdf(name, data, options = {}) {
    const o = {};
    if (options.manualDuplex !== undefined) o.manual_duplex = Boolean(options.manualDuplex);
    if (options.grayscale !== undefined) o.grayscale = Boolean(options.grayscale);
    if (options.annotations !== undefined) o.annotations = Boolean(options.annotations);
    if (options.reverse !== undefined) o.reverse = Boolean(options.reverse);
    if (options.autoRotate !== undefined) o.auto_rotate = Boolean(options.autoRotate);
    if (options.autoCenter !== undefined) o.auto_center = Boolean(options.autoCenter);
    if (options.rotation !== undefined) o.rotation = pick(ROTATION, options.rotation, 'rotation');
    if (options.duplexMessage !== undefined) o.duplex_message = String(options.duplexMessage);
    if (options.range !== undefined) o.range = pageRange(options.range);
    if (options.sizing !== undefined) o.sizing = pick(SIZING, options.sizing, 'sizing');
    Object.assign(o, password(options));
    return makeFile(`${baseName(name)}.wpdf`, [data, trailer(o)], options);
  },

  // A word-processor document, converted to PDF by LibreOffice on the
  // machine; the range counts pages of that conversion.
  wordDocument(name, data, options = {}) {
    const o = {};
    if (options.reverse !== undefined) o.reverse = Boolean(options.reverse);
    if (options.range !== undefined) o.range = pageRange(options.range);
    if (options.duplexMessage !== undefined) o.duplex_message = String(options.duplexMessage);
    if (options.manualDuplex !== undefined) o.manual_duplex = Boolean(options.manualDuplex);
    Object.assign(o, password(options));
    return makeFile(`${baseName(name)}.wdoc`, [data, trailer(o)], options);
  },

  // A spreadsheet, converted to PDF by LibreOffice on the machine.
  spreadsheet(name, data, options = {}) {
    const o = {};
    if (options.from !== undefined) { checkInt(options.from, 'from', 0, 0x7fffffff); o.from = options.from; }
    if (options.to !== undefined) { checkInt(options.to, 'to', 0, 0x7fffffff); o.to = options.to; }
    Object.assign(o, password(options));
    return makeFile(`${baseName(name)}.wxls`, [data, trailer(o)], options);
  },

  // An HTML document laid out by Chromium on the machine; with options a
  // ".whtml" (margins in millimetres). Its pictures, fonts and style sheets
  // go in the same job as files.resource entries, named relatively.
  html(name, data, options = {}) {
    const o = {};
    if (options.paper !== undefined) o.paper = String(options.paper);
    if (options.orientation !== undefined) o.orientation = pick({ portrait: 'portrait', landscape: 'landscape' }, options.orientation, 'orientation');
    if (options.margins !== undefined) {
      const m = typeof options.margins === 'number'
        ? { top: options.margins, right: options.margins, bottom: options.margins, left: options.margins }
        : options.margins;
      o.margins = {};
      for (const side of ['top', 'right', 'bottom', 'left']) {
        if (m[side] !== undefined) o.margins[side] = Number(decimal(m[side], `${side} margin`));
      }
    }
    if (options.scale !== undefined) o.scale = Number(decimal(options.scale, 'scale'));
    if (options.printBackgrounds !== undefined) o.print_backgrounds = Boolean(options.printBackgrounds);
    if (options.cssPageSize !== undefined) o.css_page_size = Boolean(options.cssPageSize);
    if (options.range !== undefined) o.range = pageRange(options.range);
    if (options.grayscale !== undefined) o.grayscale = Boolean(options.grayscale);
    if (Object.keys(o).length === 0) return makeFile(`${baseName(name)}.html`, [data], options);
    return makeFile(`${baseName(name)}.whtml`, [data, trailer(o)], options);
  },

  // A file an HTML document of the job uses (a picture, font, style sheet),
  // not printed itself: path has a folder ("img/logo.png").
  resource(path, data) {
    const parts = typeof path === 'string' ? path.split('/') : [];
    if (parts.length < 2 || parts.some((p) => p === '' || p === '.' || p === '..') || /\\/.test(path)) {
      throw new TypeError(`resource: "${path}" must be a relative path with a folder, such as "img/logo.png"`);
    }
    return { kind: 'resource', name: path, parts: [data] };
  },

  // Plain text laid out with a font, alignment and margins.
  text(name, text, layout = {}) {
    if (typeof text !== 'string') throw new TypeError('text: the text must be a string');
    const font = layout.font ?? 'Sans';
    if (/[|\r\n]/.test(font)) throw new TypeError('text: the font name must not hold "|" or a line break');
    const m = typeof layout.margins === 'number'
      ? { left: layout.margins, top: layout.margins, right: layout.margins, bottom: layout.margins }
      : { left: 0.5, top: 0.5, right: 0.5, bottom: 0.5, ...(layout.margins ?? {}) };
    const color = layout.color ?? '#000000';
    if (!/^#?([0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(color)) throw new TypeError('text: color must be #rgb or #rrggbb');
    const flag = (v) => (v ? '1' : '0');
    const header = [
      pick({ portrait: '0', landscape: '1' }, layout.orientation ?? 'portrait', 'orientation'),
      pick(ALIGN, layout.align ?? 'left', 'align'),
      font,
      decimal(layout.size ?? 10, 'size'),
      flag(layout.bold), flag(layout.italic), flag(layout.underline), flag(layout.strikeout),
      color,
      decimal(m.left, 'left margin'), decimal(m.top, 'top margin'),
      decimal(m.right, 'right margin'), decimal(m.bottom, 'bottom margin'),
    ].join('|');
    const body = text.replace(/\r\n?/g, '\n');
    return makeFile(`${baseName(name)}.wtxt`, [`${header}\n${body}`], layout);
  },
};

// --- Packages -------------------------------------------------------------------

// The data section of a job: raw bytes (with a copies prefix) or a ZIP of files.
async function jobData(job) {
  if (job.raw !== undefined) {
    if (job.files !== undefined) throw new TypeError('A job holds either raw data or files');
    const bytes = await toBytes(job.raw);
    if (job.copies === undefined || job.copies === 1) return bytes;
    checkInt(job.copies, 'copies', 1, 0x7fffffff);
    return concatBytes([encoder.encode(`PCC=${job.copies}|`), bytes]);
  }
  if (!Array.isArray(job.files) || job.files.length === 0) {
    throw new TypeError('A job needs raw data or at least one file');
  }
  const entries = [];
  for (let i = 0; i < job.files.length; i++) {
    const f = job.files[i];
    if (f && f.kind === 'resource') {
      entries.push({ name: f.name, data: concatBytes(await Promise.all(f.parts.map(toBytes))) });
      continue;
    }
    const file = f && f.kind === 'file' ? f : makeFile(f?.name, [f?.data], f ?? {});
    const parts = await Promise.all(file.parts.map(toBytes));
    entries.push({
      name: `${file.position ?? i + 1},${file.copies ?? 1},${file.name}`,
      data: concatBytes(parts),
    });
  }
  return zip(entries);
}

// The payload of a print job package: data length, data, printer description.
export async function encodePrintJob(job) {
  if (!job || typeof job !== 'object' || !job.printer || typeof job.printer.type !== 'number') {
    throw new TypeError('A job needs a printer (printers.default(), printers.installed(name), ...)');
  }
  const data = await jobData(job);
  return concatBytes([int32le(data.length), data, encoder.encode(JSON.stringify(job.printer))]);
}

// The payload of a group package: count, jobs area length, jobs, metadata.
export async function encodePrintJobGroup(jobs) {
  if (!Array.isArray(jobs) || jobs.length === 0) throw new TypeError('A group needs at least one job');
  const packages = await Promise.all(jobs.map(encodePrintJob));
  const meta = [];
  let at = 0;
  for (const p of packages) {
    meta.push({ startIndex: at, endIndex: at + p.length - 1 });
    at += p.length;
  }
  return concatBytes([int32le(packages.length), int32le(at), ...packages,
    encoder.encode(JSON.stringify(meta))]);
}

const SIGNATURE_JOB = new Uint8Array([0x63, 0x70, 0x6a, 0x02]);
const SIGNATURE_GROUP = new Uint8Array([0x63, 0x70, 0x6a, 0x67, 0x02]);

// The binary message: signature, payload, two spare bytes, the request id.
export function frame(payload, id, group = false) {
  const idBytes = encoder.encode(id);
  if (idBytes.length !== 8) throw new TypeError('A package identifier is 8 bytes');
  return concatBytes([group ? SIGNATURE_GROUP : SIGNATURE_JOB, payload, new Uint8Array(2), idBytes]);
}

// --- Requests -----------------------------------------------------------------------

// One request on the connection: every reply with its id goes to its handlers.
class Request {
  constructor(client, id, type) {
    this.client = client;
    this.id = id;
    this.type = type;
    this.ended = false;
    // Made again under a new id after a reconnect (subscriptions).
    this.resumable = false;
  }
  // Overridden: onMessage(data), onError(text), onBinary(bytes), onLast(),
  // onLost(error), onResumed()
  onMessage() {}
  onResumed() {}
  onError() {}
  onBinary() {}
  onLast() {}
  onLost() {}
  end() {
    if (this.ended) return;
    this.ended = true;
    this.client._forget(this.id);
  }
  send(data) {
    this.client._sendText({ id: this.id, type: this.type, data: JSON.stringify(data) });
  }
}

// One message and the last one: resolves with the message's data.
class SingleRequest extends Request {
  constructor(client, id, type) {
    super(client, id, type);
    this.result = deferred();
    this.value = undefined;
  }
  onMessage(data) { this.value = data; }
  onError(text) { this.end(); this.result.reject(new ZelvioError(text, this.id)); }
  onLast() { this.end(); this.result.resolve(this.value); }
  onLost(error) { this.result.reject(error); }
}

class ScanRequest extends SingleRequest {
  onMessage() {}
  onBinary(bytes) {
    const png = bytes[0] === 0x89 && bytes[1] === 0x50;
    this.value = new Blob([bytes], { type: png ? 'image/png' : 'image/jpeg' });
  }
  onLast() {
    this.end();
    if (this.value) this.result.resolve(this.value);
    else this.result.reject(new ZelvioError('The scan ended without an image', this.id));
  }
}

// --- Job states and outcomes ----------------------------------------------------

// The bits of a spooler job's status word ("state"), by the names the service
// joins in "state-description".
export const JobState = Object.freeze({
  PAUSED: 0x1, ERROR: 0x2, PENDING_DELETION: 0x4, PAPER_JAM: 0x8, PAPER_OUT: 0x10,
  MANUAL_FEED: 0x20, PAPER_PROBLEM: 0x40, OFFLINE: 0x80, IO_ACTIVE: 0x100, BUSY: 0x200,
  PRINTING: 0x400, OUTPUT_BIN_FULL: 0x800, NOT_AVAILABLE: 0x1000, WAITING: 0x2000,
  PROCESSING: 0x4000, INITIALIZING: 0x8000, WARMING_UP: 0x10000, TONER_LOW: 0x20000,
  NO_TONER: 0x40000, PAGE_PUNT: 0x80000, USER_INTERVENTION: 0x100000, OUT_OF_MEMORY: 0x200000,
  DOOR_OPEN: 0x400000, SERVER_UNKNOWN: 0x800000, POWER_SAVE: 0x1000000,
});

const STATE_NAMES = Object.keys(JobState).sort();

// The names of the bits set in a status word, in the service's order.
export function jobStateNames(word) {
  const w = Number(word) >>> 0;
  return STATE_NAMES.filter((name) => (w & JobState[name]) !== 0);
}

// How a spooler job left the queue, from its final status.
function outcomeOf(status) {
  const text = status['state-description'];
  if (text === 'Job canceled.') return 'cancelled';
  if (text === 'Job aborted.' || (status.state & JobState.ERROR) !== 0) return 'aborted';
  return 'completed';
}

// A status as the page gets it: the service's thirteen keys, plus the state
// as names, whether it is the spooler job's last and how it ended.
function describeStatus(data) {
  const status = { ...data };
  status.states = jobStateNames(status.state ?? 0);
  status.final = status['date-completed'] !== null && status['date-completed'] !== undefined;
  status.outcome = status.final ? outcomeOf(status) : null;
  return status;
}

// The outcome of several spooler jobs: aborted before cancelled before completed.
function combinedOutcome(finals) {
  if (finals.some((s) => s.outcome === 'aborted')) return 'aborted';
  if (finals.some((s) => s.outcome === 'cancelled')) return 'cancelled';
  return 'completed';
}

const STARTED = 'Parsing OK. Starting printing';
const CANCELLED_BY_PAGE = 'Job cancelled: The print request was cancelled by its page.';

// What a print job, a group or a followed job has in common: its spooler
// jobs with their last statuses, the statuses as they come, and its result.
class JobTracker extends Emitter {
  #spooler = new Map();
  #statuses = new Feed();
  #result = deferred();
  #done = deferred();
  constructor() {
    super();
    this.statusList = [];
    this.unwatched = [];
    this.result = this.#result.promise;
    this.done = this.#done.promise;
  }
  statuses() { return this.#statuses.iterator(); }
  [Symbol.asyncIterator]() { return this.#statuses.iterator(); }

  // The spooler jobs seen so far: {printer, id, final, last}. Give the
  // unfinished ones to zelvio.follow() after a lost connection.
  get spoolerJobs() {
    return [...this.#spooler.values()].map((j) => ({ ...j }));
  }

  _status(data) {
    const status = describeStatus(data);
    if (typeof status.id === 'number' && status.id > 0) {
      const key = `${status.printer ?? ''}\u0000${status.id}`;
      const known = this.#spooler.get(key) ?? { printer: status.printer, id: status.id, final: false, last: null };
      known.last = status;
      known.final = known.final || status.final;
      if (status.printer) known.printer = status.printer;
      this.#spooler.set(key, known);
    }
    this.statusList.push(status);
    this.#statuses.push(status);
    this.emit('status', status);
    return status;
  }

  // Ends with the outcome of the final statuses, or the one given.
  _end(outcome, error) {
    const finals = [...this.#spooler.values()].filter((j) => j.final).map((j) => j.last);
    const result = {
      outcome: outcome ?? combinedOutcome(finals),
      statuses: finals,
      last: finals.length ? finals[finals.length - 1] : null,
      unwatched: [...this.unwatched],
    };
    if (error) result.error = error;
    this.#statuses.finish();
    this.#result.resolve(result);
    if (result.outcome === 'completed') {
      this.#done.resolve(result);
    } else if (error) {
      error.result = result;
      this.#done.reject(error);
    } else {
      this.#done.reject(new ZelvioJobError(result, this.id));
    }
    this.emit('done', result);
  }

  // The connection went: nothing is known of the end.
  _lost(error) {
    error.spoolerJobs = this.spoolerJobs.filter((j) => !j.final);
    this.#result.reject(error);
    this.#done.reject(error);
    this.#statuses.finish(error);
    this.emit('error', error);
  }
}

// A print job or group as it prints: statuses as they arrive, files whose
// job could not be watched, and the end.
export class PrintJob extends JobTracker {
  #request;
  #started = deferred();
  #doneSeen = false;
  #cancelled = null;
  #ended = false;
  constructor(request, group) {
    super();
    this.#request = request;
    this.id = request.id;
    this.group = group;
    this.errors = [];
    this.started = this.#started.promise;
    request.onMessage = (data) => this.#message(data);
    request.onError = (text) => this.#error(text);
    request.onLast = () => this.#last();
    request.onLost = (error) => this.#fail(error, true);
  }
  get finished() { return this.#request.ended; }

  // Asks the service to cancel the job: files not started are dropped, the
  // one printing is aborted, its spooler jobs are cancelled. Resolves when
  // the service has cancelled it; `done` then rejects with code "cancelled".
  cancel() {
    if (this.#ended) return Promise.reject(new ZelvioError(`The print job ${this.id} has ended`, this.id, 'not_in_progress'));
    const client = this.#request.client;
    try {
      return client._start(SingleRequest, 'print_job_cancel', { request_id: this.id }).result.promise
        .then((reply) => { void reply; });
    } catch (err) {
      return Promise.reject(err);
    }
  }

  #message(data) {
    if (data && data.result === STARTED) {
      this.#started.resolve();
      this.emit('started');
    } else if (data && (data.result === 'ClientPrintJob done' || data.result === 'ClientPrintJobGroup done')) {
      this.#doneSeen = true;
    } else if (data && data.id === -1 && 'file' in data) {
      const u = { file: data.file, description: data.description };
      if ('client_job_index' in data) u.jobIndex = data.client_job_index;
      this.unwatched.push(u);
      this.emit('unwatched', u);
    } else if (typeof data === 'string') {
      if (data.startsWith(CANCELLED_BY_PAGE)) this.#cancelled = new ZelvioError(data, this.id);
    } else if (data && typeof data === 'object') {
      this._status(data);
    }
  }
  #error(text) {
    const error = new ZelvioError(text, this.id);
    if (text.startsWith(CANCELLED_BY_PAGE)) {
      this.#cancelled = error;
      return;
    }
    // In a group one job fails and the others go on.
    const m = this.group && /^Job (\d+) cancelled: /.exec(text);
    if (m) {
      error.jobIndex = Number(m[1]);
      this.errors.push(error);
      this.emit('jobError', error);
      return;
    }
    this.#fail(error, false);
  }
  #fail(error, lost) {
    if (this.#ended) return;
    this.#ended = true;
    this.#request.end();
    this.#started.reject(error);
    if (lost) {
      this._lost(error);
    } else {
      this.emit('error', error);
      this._end('aborted', error);
    }
  }
  #last() {
    if (this.#ended) return;
    this.#request.end();
    if (this.#cancelled) {
      this.#ended = true;
      this.#started.resolve();
      this._end('cancelled', this.#cancelled);
    } else if (this.#doneSeen) {
      this.#ended = true;
      this.#started.resolve();
      this._end();
    } else {
      this.#fail(new ZelvioError('The print job ended without finishing', this.id, 'print_failed'), false);
    }
  }
}

// Spooler jobs followed again by their ids (zelvio.follow): their states are
// read until each has left the queue; a lost connection is waited out while
// the client reconnects.
export class FollowedJob extends JobTracker {
  #client;
  #stopped = false;
  constructor(client, jobs, interval) {
    super();
    this.#client = client;
    this.id = null;
    this.interval = interval;
    this.jobs = jobs.map((j) => ({ printer: j.printer, id: j.id }));
    this.#run().catch((err) => this._lost(err));
  }
  // Stops following; `result` rejects.
  stop() { this.#stopped = true; }

  async #run() {
    const open = this.jobs.map((j) => ({ ...j, final: false }));
    let failure = null;
    while (open.some((j) => !j.final)) {
      if (this.#stopped) throw new ZelvioConnectionError('Following the print job was stopped', 0, '', 'stopped');
      for (const j of open.filter((x) => !x.final)) {
        if (this.#client.state !== 'open') await this.#client._whenOpen();
        try {
          const status = this._status(await this.#client.jobState(j));
          j.final = status.final;
        } catch (err) {
          if (err instanceof ZelvioConnectionError) continue;
          // The print system no longer knows the job: its end is not known.
          j.final = true;
          failure = err;
        }
      }
      if (open.some((j) => !j.final)) await new Promise((r) => setTimeout(r, this.interval));
    }
    if (failure && !this.statusList.some((s) => s.final)) this._end('aborted', failure);
    else this._end();
  }
}

// A printer creation, modification or deletion subscription. It survives a
// reconnect: the library subscribes again (event "resumed"); changes while
// the service was away are missed.
export class PrinterSubscription extends Emitter {
  #request;
  #events = new Feed();
  #ready = deferred();
  #closed = deferred();
  constructor(request) {
    super();
    this.#request = request;
    this.type = request.type;
    this.ready = this.#ready.promise;
    this.closed = this.#closed.promise;
    request.resumable = true;
    request.onMessage = (data) => {
      if (data && data.result === 'OK') return this.#ready.resolve();
      if (data && 'event' in data) {
        this.#events.push(data);
        this.emit('event', data);
      }
    };
    request.onResumed = () => this.emit('resumed');
    request.onError = (text) => this.#end(new ZelvioError(text, this.id));
    request.onLast = () => this.#end();
    request.onLost = (error) => this.#end(error);
  }
  // The request id of the subscription (a new one after each reconnect).
  get id() { return this.#request.id; }
  #end(error) {
    this.#request.end();
    if (error) {
      this.#ready.reject(error);
      this.#closed.reject(error);
      this.emit('error', error);
    } else {
      this.#ready.resolve();
      this.#closed.resolve();
    }
    this.#events.finish(error);
    this.emit('close', error);
  }
  [Symbol.asyncIterator]() { return this.#events.iterator(); }
  // Ends the subscription; resolves when the service has ended it.
  close() {
    if (this.#request.ended) return this.closed;
    if (this.#request.client.state !== 'open') {
      // Not subscribed at the moment: it ends here.
      this.#end();
      return this.closed;
    }
    this.#request.send({ close: true });
    return this.closed;
  }
}

function toBase64(bytes) {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

function fromBase64(text) {
  const s = atob(text);
  const b = new Uint8Array(s.length);
  for (let i = 0; i < s.length; i++) b[i] = s.charCodeAt(i);
  return b;
}

// An open serial port.
export class SerialSession extends Emitter {
  #request;
  #opened = deferred();
  #closed = deferred();
  #lines = { cts: [], dsr: [] };
  constructor(request, flowControl) {
    super();
    this.#request = request;
    this.id = request.id;
    this.flowControl = flowControl;
    this.opened = this.#opened.promise;
    this.closed = this.#closed.promise;
    request.onMessage = (data) => {
      if (!data || typeof data !== 'object') return;
      if (data.result === 'Open') return this.#opened.resolve(this);
      if ('cts' in data) return this.#lines.cts.shift()?.resolve(Boolean(data.cts));
      if ('dsr' in data) return this.#lines.dsr.shift()?.resolve(Boolean(data.dsr));
      if (typeof data.data === 'string') {
        const bytes = data.encoding === 'base64' ? fromBase64(data.data) : encoder.encode(data.data);
        this.emit('data', { text: data.encoding === 'base64' ? null : data.data, bytes });
      }
    };
    request.onError = (text) => this.#end(new ZelvioError(text, this.id));
    request.onLast = () => this.#end();
    request.onLost = (error) => this.#end(error);
  }
  get isOpen() { return !this.#request.ended; }
  // Gives up on the session at once (an aborted openSerial): the service is
  // asked to close it, and nothing more is waited for.
  _abort(reason) {
    if (this.#request.ended) return;
    try { this.#request.send({ close: true }); } catch { /* not connected */ }
    this.#end(reason);
  }
  #end(error) {
    this.#request.end();
    for (const w of [...this.#lines.cts.splice(0), ...this.#lines.dsr.splice(0)]) {
      w.reject(error ?? new ZelvioConnectionError('The serial session is closed'));
    }
    if (error) {
      this.#opened.reject(error);
      this.#closed.reject(error);
      this.emit('error', error);
    } else {
      this.#opened.reject(new ZelvioConnectionError('The serial session is closed'));
      this.#closed.resolve();
    }
    this.emit('close', error);
  }
  #command(data) {
    if (this.#request.ended) throw new ZelvioConnectionError('The serial session is closed');
    this.#request.send(data);
  }
  // Writes text (its UTF-8 bytes) or bytes (a Uint8Array, ArrayBuffer or
  // other view, sent base64) to the port.
  write(data) {
    if (typeof data === 'string') {
      if (data !== '') this.#command({ data });
      return;
    }
    let bytes;
    if (data instanceof Uint8Array) bytes = data;
    else if (data instanceof ArrayBuffer) bytes = new Uint8Array(data);
    else if (ArrayBuffer.isView(data)) bytes = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
    else throw new TypeError('write: text, a Uint8Array or an ArrayBuffer expected');
    if (bytes.length !== 0) this.#command({ data: toBase64(bytes), encoding: 'base64' });
  }
  #needNoFlowControl(line) {
    if (this.flowControl !== 'none') {
      throw new TypeError(`${line}: the control lines are only driven on a port opened without flow control`);
    }
  }
  setRts(on) { this.#needNoFlowControl('rts'); this.#command({ rts: Boolean(on) }); }
  setDtr(on) { this.#needNoFlowControl('dtr'); this.#command({ dtr: Boolean(on) }); }
  #line(name) {
    this.#needNoFlowControl(name);
    const d = deferred();
    this.#lines[name].push(d);
    this.#command({ [name]: true });
    return d.promise;
  }
  cts() { return this.#line('cts'); }
  dsr() { return this.#line('dsr'); }
  // Closes the port; resolves when the service has closed it.
  close() {
    if (!this.#request.ended) this.#request.send({ close: true });
    return this.closed;
  }
}

// --- Local network access and the probe ---------------------------------------

// The browser's local network access permission for this page: "granted",
// "denied", "prompt", or "unknown" when the browser has no such permission.
export async function localNetworkPermission() {
  if (typeof navigator === 'undefined' || !navigator.permissions) return 'unknown';
  for (const name of ['loopback-network', 'local-network-access']) {
    try {
      return (await navigator.permissions.query({ name })).state;
    } catch {
      // Not a permission this browser knows.
    }
  }
  return 'unknown';
}

// Asks the service who it is over HTTPS: {name, version}, or null when
// nothing answers (not running, not trusted, or blocked by the browser).
// With plain: true it asks on the plain-HTTP probe port (default 23444),
// which answers also when the browser does not trust the certificate.
export async function probe({ host = DEFAULT_HOST, port, timeout = 3000, plain = false } = {}) {
  const ctrl = typeof AbortController !== 'undefined' ? new AbortController() : null;
  const timer = ctrl && setTimeout(() => ctrl.abort(), timeout);
  const url = plain ? `http://${host}:${port ?? DEFAULT_PROBE_PORT}/` : `https://${host}:${port ?? DEFAULT_PORT}/`;
  try {
    const res = await fetch(url, { mode: 'cors', cache: 'no-store', signal: ctrl?.signal });
    if (!res.ok) return null;
    const body = await res.json();
    return body && typeof body.name === 'string' ? body : null;
  } catch {
    return null;
  } finally {
    if (timer) clearTimeout(timer);
  }
}

function pageIsLoopback() {
  if (typeof location === 'undefined') return false;
  const h = location.hostname;
  return h === 'localhost' || h.endsWith('.localhost') || /^127\./.test(h) || h === '[::1]' || h === '::1';
}

// Why a connection could not be made: the browser's permission, a refusal,
// a certificate the browser does not trust, or a service that does not answer.
async function diagnose(host, port, code, probePort) {
  if (code === CLOSE_REFUSED) return new ZelvioRefusedError();
  // A page of the machine itself needs no permission to reach it.
  if (!pageIsLoopback()) {
    if (typeof isSecureContext !== 'undefined' && !isSecureContext) return new ZelvioPermissionError('insecure');
    const permission = await localNetworkPermission();
    if (permission === 'denied' || permission === 'prompt') return new ZelvioPermissionError(permission);
  }
  const who = await probe({ host, port });
  if (who) {
    return new ZelvioConnectionError(code === CLOSE_TRY_AGAIN_LATER
      ? `Zelvio ${who.version} has too many open pages; close one and try again`
      : `Zelvio ${who.version} runs but did not accept the connection` + (code ? ` (close status ${code})` : ''), code, '',
    code === CLOSE_TRY_AGAIN_LATER ? 'too_many_pages' : 'not_accepted');
  }
  // The plain-HTTP probe answers when only the certificate is the matter.
  const plain = probePort ? await probe({ host, port: probePort, plain: true }) : null;
  return new ZelvioNotRunningError(`wss://${host}:${port}`, plain ? plain.version : null);
}

// True when a service's version ("1.0.0.0") does not fit this library's:
// the first two numbers differ.
export function versionMismatch(serviceVersion, clientVersion = VERSION) {
  const a = String(serviceVersion ?? '').split('.');
  const b = String(clientVersion).split('.');
  return a.length < 2 || a[0] !== b[0] || a[1] !== b[1];
}

// --- The client -------------------------------------------------------------------

// A connection to the Zelvio service.
//   const zelvio = await Zelvio.connect();
//   const names = await zelvio.printers();
export class Zelvio extends Emitter {
  #ws = null;
  #requests = new Map();
  #resumable = [];
  #counter = 0;
  #closing = false;
  #retryTimer = null;
  #opening = null;
  #openWaiters = [];

  constructor(options = {}) {
    super();
    this.host = options.host ?? DEFAULT_HOST;
    this.port = options.port ?? DEFAULT_PORT;
    this.probePort = options.probePort === undefined ? DEFAULT_PROBE_PORT : options.probePort;
    this.reconnect = options.reconnect ?? true;
    this.minDelay = options.minDelay ?? 250;
    this.maxDelay = options.maxDelay ?? 10000;
    this.version = null;
    this.versionMismatch = false;
    this.state = 'closed';
    this.attempts = 0;
    this.lastError = null;
  }

  // Connects once: rejects with the reason when the first attempt fails (and
  // does not try again; use new Zelvio().open() to keep trying).
  static async connect(options) {
    const client = new Zelvio(options);
    try {
      await client.open();
    } catch (err) {
      client.close();
      throw err;
    }
    return client;
  }

  get url() { return `wss://${this.host}:${this.port}`; }

  // Opens the connection; resolves with the service's version once it has
  // greeted this page, rejects with the reason the first attempt failed.
  // With reconnect on, the client keeps trying after that failure too
  // (state "reconnecting"; event "open" when it gets through).
  open() {
    if (this.state === 'open') return Promise.resolve(this.version);
    if (this.#opening) return this.#opening;
    this.#closing = false;
    if (this.#retryTimer) {
      clearTimeout(this.#retryTimer);
      this.#retryTimer = null;
    }
    this.#opening = this.#attempt(false).finally(() => { this.#opening = null; });
    return this.#opening;
  }

  // Resolves once the connection is open; rejects when the client is closed
  // for good before that.
  _whenOpen() {
    if (this.state === 'open') return Promise.resolve();
    if (this.state === 'closed') return Promise.reject(new ZelvioConnectionError('Not connected to Zelvio', 0, '', 'not_connected'));
    return new Promise((resolve, reject) => this.#openWaiters.push({ resolve, reject }));
  }

  #setState(state) {
    if (this.state === state) return;
    this.state = state;
    if (state === 'open') for (const w of this.#openWaiters.splice(0)) w.resolve();
    if (state === 'closed') {
      const error = this.lastError ?? new ZelvioConnectionError('The connection to Zelvio was closed', 0, '', 'closed');
      for (const w of this.#openWaiters.splice(0)) w.reject(error);
      this.#dropResumable(error);
    }
    this.emit('state', state);
  }

  #greeted(m) {
    this.version = m.version;
    this.attempts = 0;
    this.lastError = null;
    this.versionMismatch = versionMismatch(m.version);
    if (this.versionMismatch) {
      const text = `Zelvio ${m.version} does not fit this page's library ${VERSION}; update the page's zelvio.js (the service ships it in /usr/share/zelvio/client/)`;
      console.warn(text);
      this.emit('versionMismatch', { service: m.version, client: VERSION, message: text });
    }
    this.#setState('open');
    this.#resume();
    this.emit('open', m.version);
  }

  #attempt(again) {
    this.#setState(again ? 'reconnecting' : 'connecting');
    return new Promise((resolve, reject) => {
      let ws;
      try {
        ws = new WebSocket(this.url);
      } catch (err) {
        this.#setState('closed');
        reject(new ZelvioConnectionError(String(err?.message ?? err), 0, '', 'bad_address'));
        return;
      }
      ws.binaryType = 'arraybuffer';
      this.#ws = ws;
      let greeted = false;
      ws.onmessage = (event) => {
        if (!greeted) {
          let m;
          try { m = JSON.parse(event.data); } catch { m = null; }
          if (m && m.connection === 'CONNECTED') {
            greeted = true;
            this.#greeted(m);
            resolve(m.version);
          }
          return;
        }
        this._receive(event.data);
      };
      ws.onclose = (event) => {
        if (this.#ws === ws) this.#ws = null;
        if (greeted) {
          this.#lost(event);
          return;
        }
        if (this.#closing) {
          this.#setState('closed');
          reject(new ZelvioConnectionError('Closed', event.code, event.reason, 'closed'));
          return;
        }
        if (again && event.code !== CLOSE_REFUSED && this.#retryable(null)) {
          // Still away: no diagnosis, just the next attempt.
          const error = new ZelvioConnectionError('Zelvio is not back yet', event.code, event.reason, 'not_running');
          this.#scheduleRetry(error);
          reject(error);
          return;
        }
        diagnose(this.host, this.port, event.code, this.probePort).then((error) => {
          this.lastError = error;
          this.emit('error', error);
          // The first connection is retried too, unless retrying cannot help.
          if (this.#retryable(error) && !this.#closing) this.#scheduleRetry(error);
          else this.#setState('closed');
          reject(error);
        });
      };
    });
  }

  #retryable(error) {
    return this.reconnect && !this.#closing && !(error instanceof ZelvioRefusedError) &&
      !(error instanceof ZelvioPermissionError && error.permission === 'insecure');
  }

  // An open connection went away: fail what was in flight (subscriptions
  // wait to be made again), then try again.
  #lost(event) {
    const error = event.code === CLOSE_REFUSED ? new ZelvioRefusedError(event.reason)
      : new ZelvioConnectionError(
        this.#closing ? 'The connection to Zelvio was closed'
          : `The connection to Zelvio was lost (close status ${event.code}); requests in flight did not finish`,
        event.code, event.reason, this.#closing ? 'closed' : 'connection_lost');
    this.lastError = error;
    const retry = this.#retryable(error);
    const pending = [...this.#requests.values()];
    this.#requests.clear();
    for (const r of pending) {
      if (retry && r.resumable && !r.ended) {
        this.#resumable.push(r);
        continue;
      }
      r.ended = true;
      r.onLost(error);
    }
    this.emit('close', error);
    if (retry) this.#scheduleRetry(error);
    else this.#setState('closed');
  }

  // Makes the subscriptions of the lost connection again, each under a new id.
  #resume() {
    for (const r of this.#resumable.splice(0)) {
      if (r.ended) continue;
      r.id = this._nextId();
      this.#requests.set(r.id, r);
      try {
        this._sendText({ id: r.id, type: r.type, data: JSON.stringify(r.data ?? {}) });
        r.onResumed();
      } catch (err) {
        r.ended = true;
        r.onLost(err);
      }
    }
  }

  #dropResumable(error) {
    for (const r of this.#resumable.splice(0)) {
      if (r.ended) continue;
      r.ended = true;
      r.onLost(error);
    }
  }

  #scheduleRetry(error) {
    const delay = Math.min(this.maxDelay, this.minDelay * 2 ** this.attempts) * (0.75 + Math.random() * 0.5);
    this.attempts++;
    this.#setState('reconnecting');
    this.emit('reconnecting', { attempt: this.attempts, delay, error });
    this.#retryTimer = setTimeout(() => {
      this.#retryTimer = null;
      if (this.#closing) return;
      this.#attempt(true).catch(() => {});
    }, delay);
  }

  // Closes the connection for good; requests in flight fail.
  close() {
    this.#closing = true;
    if (this.#retryTimer) clearTimeout(this.#retryTimer);
    this.#retryTimer = null;
    const ws = this.#ws;
    if (ws && ws.readyState <= 1) ws.close(1000);
    else this.#setState('closed');
  }

  // Identifiers are 8 ASCII characters: binary packages carry exactly 8 bytes.
  _nextId() {
    this.#counter = (this.#counter + 1) % 36 ** 7;
    return 'z' + this.#counter.toString(36).padStart(7, '0');
  }

  _forget(id) { this.#requests.delete(id); }

  #ready() {
    if (this.state !== 'open' || !this.#ws) {
      throw new ZelvioConnectionError(this.state === 'reconnecting'
        ? 'Zelvio is reconnecting; try again when it is open' : 'Not connected to Zelvio', 0, '', 'not_connected');
    }
  }

  _sendText(message) {
    this.#ready();
    this.#ws.send(JSON.stringify(message));
  }

  // Starts a request; its data goes as JSON text.
  _start(RequestClass, type, data) {
    this.#ready();
    const r = new RequestClass(this, this._nextId(), type);
    r.data = data;
    this.#requests.set(r.id, r);
    this._sendText({ id: r.id, type, data: JSON.stringify(data ?? {}) });
    return r;
  }

  _receive(raw) {
    if (typeof raw !== 'string') {
      const bytes = new Uint8Array(raw);
      if (bytes.length < 8) return;
      const id = decoder.decode(bytes.subarray(bytes.length - 8));
      this.#requests.get(id)?.onBinary(bytes.subarray(0, bytes.length - 8));
      return;
    }
    let m;
    try { m = JSON.parse(raw); } catch { return; }
    if (!m || m.id === undefined) return;
    const r = this.#requests.get(String(m.id));
    if (!r) {
      if (m.type === 'error') this.emit('error', new ZelvioError(m.data, String(m.id)));
      return;
    }
    if (m.type === 'error') r.onError(String(m.data));
    else if (m.last === true) r.onLast();
    else r.onMessage(m.data);
  }

  // Sends one request and resolves with its reply's data.
  request(type, data) {
    try {
      return this._start(SingleRequest, type, data).result.promise;
    } catch (err) {
      return Promise.reject(err);
    }
  }

  async ping() { await this.request('ping'); }
  async about() { return (await this.request('about')).result; }
  async fonts() { return (await this.request('fonts_list')).result; }
  async serialPorts() { return (await this.request('serial_ports_list')).result; }
  async scanners() { return (await this.request('scanner_list')).result; }
  async printers() { return (await this.request('printers_list')).result; }
  async printerDetails(options = {}) {
    const level = options.detailLevel ?? 0;
    if (level !== 0 && level !== 1) throw new TypeError('detailLevel must be 0 or 1');
    return (await this.request('printers_complete_list', { detail_level: level })).result;
  }

  #subscribe(type) {
    return new PrinterSubscription(this._start(Request, type));
  }
  onPrinterCreation() { return this.#subscribe('on_printer_creation'); }
  onPrinterModification() { return this.#subscribe('on_printer_modification'); }
  onPrinterDeletion() { return this.#subscribe('on_printer_deletion'); }

  // The state of one spooler job of this user: {printer, id} as a status's
  // "printer" and "id" give them. Resolves with its status.
  async jobState(job) {
    if (!job || typeof job.printer !== 'string' || job.printer === '') throw new TypeError('jobState: printer is required');
    checkInt(job.id, 'jobState: id', 1, 0x7fffffff);
    return describeStatus(await this.request('print_job_state', { printer_name: job.printer, job_id: job.id }));
  }

  // Follows spooler jobs again by their ids (a job's spoolerJobs, e.g. from
  // the connection error of a job in flight): their states are read every
  // interval ms until each has left the queue.
  follow(jobs, options = {}) {
    const list = Array.isArray(jobs) ? jobs : [jobs];
    for (const j of list) {
      if (!j || typeof j.printer !== 'string' || j.printer === '') throw new TypeError('follow: each job needs its printer');
      checkInt(j.id, 'follow: id', 1, 0x7fffffff);
    }
    return new FollowedJob(this, list, options.interval ?? 1000);
  }

  #sendPackage(encoded, group) {
    const r = new Request(this, this._nextId(), group ? 'print_job_group' : 'print_job');
    const job = new PrintJob(r, group);
    encoded.catch(() => {});
    Promise.resolve().then(() => this.#ready()).then(() => encoded).then((payload) => {
      if (r.ended) return;
      this.#ready();
      this.#requests.set(r.id, r);
      this.#ws.send(frame(payload, r.id, group));
    }).catch((err) => {
      r.ended = true;
      r.onLost(err);
    });
    return job;
  }

  // Prints one job: {printer, raw, copies} or {printer, files}.
  print(job) {
    return this.#sendPackage(encodePrintJob(job), false);
  }

  // Prints several jobs as one group; each job's statuses carry its index.
  printGroup(jobs) {
    return this.#sendPackage(encodePrintJobGroup(jobs), true);
  }

  // Opens a serial port; resolves when the port is open. An AbortSignal
  // (options.signal) gives up at once: the promise rejects with its reason.
  openSerial(options) {
    let line;
    try {
      line = serialLine(options ?? {}, 'serial');
    } catch (err) {
      return Promise.reject(err);
    }
    const end = options.end ?? '\r\n';
    if (typeof end !== 'string' || end === '') return Promise.reject(new TypeError('serial: end must be a non-empty text'));
    const signal = options.signal;
    const abortReason = () => signal.reason ?? new DOMException('The serial port was not opened: aborted', 'AbortError');
    if (signal?.aborted) return Promise.reject(abortReason());
    let session;
    try {
      session = new SerialSession(this._start(Request, 'serial', { ...line, end }), options.flowControl ?? 'none');
    } catch (err) {
      return Promise.reject(err);
    }
    if (!signal) return session.opened;
    const onAbort = () => session._abort(abortReason());
    signal.addEventListener('abort', onAbort, { once: true });
    return session.opened.finally(() => signal.removeEventListener('abort', onAbort));
  }

  // Scans one image; resolves with a Blob of the JPEG or PNG file.
  scan(options) {
    const o = options ?? {};
    if (typeof o.scanner !== 'string' || o.scanner === '') return Promise.reject(new TypeError('scan: scanner is required'));
    try {
      checkInt(o.resolution, 'scan: resolution', 1, 0x7fffffff);
      const data = {
        scanner_name: o.scanner,
        pixel_mode: pick({ gray: 0, color: 1 }, o.pixelMode ?? 'color', 'scan: pixelMode'),
        resolution: o.resolution,
        output_image_format: pick({ jpeg: 0, png: 1 }, o.format ?? 'jpeg', 'scan: format'),
      };
      return this._start(ScanRequest, 'scan_job', data).result.promise;
    } catch (err) {
      return Promise.reject(err);
    }
  }
}

export default Zelvio;
