// Types of the Zelvio client (zelvio.js).

export declare const DEFAULT_HOST: string;
export declare const DEFAULT_PORT: number;
/** The service's plain-HTTP probe port (23444). */
export declare const DEFAULT_PROBE_PORT: number;
/** This library's version; the service's version shares its first numbers. */
export declare const VERSION: string;

/** The stable codes of errors; `message` keeps the service's exact text. */
export type ServiceErrorCode =
  | 'cancelled' | 'aborted' | 'unsupported' | 'not_in_progress' | 'job_not_found'
  | 'disabled_by_policy' | 'printer_not_found' | 'timeout' | 'print_failed'
  | 'scanner_not_found' | 'malformed' | 'service_error';
export type ConnectionErrorCode =
  | 'refused' | 'not_running' | 'not_trusted' | 'permission_denied' | 'permission_prompt'
  | 'insecure_page' | 'connection_lost' | 'closed' | 'not_connected' | 'not_accepted'
  | 'too_many_pages' | 'bad_address' | 'stopped';
/** The stable code of a service's error text. */
export declare function errorCode(text: string): ServiceErrorCode;

/** An error reply of the service; `message` is the service's own text. */
export declare class ZelvioError extends Error {
  readonly name: 'ZelvioError' | 'ZelvioJobError';
  readonly requestId: string;
  readonly code: ServiceErrorCode;
  /** In a group: the position of the job that failed. */
  jobIndex?: number;
  /** On a print job's error: the job's result. */
  result?: JobResult;
}

/** A print job that ended cancelled or aborted (`code`), with its result. */
export declare class ZelvioJobError extends ZelvioError {
  readonly code: 'cancelled' | 'aborted';
  readonly result: JobResult;
}

/** The connection is not there: never made, lost, or closed. */
export declare class ZelvioConnectionError extends Error {
  readonly code: ConnectionErrorCode;
  /** The WebSocket close status (1006 when the browser saw no close frame). */
  readonly closeCode: number;
  readonly reason: string;
  /** On a print job in flight when the connection went: its unfinished
   * spooler jobs, to follow again with `zelvio.follow()`. */
  spoolerJobs?: SpoolerJob[];
}

/** The service refused this site (close status 4403, reason "Forbidden"). */
export declare class ZelvioRefusedError extends ZelvioConnectionError {}

/** Nothing answers: not installed or not running (code "not_running"), or
 * running but its certificate is not trusted by this browser (code
 * "not_trusted", told by the plain-HTTP probe). */
export declare class ZelvioNotRunningError extends ZelvioConnectionError {
  readonly code: 'not_running' | 'not_trusted';
  /** false when the service runs but is not trusted; null when it does not answer. */
  readonly trusted: false | null;
  /** The running service's version (not trusted), else null. */
  readonly serviceVersion: string | null;
}

/** The browser keeps this page from the local machine (local network access):
 * the permission is denied, its prompt unanswered, or the page is not served
 * over HTTPS. */
export declare class ZelvioPermissionError extends ZelvioConnectionError {
  readonly permission: 'denied' | 'prompt' | 'insecure';
}

export type Unsubscribe = () => void;

declare class Emitter<Events extends Record<string, unknown[]>> {
  on<E extends keyof Events & string>(event: E, listener: (...args: Events[E]) => void): Unsubscribe;
  once<E extends keyof Events & string>(event: E, listener: (...args: Events[E]) => void): Unsubscribe;
  off<E extends keyof Events & string>(event: E, listener: (...args: Events[E]) => void): void;
}

// --- Printer targets -------------------------------------------------------

export type PrinterTarget =
  | { type: 0 }
  | { type: 1; name: string; duplex: 0 | 1 | 2 | 3; paper?: string; tray?: string; use_default?: boolean }
  | { type: 2; port: string }
  | { type: 3; port: string; baud_rate: number; data_bits: number; flow_control: number; parity: number; stop_bits: number }
  | { type: 4; ip?: string; dns?: string; port: number }
  | { type: 5 };

export type Duplex = 'default' | 'simplex' | 'long-edge' | 'short-edge';
export type DataBits = 8 | 7 | 6 | 5;
export type FlowControl = 'none' | 'xonxoff' | 'hardware';
export type Parity = 'none' | 'odd' | 'even' | 'mark' | 'space';
export type StopBits = 1 | 1.5 | 2;

/** A paper size the driver does not list; inches when no unit is given. */
export interface CustomPaper {
  width: number;
  height: number;
  unit?: 'mm' | 'cm' | 'in';
}

