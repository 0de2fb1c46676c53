// The C API one to one over the WebAssembly build (see include/ktv32.h).
export declare const codes: Readonly<Record<string, number>>;
export declare const resultTexts: Readonly<Record<string, string>>;
export declare const reasonTexts: Readonly<Record<string, string>>;
export declare function resultText(code: number): string;
export declare function reasonText(reason: number): string;
export declare function portDirectory(port: number): string;
export declare const systemClock: () => number;
export interface LoadOptions {
  /** The module: bytes, a URL, or a compiled module (default dist/ktv32.wasm beside capi.js). */
  wasm?: BufferSource | URL | string | WebAssembly.Module;
  /** Milliseconds of a monotonic clock (a test's fake clock). */
  clock?: () => number;
}
export declare function loadModule(options?: LoadOptions): Promise<Capi>;
export declare class Capi {
  ktAcquire(first: number, last: number): number;
  ktRelease(): number;
  ktAbort(port: number): number;
  ktGetParameter(port: number, code: number): number;
  ktSetParameter(port: number, code: number, value: number): number;
  ktSetString(port: number, code: number, text: string): number;
  ktGetFileName(port: number): string;
  ktDriver(port: number): number;
  ktStartTx(port: number, fileName: string, oneKflag: number, batchFlag: number): number;
  ktStartRx(port: number, fileName: string, start: number, batchFlag: number): number;
  ktDebug(level: number): number;
  ktGetMessage(port: number): string | null;
}
