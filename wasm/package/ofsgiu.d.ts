// SGI images in memory: read, described and written by libofsgiu compiled to
// WebAssembly. Every call but toImageData waits for the core on its first use.

/** An image: samples interleaved (channels per pixel side by side), rows from the top. */
export interface SgiImage {
  width: number;
  height: number;
  channels: number;
  /** 8 for a Uint8Array of samples, 16 for a Uint16Array. */
  bitsPerSample: 8|16;
  /** IMAGENAME, up to its first zero byte. */
  imageName: string;
  data: Uint8Array|Uint16Array;
}

/** The header's facts. */
export interface SgiInfo {
  width: number;
  height: number;
  channels: number;
  bitsPerSample: 8|16;
  imageName: string;
  /** true for run-length storage, false for verbatim. */
  rle: boolean;
}

export interface ReadOptions {
  /** Refuse, before decoding, an image of more bytes of samples than this. */
  maxBytes?: number;
}

export interface WriteOptions {
  /** Run-length storage (default: verbatim). */
  rle?: boolean;
  /** IMAGENAME, at most 79 bytes of UTF-8 (default: the image's imageName). */
  name?: string;
}

/** What write needs of an image; the depth follows the data's type. */
export interface SgiImageInput {
  width: number;
  height: number;
  channels: number;
  data: Uint8Array|Uint8ClampedArray|Uint16Array;
  imageName?: string;
}

/** An image as a canvas takes it: 8-bit RGBA. */
export interface RgbaImage {
  width: number;
  height: number;
  data: Uint8ClampedArray;
}

/** A failure of the library, with its message ("memory: " and the reason). */
export class SgiError extends Error {
  /** The library's result code: -4 not SGI, -5 truncated or damaged, -7 too large, ... */
  code: number;
  /** The message without the name of the source. */
  reason: string;
}

export type Bytes = Uint8Array|ArrayBuffer|ArrayBufferView;

export function read(bytes: Bytes, options?: ReadOptions): Promise<SgiImage>;
export function info(bytes: Bytes): Promise<SgiInfo>;
export function write(image: SgiImageInput, options?: WriteOptions): Promise<Uint8Array>;
/** An ImageData where the platform has one, else a record of the same fields. */
export function toImageData(image: SgiImageInput): ImageData|RgbaImage;