export interface InstalledPrinterOptions {
  duplex?: Duplex;
  /** A paper name of the printer ("A4", "Letter", ...) or a custom size. */
  paper?: string | CustomPaper;
  /** A paper source (tray) name of the printer. */
  tray?: string;
  /** Print on the default printer when this one cannot be selected. */
  useDefault?: boolean;
}

export interface SerialLine {
  /** Device, e.g. "/dev/ttyUSB0". */
  port: string;
  baudRate: number;
  /** Default 8. */
  dataBits?: DataBits;
  /** Default "none". */
  flowControl?: FlowControl;
  /** Default "none". */
  parity?: Parity;
  /** Default 1. */
  stopBits?: StopBits;
}

export interface NetworkPrinterOptions {
  ip?: string;
  dns?: string;
  /** Default 9100. */
  port?: number;
}

export declare const printers: {
  default(): PrinterTarget;
  installed(name: string, options?: InstalledPrinterOptions): PrinterTarget;
  parallel(port: string): PrinterTarget;
  serial(options: SerialLine): PrinterTarget;
  network(options: NetworkPrinterOptions): PrinterTarget;
  userSelected(): PrinterTarget;
};

// --- Files -------------------------------------------------------------------

/** A fetch Response is read to its end (a failed one is refused). */
export type PrintData = string | Uint8Array | ArrayBuffer | ArrayBufferView | Blob | Response;

export interface FileOptions {
  /** Copies of this file (default 1). */
  copies?: number;
  /** Files print in ascending position (default: their place in the list). */
  position?: number;
}

/** A file of a job, made by the `files` builders. */
export interface PrintFile {
  readonly kind: 'file';
  /** The name the service sees (markers and extension included). */
  readonly name: string;
  readonly copies?: number;
  readonly position?: number;
}

export interface PictureOptions extends FileOptions {
  /** Size on paper in inches; height is used only with width. */
  width?: number;
  height?: number;
  /** Distance from the left and top of the printable area, in inches. */
  x?: number;
  y?: number;
  orientation?: 'portrait' | 'landscape';
}

export type PageRange = string | Array<number | [number, number]>;

export interface PdfOptions extends FileOptions {
  /** Pages in the order to print, e.g. "1-3,5" or [[1, 3], 5]; default all. */
  range?: PageRange;
  reverse?: boolean;
  grayscale?: boolean;
  annotations?: boolean;
  /** Clockwise. */
  rotation?: 0 | 90 | 180 | 270;
  /** Turn pages wider than high (with rotation 0). */
  autoRotate?: boolean;
  /** Centre pages printed at actual size. */
  autoCenter?: boolean;
  /** Default "actual". */
  sizing?: 'actual' | 'fit';
  /** Two passes with a pause in which the user turns the sheets over. */
  manualDuplex?: boolean;
  duplexMessage?: string;
  /** The document password in the protected form the service decrypts. */
  password?: string;
}

/** A word-processor document (.doc, .docx, .odt, .rtf), converted to PDF by LibreOffice. */
export interface WordDocumentOptions extends FileOptions {
  range?: PageRange;
  reverse?: boolean;
  manualDuplex?: boolean;
  duplexMessage?: string;
  password?: string;
}

/** A spreadsheet (.xls, .xlsx), converted to PDF by LibreOffice; pages count in that conversion. */
export interface SpreadsheetOptions extends FileOptions {
  /** First and last page; 0 means from the start / to the end. */
  from?: number;
  to?: number;
  password?: string;
}

/** An HTML document laid out by Chromium; any option makes it a ".whtml". */
export interface HtmlOptions extends FileOptions {
  /** A paper of the printer ("A4") or "Custom.WxH" with mm, cm or in; default the queue's. */
  paper?: string;
  orientation?: 'portrait' | 'landscape';
  /** Millimetres: one number for all four, or each; default Chromium's 1 cm. */
  margins?: number | { top?: number; right?: number; bottom?: number; left?: number };
  /** 0.1 to 2; default 1. */
  scale?: number;
  printBackgrounds?: boolean;
  /** Whether the document's CSS @page size wins; default true without paper. */
  cssPageSize?: boolean;
  range?: PageRange;
  grayscale?: boolean;
}

/** A file an HTML document of the job uses, in a folder ("img/logo.png"); not printed. */
export interface PackageResource {
  readonly kind: 'resource';
  readonly name: string;
}

