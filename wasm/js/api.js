// The package's JavaScript over the WebAssembly core (createCore, which the
// build puts before this file): bytes in, records out, and every failure of
// the library as an SgiError with its message.

const OFSGIU_ERR_ARGUMENT = -1;
const OFSGIU_ERR_NO_MEMORY = -8;

// Offsets of the fields of sgiw_result (wasm/src/glue.cpp asserts them).
const R_CODE = 0, R_WIDTH = 4, R_HEIGHT = 8, R_CHANNELS = 12, R_BITS = 16, R_RLE = 20, R_DATA = 24,
      R_BYTES = 28, R_REASON = 32, R_NAME = 40, R_MESSAGE = 124;
const NAME_BYTES = 84, MESSAGE_BYTES = 512;

class SgiError extends Error {
  constructor(message, code, reason) {
    super(message);
    this.name = 'SgiError';
    this.code = code;      // the library's result code, negative
    this.reason = reason;  // the message without its "memory: " label
  }
}

let corePromise = null;

// One instance, made on the first call; one whose run was aborted (memory
// gone) is dropped, and the next call makes another.
function core() {
  if (corePromise === null) {
    corePromise = createCore({print() {}, printErr() {}})
                      .then((m) => ({m, resultSize: m._sgiw_result_size()}), (e) => {
                        corePromise = null;
                        throw e;
                      });
  }
  return corePromise;
}

function bytesOf(input) {
  if (input instanceof Uint8Array) return input;
  if (input instanceof ArrayBuffer) return new Uint8Array(input);
  if (ArrayBuffer.isView(input))
    return new Uint8Array(input.buffer, input.byteOffset, input.byteLength);
  throw new SgiError(
      'not bytes: give a Uint8Array, an ArrayBuffer or a view of one', OFSGIU_ERR_ARGUMENT,
      'not bytes');
}

function cString(heap, at, room) {
  let end = at;
  while (end < at + room && heap[end] !== 0) end++;
  return new TextDecoder('utf-8').decode(heap.subarray(at, end));
}

// Runs `body(m, result, at)` on a result record and `bytes`: copied into the
// core's memory at `at` when `copy` is true, else read by the core through
// sgiwFetch, piece by piece (at is 0). Gives `take(m, result, u32)` of a
// success; both blocks are freed on every path.
async function call(bytes, copy, body, take) {
  const {m, resultSize} = await core();
  let result = 0, at = 0, alive = true;
  try {
    result = m._malloc(resultSize);
    at = copy && bytes.length ? m._malloc(bytes.length) : 0;
    if (result === 0 || (copy && bytes.length && at === 0)) {
      throw new SgiError('memory: out of memory', OFSGIU_ERR_NO_MEMORY, 'out of memory');
    }
    if (copy) m.HEAPU8.set(bytes, at);
    m.sgiwFetch = (offset, out, count) => m.HEAPU8.set(bytes.subarray(offset, offset + count), out);
    let code;
    try {
      code = body(m, result, at);
    } finally {
      m.sgiwFetch = null;
    }
    const u32 = new Uint32Array(m.HEAPU8.buffer, result, R_MESSAGE / 4);
    if (code !== 0) {
      const offset = Math.min(u32[R_REASON / 4], MESSAGE_BYTES);
      const message = cString(m.HEAPU8, result + R_MESSAGE, MESSAGE_BYTES);
      const reason = cString(m.HEAPU8, result + R_MESSAGE + offset, MESSAGE_BYTES - offset);
      throw new SgiError(message, code, reason);
    }
    return take(m, result, u32);
  } catch (e) {
    if (e instanceof SgiError) throw e;
    // The core aborted (an allocation failed where the library could not
    // say so): this instance is done, the next call makes another.
    alive = false;
    corePromise = null;
    throw new SgiError(
        'memory: out of memory (' + String((e && e.message) || e) + ')', OFSGIU_ERR_NO_MEMORY,
        'out of memory');
  } finally {
    if (alive && result !== 0) {
      m._sgiw_release(result);
      m._free(result);
    }
    if (alive && at !== 0) m._free(at);
  }
}

function facts(m, result, u32) {
  return {
    width: u32[R_WIDTH / 4],
    height: u32[R_HEIGHT / 4],
    channels: u32[R_CHANNELS / 4],
    bitsPerSample: u32[R_BITS / 4],
    imageName: cString(m.HEAPU8, result + R_NAME, NAME_BYTES),
  };
}

// The header's facts: {width, height, channels, bitsPerSample, imageName, rle}.
async function info(bytes) {
  const input = bytesOf(bytes);
  return call(
      input, false, (m, result) => m._sgiw_info(input.length, result),
      (m, result, u32) => Object.assign(facts(m, result, u32), {rle: u32[R_RLE / 4] !== 0}));
}

