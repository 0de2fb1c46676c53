import type { Capi, LoadOptions } from './capi.js';
export { codes, resultText, reasonText, loadModule } from './capi.js';

/** Anything with bytes in and out. */
export interface Line {
  /** Deliver received bytes to data() and a hang-up to close(); the answer gives the line back. */
  attach(handlers: { data(bytes: Uint8Array): void; close(error?: unknown): void; drain(): void }): () => void;
  /** Bytes to send; a promise settles once the line has taken them. */
  write(bytes: Uint8Array): void | Promise<void>;
  /** Bytes written that have not gone out yet. */
  pending?(): number;
  /** Made ready before the transfer (a port opened, a socket connected). */
  open?(): Promise<void>;
}

export type Protocol = 'xmodem' | 'xmodem-crc' | 'xmodem-1k' | 'ymodem' | 'ymodem-g' | 'zmodem' | 'kermit';
export declare const PROTOCOLS: Readonly<Record<Protocol, { start: number; oneK: number; batch: number }>>;

export interface OutgoingFile {
  name: string;
  data: Uint8Array | ArrayBuffer | ArrayBufferView | Blob | string;
  /** Modification time: a Date, or seconds since 1970. */
  mtime?: Date | number;
}

export interface FileInfo {
  name: string;
  /** Bytes: received and kept, or sent and confirmed. */
  size: number;
  status: 'done' | 'skipped' | 'incomplete';
  complete: boolean;
  /** Why a file was skipped or left incomplete, in the library's words. */
  reason: string;
  mtime: Date | null;
  /** A received file's bytes. */
  data?: Uint8Array;
}

export interface Progress { name: string; bytes: number; size: number; state: number; }

export interface TransferOptions {
  /** One of the seven names ktx uses; default 'zmodem'. */
  protocol?: Protocol;
  /** Aborting sends the protocol's cancel to the peer and rejects with code -318. */
  signal?: AbortSignal;
  onProgress?(p: Progress): void;
  /** Each file as the library finishes with it. */
  onFile?(f: FileInfo): void;
  /** The library's messages. */
  onMessage?(text: string): void;
}

export interface ReceiveOptions extends TransferOptions {
  /** XMODEM: the name the file is received under (default 'received.bin'). */
  name?: string;
}

export interface TransferResult {
  protocol: Protocol;
  sending: boolean;
  files: FileInfo[];
  skipped: FileInfo[];
  seconds: number;
}

export interface Settings {
  timeUnitMs?: number;
  startTimeout?: number;
  padChar?: number;
  waitFactor?: number;
  retries?: number;
  /** Milliseconds the sender holds a file's first packet before its check value (default 0). */
  holdMs?: number;
  debug?: number;
  existing?: 'replace' | 'keep';
  resume?: boolean;
  window?: number;
  escapeControl?: boolean;
}

export declare class TransferError extends Error {
  /** The library's result code (ParErrorCode), e.g. -313. */
  code: number;
  text: string;
  /** The state it ended in (ParErrorState). */
  state: number;
  messages: string[];
  result: TransferResult | null;
}

export interface Timers {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(handle: unknown): void;
}

export declare class Engine {
  static create(options?: LoadOptions & { timers?: Timers }): Promise<Engine>;
  readonly capi: Capi;
  configure(settings: Settings): void;
  send(line: Line, files: OutgoingFile | Blob | Array<OutgoingFile | Blob>, options?: TransferOptions): Promise<TransferResult>;
  receive(line: Line, options?: ReceiveOptions): Promise<TransferResult>;
}

export declare function sharedEngine(options?: LoadOptions): Promise<Engine>;
export declare function configure(settings: Settings): Promise<void>;
export declare function send(line: Line, files: OutgoingFile | Blob | Array<OutgoingFile | Blob>, options?: TransferOptions): Promise<TransferResult>;
export declare function receive(line: Line, options?: ReceiveOptions): Promise<TransferResult>;

export declare function nodeStreamLine(readable: NodeJS.ReadableStream, writable?: NodeJS.WritableStream): Line;
export declare function serialPortLine(port: unknown): Line;
export declare function webSocketLine(ws: WebSocket): Line;
export declare function webSerialLine(port: unknown, options?: { baudRate?: number; bufferSize?: number }): Line;