/** Plain text laid out by the service with a font, alignment and margins. */
export interface TextLayout extends FileOptions {
  orientation?: 'portrait' | 'landscape';
  /** "lines" prints each line as it is, without breaking. Default "left". */
  align?: 'left' | 'center' | 'right' | 'justify' | 'lines';
  font?: string;
  /** Points; default 10. */
  size?: number;
  bold?: boolean;
  italic?: boolean;
  underline?: boolean;
  strikeout?: boolean;
  /** "#rrggbb" or "#rgb"; default black. */
  color?: string;
  /** Inches: one number for all four, or each; default 0.5. */
  margins?: number | { left?: number; top?: number; right?: number; bottom?: number };
}

export declare const files: {
  /** Any file; the extension decides how it prints. */
  file(name: string, data: PrintData, options?: FileOptions): PrintFile;
  picture(name: string, data: PrintData, options?: PictureOptions): PrintFile;
  pdf(name: string, data: PrintData, options?: PdfOptions): PrintFile;
  /** A word-processor document with a page range, copies, manual duplex or a password. */
  wordDocument(name: string, data: PrintData, options?: WordDocumentOptions): PrintFile;
  /** A spreadsheet with the pages from/to and a password. */
  spreadsheet(name: string, data: PrintData, options?: SpreadsheetOptions): PrintFile;
  /** Plain text laid out with a font, alignment, colour and margins. */
  text(name: string, text: string, layout?: TextLayout): PrintFile;
  /** An HTML document; its pictures, fonts and style sheets go in as resources. */
  html(name: string, data: PrintData, options?: HtmlOptions): PrintFile;
  /** A file the job's HTML documents use, named by its relative path. */
  resource(path: string, data: PrintData): PackageResource;
};

export interface RawJob {
  printer: PrinterTarget;
  /** Printer commands, sent unchanged. */
  raw: PrintData;
  copies?: number;
}

export interface FilesJob {
  printer: PrinterTarget;
  files: Array<PrintFile | PackageResource | ({ name: string; data: PrintData } & FileOptions)>;
}

export type Job = RawJob | FilesJob;

export declare function zip(entries: Array<{ name: string; data: Uint8Array }>): Uint8Array;
export declare function encodePrintJob(job: Job): Promise<Uint8Array>;
export declare function encodePrintJobGroup(jobs: Job[]): Promise<Uint8Array>;
export declare function frame(payload: Uint8Array, id: string, group?: boolean): Uint8Array;

// --- Replies -----------------------------------------------------------------

/** The bits of a status word, by name (the service joins the names of the
 * set bits in "state-description"). */
export declare const JobState: {
  readonly PAUSED: 0x1; readonly ERROR: 0x2; readonly PENDING_DELETION: 0x4; readonly PAPER_JAM: 0x8;
  readonly PAPER_OUT: 0x10; readonly MANUAL_FEED: 0x20; readonly PAPER_PROBLEM: 0x40; readonly OFFLINE: 0x80;
  readonly IO_ACTIVE: 0x100; readonly BUSY: 0x200; readonly PRINTING: 0x400; readonly OUTPUT_BIN_FULL: 0x800;
  readonly NOT_AVAILABLE: 0x1000; readonly WAITING: 0x2000; readonly PROCESSING: 0x4000;
  readonly INITIALIZING: 0x8000; readonly WARMING_UP: 0x10000; readonly TONER_LOW: 0x20000;
  readonly NO_TONER: 0x40000; readonly PAGE_PUNT: 0x80000; readonly USER_INTERVENTION: 0x100000;
  readonly OUT_OF_MEMORY: 0x200000; readonly DOOR_OPEN: 0x400000; readonly SERVER_UNKNOWN: 0x800000;
  readonly POWER_SAVE: 0x1000000;
};
export type JobStateName = keyof typeof JobState;
/** The names of the bits set in a status word, in the service's order. */
export declare function jobStateNames(word: number): JobStateName[];

/** How a spooler job or a print job ended. */
export type JobOutcome = 'completed' | 'cancelled' | 'aborted';

/** One status of a spooler job, as the service reports it, with the state as names. */
export interface JobStatus {
  id: number | null;
  /** The status word (see JobState); 0 for a completed job's last status. */
  state: number | null;
  'state-description': string | null;
  'completed-pages': number | null;
  'date-completed': string | null;
  'date-creation': string | null;
  'date-processing': string | null;
  name: string | null;
  printer: string | null;
  'total-pages': number | null;
  user: string | null;
  paper: string | null;
  priority: number | null;
  /** In a group: the position of the job. */
  client_job_index?: number;
  /** The names of the set bits of `state`. */
  states: JobStateName[];
  /** The spooler job's last status: it has left the queue. */
  final: boolean;
  /** How it left the queue (on the last status only). */
  outcome: JobOutcome | null;
}

