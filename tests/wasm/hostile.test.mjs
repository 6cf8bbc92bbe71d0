// Damaged and hostile files: each read in a worker thread, which must answer
// with the library's failure (the same message and code as libofsgiu's
// native read) before a generous deadline, and is ended if it does not.
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {Worker} from 'node:worker_threads';
import {read, SgiError} from 'ofsgiu';

import {corpus, reference} from './support.mjs';

// Far above any honest read of these files; only a reader that loops or
// gathers without end misses it.
const DEADLINE_MS = 30000;

const valid = (name) => new Uint8Array(readFileSync(path.join(corpus, 'valid', name)));
const be32 = (bytes, at, v) => new DataView(bytes.buffer).setUint32(at, v);
const be16 = (bytes, at, v) => new DataView(bytes.buffer).setUint16(at, v);
function header({storage = 1, bpc = 1, x, y, z}) {
  const h = new Uint8Array(512);
  be16(h, 0, 474);
  h[2] = storage;
  h[3] = bpc;
  be16(h, 4, 3);
  be16(h, 6, x);
  be16(h, 8, y);
  be16(h, 10, z);
  return h;
}
function concat(...parts) {
  const out = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
  let at = 0;
  for (const p of parts) {
    out.set(p, at);
    at += p.length;
  }
  return out;
}

const cases = [
  [
    'a verbatim file cut in half',
    () => {
      const b = valid('tv.rgb');
      return b.slice(0, b.length >> 1);
    }
  ],
  [
    'a run-length file cut in half',
    () => {
      const b = valid('hopper.sgi');
      return b.slice(0, b.length >> 1);
    }
  ],
  [
    'a run-length row starting past the end',
    () => {
      const b = valid('hopper.sgi').slice();
      be32(b, 512 + 4 * 5, 0xFFFFFF00);
      return b;
    }
  ],
  [
    'a run-length row 4 GiB long',
    () => {
      const b = valid('hopper.sgi').slice();
      be32(b, 512 + 4 * 128 * 3 + 4 * 7, 0xFFFFFFFF);
      return b;
    }
  ],
  [
    '65535 x 65535 x 3 run-length, the tables only',
    () => concat(header({x: 65535, y: 65535, z: 3}), new Uint8Array(1 << 16))
  ],
  [
    'rows of nothing but empty packets',
    () => {
      const h = header({x: 64, y: 64, z: 1});
      const tables = new Uint8Array(8 * 64);
      const rows = new Uint8Array(64 * 4096);  // zero counts: packets of no samples
      for (let y = 0; y < 64; y++) {
        be32(tables, 4 * y, 512 + tables.length + 4096 * y);
        be32(tables, 4 * 64 + 4 * y, 4096);
      }
      return concat(h, tables, rows);
    }
  ],
  ['a header of 0 channels', () => header({storage: 0, x: 4, y: 4, z: 0})],
  ['storage 7', () => concat(header({storage: 7, x: 4, y: 4, z: 1}), new Uint8Array(16))],
  ['511 bytes', () => header({x: 4, y: 4, z: 1}).slice(0, 511)],
  [
    'PNG bytes',
    () => concat(
        new Uint8Array([0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A]), new Uint8Array(600))
  ],
  ...['crash-465703f71a0f0094873a3e0e82c9f798161171b8.sgi', 'oiio-bomb-65535.sgi',
      'ossfuzz-5730089102868480.sgi', 'sgi_overrun.bin']
      .map(
          (name) =>
              ['corpus ' + name,
               () => new Uint8Array(readFileSync(path.join(corpus, 'hostile', name)))]),
];

const files = mkdtempSync(path.join(tmpdir(), 'ofsgiu-hostile-'));
const inputs = cases.map(([, make]) => make());
const paths = inputs.map((bytes, i) => {
  const file = path.join(files, i + '.sgi');
  writeFileSync(file, bytes);
  return file;
});
const answers = reference(paths);
rmSync(files, {recursive: true, force: true});

function readInWorker(bytes) {
  return new Promise((resolve, reject) => {
    const worker = new Worker(new URL('./read_worker.mjs', import.meta.url));
    const timer = setTimeout(() => {
      worker.terminate();
      reject(new Error('no answer in ' + DEADLINE_MS + ' ms'));
    }, DEADLINE_MS);
    worker.once('message', (answer) => {
      clearTimeout(timer);
      worker.terminate();
      resolve(answer);
    });
    worker.once('error', (e) => {
      clearTimeout(timer);
      reject(e);
    });
    worker.postMessage(bytes);
  });
}

cases.forEach(([what], i) => {
  test(what, async () => {
    const want = answers[i];
    assert.ok(want.message, 'libofsgiu reads it: not a hostile case');
    const got = await readInWorker(inputs[i]);
    assert.deepEqual(got, {ok: false, message: want.message, code: want.code, name: 'SgiError'});
  });
});

test('a bound on the samples refuses a larger image before decoding it', async () => {
  const bytes = valid('hopper.rgb');  // 128 x 128 x 3
  assert.equal((await read(bytes, {maxBytes: 128 * 128 * 3})).data.length, 128 * 128 * 3);
  await assert.rejects(
      read(bytes, {maxBytes: 128 * 128 * 3 - 1}),
      (e) =>
          e instanceof SgiError && e.code === -7 && /larger than the 49151 bytes/.test(e.message));
});

test('what is not bytes is refused', async () => {
  for (const input of [undefined, 'hopper.rgb', [1, 2, 3], 42]) {
    await assert.rejects(read(input), (e) => e instanceof SgiError && e.code === -1);
  }
});
