// Writes by the package read back by libofsgiu natively, exactly; the
// writer's refusals with the library's messages; toImageData against the
// library's own reduction of 16 bits to 8.
import assert from 'node:assert/strict';
import {mkdtempSync, readFileSync, rmSync, writeFileSync} from 'node:fs';
import {tmpdir} from 'node:os';
import path from 'node:path';
import {test} from 'node:test';
import {read, SgiError, toImageData, write} from 'ofsgiu';

import {corpus, firstDifference, reference} from './support.mjs';

// Samples with runs and noise, so that run-length rows hold both kinds of
// packet; 16-bit ones use both bytes.
function image(width, height, channels, bits, imageName) {
  const data = bits === 16 ? new Uint16Array(width * height * channels) :
                             new Uint8Array(width * height * channels);
  let x = 12345;
  for (let i = 0; i < data.length; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    const run = Math.floor(i / (channels * 9)) % 3 === 0;
    data[i] = run ? (bits === 16 ? 0xA55A : 0x5A) : (bits === 16 ? x >>> 16 : x >>> 24);
  }
  return {width, height, channels, data, imageName};
}

const shapes = [
  [1, 1, 1, 8, ''],
  [3, 2, 2, 8, 'gray and alpha'],
  [300, 7, 3, 8, 'RGB'],
  [17, 33, 4, 16, 'RGBA 16'],
  [5, 4, 5, 16, 'five channels'],
  [256, 3, 1, 16, 'é 名前'],
  [129, 2, 4, 8, 'x'.repeat(79)],
];
const cases = [];
for (const shape of shapes)
  for (const rle of [false, true]) cases.push({shape, rle});

const folder = mkdtempSync(path.join(tmpdir(), 'ofsgiu-write-'));
const written = [];
for (const {shape, rle} of cases) {
  const input = image(...shape);
  const bytes = await write(input, {rle});
  const file = path.join(folder, written.length + '.sgi');
  writeFileSync(file, bytes);
  written.push({input, bytes, file});
}
const answers = reference(written.map((w) => w.file));
rmSync(folder, {recursive: true, force: true});

cases.forEach(({shape, rle}, i) => {
  test(
      `${shape.slice(0, 3).join(' x ')} at ${shape[3]} bits, ${rle ? 'run-length' : 'verbatim'}`,
      async () => {
        const {input, bytes} = written[i];
        const want = answers[i];
        assert.equal(want.message, undefined, want.message);
        assert.deepEqual(
            [want.width, want.height, want.channels, want.bits, want.rle],
            [input.width, input.height, input.channels, shape[3], rle]);
        assert.equal(want.imageName, input.imageName);
        assert.equal(
            firstDifference(want.samples, input.data), -1, 'libofsgiu reads other samples');
        const back = await read(bytes);
        assert.equal(firstDifference(back.data, input.data), -1);
      });
});

// The core reads the caller's bytes by position: a file inside a larger
// buffer, at an odd offset among other bytes, reads as the file alone, through
// each kind of view.
test('a file read from a view into a larger buffer', async () => {
  for (const rle of [false, true]) {
    const input = image(300, 7, 3, 8, 'inside');
    const bytes = await write(input, {rle});
    const buffer = new ArrayBuffer(bytes.length + 20);
    new Uint8Array(buffer).fill(0xEE);
    new Uint8Array(buffer, 7, bytes.length).set(bytes);
    const views = [
      new Uint8Array(buffer, 7, bytes.length),
      new DataView(buffer, 7, bytes.length),
      Buffer.from(buffer, 7, bytes.length),
    ];
    for (const view of views) {
      const back = await read(view);
      assert.equal(firstDifference(back.data, input.data), -1, view.constructor.name);
      assert.equal(back.imageName, 'inside');
    }
  }
});

test('options.name replaces the image\'s name', async () => {
  const bytes = await write(image(2, 2, 1, 8, 'old'), {name: 'new'});
  assert.equal((await read(bytes)).imageName, 'new');
});

test('refusals carry the library\'s message', async () => {
  const refusals = [
    [
      'a name of 80 bytes', image(2, 2, 1, 8, 'x'.repeat(80)), -1,
      'memory: image name longer than 79 bytes'
    ],
    [
      '65536 columns', {width: 65536, height: 1, channels: 1, data: new Uint8Array(65536)}, -7,
      'memory: an SGI file holds at most 65535 x 65535 pixels of 65535 channels; the image is ' +
          '65536 x 1 x 1'
    ],
    [
      'no channels', {width: 2, height: 2, channels: 0, data: new Uint8Array(0)}, -1,
      'memory: image has no channels'
    ],
    [
      'no pixels', {width: 0, height: 5, channels: 3, data: new Uint8Array(0)}, -1,
      'memory: image has no pixels'
    ],
  ];
  for (const [what, input, code, message] of refusals) {
    await assert.rejects(write(input), (e) => {
      assert.ok(e instanceof SgiError, what);
      assert.deepEqual([e.code, e.message], [code, message], what);
      return true;
    });
  }
  // Checked here, before the library sees the samples.
  for (const input
           of [{width: 2, height: 2, channels: 1, data: new Uint8Array(3)},
               {width: 2, height: 2, channels: 1, data: new Float32Array(4)},
               {width: 1.5, height: 2, channels: 1, data: new Uint8Array(3)}, null]) {
    await assert.rejects(write(input), (e) => e instanceof SgiError && e.code === -1);
  }
});

// RGBA as a canvas takes it, from the library's 8-bit samples of the file.
function expectedRgba(samples8, channels, n) {
  const out = new Uint8ClampedArray(4 * n);
  for (let p = 0; p < n; p++) {
    const s = samples8.subarray(p * channels, (p + 1) * channels);
    const rgb = channels >= 3 ? [s[0], s[1], s[2]] : [s[0], s[0], s[0]];
    const alpha = channels === 2 ? s[1] : channels >= 4 ? s[3] : 255;
    out.set([...rgb, alpha], 4 * p);
  }
  return out;
}

test('toImageData: every layout at both depths, 16 bits reduced as the library does', async () => {
  const folder2 = mkdtempSync(path.join(tmpdir(), 'ofsgiu-rgba-'));
  const files = ['hopper.bw', 'hopper16.rgb', 'oiio-rle-16.sgi', 'transparent.sgi'].map(
      (name) => path.join(corpus, 'valid', name));
  // Every 16-bit value, in each layout the corpus lacks.
  const all = new Uint16Array(65536).map((_, i) => i);
  for (const [channels, bits] of [[2, 16], [5, 16], [2, 8]]) {
    const n = Math.floor(65536 / channels);
    const data = bits === 16 ? all.slice(0, n * channels) :
                               new Uint8Array(n * channels).map((_, i) => i * 7);
    const file = path.join(folder2, `${channels}-${bits}.sgi`);
    writeFileSync(file, await write({width: n, height: 1, channels, data}));
    files.push(file);
  }
  const answers2 = reference(files);
  for (const [i, file] of files.entries()) {
    const image = await read(readFileSync(file));
    const rgba = toImageData(image);
    const want = expectedRgba(answers2[i].samples8, image.channels, image.width * image.height);
    assert.deepEqual([rgba.width, rgba.height], [image.width, image.height], file);
    assert.ok(rgba.data instanceof Uint8ClampedArray);
    assert.equal(firstDifference(rgba.data, want), -1, file);
  }
  rmSync(folder2, {recursive: true, force: true});
});