/** A spooler job of a print job: follow it again with `zelvio.follow()`. */
export interface SpoolerJob {
  printer: string;
  id: number;
  final?: boolean;
  last?: JobStatus | null;
}

/** How a print job ended: aborted when a spooler job was aborted or the
 * service failed the job, else cancelled when one was cancelled, else
 * completed. */
export interface JobResult {
  outcome: JobOutcome;
  /** The last status of each spooler job. */
  statuses: JobStatus[];
  /** The last of them (null when no spooler job was followed). */
  last: JobStatus | null;
  unwatched: UnwatchedFile[];
  /** The service's error when it failed or cancelled the job. */
  error?: ZelvioError;
}

/** A file printed whose spooler job cannot be followed (ports, network printers). */
export interface UnwatchedFile {
  /** The file's name as the page gave it. */
  file: string;
  description: string;
  jobIndex?: number;
}

declare class JobTracker<Extra extends Record<string, unknown[]>> extends Emitter<{
  status: [JobStatus];
  error: [Error];
  done: [JobResult];
} & Extra> {
  /** How the job ended; rejects only when the connection went (or following stopped). */
  readonly result: Promise<JobResult>;
  /** Resolves with the result when the job completed; rejects with a
   * `ZelvioJobError` (code "cancelled" or "aborted") otherwise, with the
   * service's `ZelvioError` when it failed the job, or with the connection
   * error (carrying `spoolerJobs`) when the connection went. */
  readonly done: Promise<JobResult>;
  readonly statusList: JobStatus[];
  readonly unwatched: UnwatchedFile[];
  /** The spooler jobs seen so far, with their last status. */
  readonly spoolerJobs: SpoolerJob[];
  /** Every status from the first, as they arrive; ends with the job. */
  statuses(): AsyncIterableIterator<JobStatus>;
  [Symbol.asyncIterator](): AsyncIterableIterator<JobStatus>;
}

export declare class PrintJob extends JobTracker<{
  started: [];
  unwatched: [UnwatchedFile];
  jobError: [ZelvioError];
}> {
  readonly id: string;
  readonly group: boolean;
  readonly finished: boolean;
  /** The package was read and printing starts. */
  readonly started: Promise<void>;
  /** In a group: the jobs that failed while the others went on. */
  readonly errors: ZelvioError[];
  /** Asks the service to cancel the job ("print_job_cancel"); resolves once
   * it has. Rejects with code "not_in_progress" when the job has ended, and
   * "unsupported" for a service without the request. */
  cancel(): Promise<void>;
}

/** Spooler jobs followed again by their ids (`zelvio.follow()`). */
export declare class FollowedJob extends JobTracker<Record<never, never>> {
  readonly jobs: SpoolerJob[];
  readonly interval: number;
  stop(): void;
}

/** A printer record of an event or of detail level 1 (kebab-case keys). */
export interface PrinterRecord {
  name: string | null;
  'driver-name': string | null;
  'port-name': string | null;
  [key: string]: string | number | boolean | null | Array<string | number>;
}

export interface PrinterEvent {
  /** The change flags: 1 created, 4 deleted, other bits modified. */
  event: number;
  update: PrinterRecord;
}

/** Survives a reconnect: it is made again (event "resumed"). */
export declare class PrinterSubscription extends Emitter<{
  event: [PrinterEvent];
  error: [Error];
  close: [Error | undefined];
  resumed: [];
}> {
  readonly id: string;
  /** The service accepted the subscription. */
  readonly ready: Promise<void>;
  readonly closed: Promise<void>;
  [Symbol.asyncIterator](): AsyncIterableIterator<PrinterEvent>;
  close(): Promise<void>;
}

/** Detail level 0 of a printer. */
export interface PrinterDetails {
  name: string;
  default: boolean;
  XDPI: number;
  YDPI: number;
  isLocal: boolean;
  isNetwork: boolean;
  isShared: boolean;
  connected: boolean;
  BIDIEnabled: boolean;
  trays: string[];
  papers: string[];
  port: string;
  duplex: boolean;
}

export interface SerialOptions extends SerialLine {
  /** Received data is delivered once it holds this marker; default "\r\n". */
  end?: string;
  /** Gives up opening at once when aborted (the promise rejects with its reason). */
  signal?: AbortSignal;
}

