// Every file of the corpus through the installed package, against libofsgiu
// read natively (the same samples, 16-bit ones at 16, or the same failure)
// and against what MANIFEST.tsv says the module delivers.
import assert from 'node:assert/strict';
import {readFileSync} from 'node:fs';
import path from 'node:path';
import {test} from 'node:test';
import {info, read, SgiError} from 'ofsgiu';

import {corpus, crc32, firstDifference, manifest, reference} from './support.mjs';

const rows = manifest();
const answers = reference(rows.map((row) => path.join(corpus, row.file)));

// The module's rows: requestBpp / 8 channels, 16-bit samples as their high byte.
function moduleCrc(image, requestBpp) {
  const c = requestBpp / 8, n = image.width * image.height;
  const out = new Uint8Array(n * c);
  for (let p = 0; p < n; p++) {
    for (let k = 0; k < c; k++) {
      const v = image.data[p * image.channels + Math.min(k, image.channels - 1)];
      out[p * c + k] = image.bitsPerSample === 16 ? v >> 8 : v;
    }
  }
  return crc32(out).toString(16).padStart(8, '0');
}

rows.forEach((row, i) => {
  test(row.file, async () => {
    const bytes = readFileSync(path.join(corpus, row.file));
    const want = answers[i];
    if (want.message !== undefined) {
      assert.notEqual(row.load, 1, 'the library refuses a file the module loads');
      for (const call of [read, info]) {
        if (call === info && want.code !== -4) continue;  // a header the library takes
        await assert.rejects(call(bytes), (e) => {
          assert.ok(e instanceof SgiError && e instanceof Error);
          assert.equal(e.message, want.message);
          assert.equal(e.code, want.code);
          assert.equal('memory: ' + e.reason, e.message);
          return true;
        });
      }
      return;
    }
    assert.equal(row.load, 1, 'the library reads a file the module refuses');
    const image = await read(bytes);
    assert.deepEqual(
        [image.width, image.height, image.channels, image.bitsPerSample],
        [want.width, want.height, want.channels, want.bits]);
    assert.equal(image.imageName, want.imageName);
    assert.ok(image.data instanceof (want.bits === 16 ? Uint16Array : Uint8Array));
    assert.equal(firstDifference(image.data, want.samples), -1, 'samples differ');
    assert.deepEqual([image.width, image.height], [row.width, row.height]);
    assert.equal(moduleCrc(image, row.requestBpp), row.crc32);
    const facts = await info(bytes);
    assert.deepEqual(facts, {
      width: want.width,
      height: want.height,
      channels: want.channels,
      bitsPerSample: want.bits,
      imageName: want.imageName,
      rle: want.rle
    });
  });
});
