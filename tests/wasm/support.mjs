// What the package's tests share: the corpus, and libofsgiu's own answers
// (reference.py through the build's Python module) to compare with.
import {spawnSync} from 'node:child_process';
import {existsSync, mkdtempSync, readFileSync, rmSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';

export const corpus = process.env.OFSGIU_CORPUS;

// [{file, load, width, height, requestBpp, crc32}] of tests/corpus/MANIFEST.tsv.
export function manifest() {
  const lines = readFileSync(path.join(corpus, 'MANIFEST.tsv'), 'utf8').trim().split('\n');
  const names = lines[0].split('\t');
  return lines.slice(1).map((line) => {
    const fields = Object.fromEntries(line.split('\t').map((v, i) => [names[i], v]));
    return {
      file: fields.file,
      load: Number(fields.load),
      width: Number(fields.width),
      height: Number(fields.height),
      requestBpp: Number(fields.requestBpp),
      crc32: fields.crc32
    };
  });
}

// libofsgiu's answer for each file: {width, height, channels, bits, imageName, rle,
// samples (Uint8Array or Uint16Array), samples8 (at 8 bits)} or {message, code}.
export function reference(files) {
  const out = mkdtempSync(path.join(tmpdir(), 'ofsgiu-reference-'));
  try {
    const run = spawnSync(
        '/usr/bin/python3',
        [
          process.env.OFSGIU_REFERENCE, '--python-dir', process.env.OFSGIU_PYTHON_DIR, '--out', out,
          ...files
        ],
        {encoding: 'utf8'});
    if (run.status !== 0) throw new Error('reference.py failed: ' + run.stderr);
    return files.map((_, i) => {
      const answer = JSON.parse(readFileSync(path.join(out, i + '.json'), 'utf8'));
      const raw = path.join(out, i + '.raw');
      if (existsSync(raw)) {
        const bytes = readFileSync(raw);
        const copy = new Uint8Array(bytes.length);
        copy.set(bytes);
        answer.samples = answer.bits === 16 ? new Uint16Array(copy.buffer) : copy;
        answer.samples8 = new Uint8Array(readFileSync(raw + '8'));
      }
      return answer;
    });
  } finally {
    rmSync(out, {recursive: true, force: true});
  }
}

// The first index where two sample arrays differ, or -1.
export function firstDifference(a, b) {
  if (a.length !== b.length) return Math.min(a.length, b.length);
  for (let i = 0; i < a.length; i++)
    if (a[i] !== b[i]) return i;
  return -1;
}

// CRC-32 as zlib computes it (Node's zlib.crc32 is newer than Debian 12's Node 18).
const crcTable = Array.from({length: 256}, (_, n) => {
  let c = n;
  for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
  return c >>> 0;
});
export function crc32(bytes) {
  let c = 0xffffffff;
  for (const b of bytes) c = crcTable[(c ^ b) & 0xff] ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}