export interface SerialData {
  /** The text, or null when the bytes are not UTF-8. */
  text: string | null;
  bytes: Uint8Array;
}

export declare class SerialSession extends Emitter<{
  data: [SerialData];
  error: [Error];
  close: [Error | undefined];
}> {
  readonly id: string;
  readonly flowControl: FlowControl;
  readonly isOpen: boolean;
  readonly closed: Promise<void>;
  /** Text goes as its UTF-8 bytes; bytes go unchanged (sent base64). */
  write(data: string | Uint8Array | ArrayBuffer | ArrayBufferView): void;
  /** The control lines: only on a port opened without flow control. */
  setRts(on: boolean): void;
  setDtr(on: boolean): void;
  cts(): Promise<boolean>;
  dsr(): Promise<boolean>;
  close(): Promise<void>;
}

export interface ScanOptions {
  /** A name from `scanners()`. */
  scanner: string;
  /** Dots per inch. */
  resolution: number;
  /** Default "color". */
  pixelMode?: 'gray' | 'color';
  /** Default "jpeg". */
  format?: 'jpeg' | 'png';
}

export interface ServiceIdentity {
  name: string;
  version: string;
}

export declare function localNetworkPermission(): Promise<'granted' | 'denied' | 'prompt' | 'unknown'>;
/** plain: ask on the plain-HTTP probe port (default 23444) instead of HTTPS. */
export declare function probe(options?: { host?: string; port?: number; timeout?: number; plain?: boolean }): Promise<ServiceIdentity | null>;
/** True when the service's version does not fit `clientVersion` (default VERSION). */
export declare function versionMismatch(serviceVersion: string | null, clientVersion?: string): boolean;

export interface ZelvioOptions {
  /** Default "localhost". */
  host?: string;
  /** Default 23443. */
  port?: number;
  /** The plain-HTTP probe port that tells "not trusted" from "not running"
   * (default 23444; null: do not ask). */
  probePort?: number | null;
  /** Reconnect with back-off when an open connection is lost, and keep
   * trying after a failed first `open()` (default true). */
  reconnect?: boolean;
  /** First and longest wait between attempts, in ms (250 and 10000). */
  minDelay?: number;
  maxDelay?: number;
}

export type ConnectionState = 'closed' | 'connecting' | 'open' | 'reconnecting';

export declare class Zelvio extends Emitter<{
  state: [ConnectionState];
  open: [string];
  close: [ZelvioConnectionError];
  reconnecting: [{ attempt: number; delay: number; error: Error }];
  error: [Error];
  versionMismatch: [{ service: string; client: string; message: string }];
}> {
  constructor(options?: ZelvioOptions);
  /** Opens a connection and waits for the service's greeting; one attempt. */
  static connect(options?: ZelvioOptions): Promise<Zelvio>;
  readonly host: string;
  readonly port: number;
  readonly url: string;
  readonly state: ConnectionState;
  /** The service's version from its greeting (null before). */
  readonly version: string | null;
  /** The service's version does not fit this library's (a warning is logged). */
  readonly versionMismatch: boolean;
  /** Why the last attempt failed (null once open). */
  readonly lastError: ZelvioConnectionError | null;
  /** Rejects when the first attempt fails; with reconnect on it keeps trying
   * (state "reconnecting", event "open" once through). */
  open(): Promise<string>;
  close(): void;

  request(type: string, data?: object): Promise<unknown>;
  ping(): Promise<void>;
  about(): Promise<string>;
  fonts(): Promise<string[]>;
  serialPorts(): Promise<string[]>;
  scanners(): Promise<string[]>;
  printers(): Promise<string[]>;
  printerDetails(options?: { detailLevel?: 0 }): Promise<PrinterDetails[]>;
  printerDetails(options: { detailLevel: 1 }): Promise<PrinterRecord[]>;
  onPrinterCreation(): PrinterSubscription;
  onPrinterModification(): PrinterSubscription;
  onPrinterDeletion(): PrinterSubscription;

  /** The state of one spooler job of this user ("print_job_state"). */
  jobState(job: SpoolerJob): Promise<JobStatus>;
  /** Follows spooler jobs again until each has left the queue. */
  follow(jobs: SpoolerJob | SpoolerJob[], options?: { interval?: number }): FollowedJob;
  print(job: Job): PrintJob;
  printGroup(jobs: Job[]): PrintJob;
  openSerial(options: SerialOptions): Promise<SerialSession>;
  scan(options: ScanOptions): Promise<Blob>;
}

export default Zelvio;