// The whole image: {width, height, channels, bitsPerSample, imageName, data},
// data a Uint8Array or Uint16Array of interleaved samples, rows from the top.
// options.maxBytes refuses, before decoding, images of more bytes of samples.
async function read(bytes, options = {}) {
  const input = bytesOf(bytes);
  const limit = options.maxBytes ? Math.min(options.maxBytes, 0xFFFFFFFF) >>> 0 : 0;
  let data = null, rows = null;
  return call(input, false, (m, result) => {
    // The core hands over the shape, then each row from the top.
    m.sgiwStart = (width, height, channels, bits) => {
      try {
        const n = width * height * channels;
        data = bits === 16 ? new Uint16Array(n) : new Uint8Array(n);
      } catch (e) {
        return false;
      }
      rows = new Uint8Array(data.buffer);
      return true;
    };
    m.sgiwRow = (y, row, size) => rows.set(m.HEAPU8.subarray(row, row + size), y * size);
    try {
      return m._sgiw_read(input.length, limit, result);
    } finally {
      m.sgiwStart = m.sgiwRow = null;
    }
  }, (m, result, u32) => Object.assign(facts(m, result, u32), {data}));
}

// The bytes of an SGI file of `image` ({width, height, channels, data,
// imageName}), at 8 or 16 bits as its data's type says; options.rle for
// run-length storage, options.name for IMAGENAME (else image.imageName).
async function write(image, options = {}) {
  if (!image || typeof image !== 'object') {
    throw new SgiError('no image', OFSGIU_ERR_ARGUMENT, 'no image');
  }
  const {width, height, channels, data} = image;
  let bits;
  if (data instanceof Uint16Array)
    bits = 16;
  else if (data instanceof Uint8Array || data instanceof Uint8ClampedArray)
    bits = 8;
  else {
    throw new SgiError(
        'image data is neither a Uint8Array nor a Uint16Array', OFSGIU_ERR_ARGUMENT,
        'image data is neither a Uint8Array nor a Uint16Array');
  }
  const dims = [width, height, channels];
  if (!dims.every((n) => Number.isInteger(n) && n >= 0 && n <= 0xFFFFFFFF)) {
    throw new SgiError(
        'image size is not three whole numbers', OFSGIU_ERR_ARGUMENT,
        'image size is not three whole numbers');
  }
  if (data.length !== width * height * channels) {
    const reason = 'image data holds ' + data.length + ' samples, not ' + width + ' x ' + height +
        ' x ' + channels;
    throw new SgiError(reason, OFSGIU_ERR_ARGUMENT, reason);
  }
  const name = options.name !== undefined ? options.name : (image.imageName || '');
  const nameBytes = new TextEncoder().encode(String(name));
  // Samples, then the name and its zero, in one block.
  const samples = new Uint8Array(data.buffer, data.byteOffset, data.byteLength);
  const block = new Uint8Array(samples.length + nameBytes.length + 1 + (bits === 16 ? 1 : 0));
  block.set(samples, 0);
  const nameAt = samples.length;
  block.set(nameBytes, nameAt);
  return call(
      block, true,
      (m, result, at) => m._sgiw_write(
          at, width, height, channels, bits, options.rle ? 1 : 0, at + nameAt, result),
      (m, result, u32) =>
          new Uint8Array(m.HEAPU8.buffer, u32[R_DATA / 4], u32[R_BYTES / 4]).slice());
}

let to8Table = null;

// RGBA of 8 bits for a canvas: gray spread to RGB, an opaque alpha where
// the image has none, of 5 or more channels the first 4; 16-bit samples v
// as (v * 255 + 32767) / 65535, rounded down, the library's rule.
function toImageData(image) {
  const {width, height, channels, data} = image;
  const n = width * height;
  const out = new Uint8ClampedArray(4 * n);
  let src = data;
  if (data instanceof Uint16Array) {
    if (to8Table === null) {
      to8Table = new Uint8Array(65536);
      for (let v = 0; v < 65536; v++) to8Table[v] = Math.floor((v * 255 + 32767) / 65535);
    }
    src = new Uint8Array(data.length);
    for (let i = 0; i < data.length; i++) src[i] = to8Table[data[i]];
  }
  for (let p = 0, s = 0, d = 0; p < n; p++, s += channels, d += 4) {
    if (channels >= 3) {
      out[d] = src[s];
      out[d + 1] = src[s + 1];
      out[d + 2] = src[s + 2];
      out[d + 3] = channels >= 4 ? src[s + 3] : 255;
    } else {
      out[d] = out[d + 1] = out[d + 2] = src[s];
      out[d + 3] = channels === 2 ? src[s + 1] : 255;
    }
  }
  if (typeof ImageData === 'function') return new ImageData(out, width, height);
  return {width, height, data: out, colorSpace: 'srgb'};
}
