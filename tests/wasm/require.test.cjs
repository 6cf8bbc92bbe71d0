// The CommonJS entry point: the same calls, the same error class, the same
// bytes as the ES module's.
const {test} = require('node:test');
const assert = require('node:assert/strict');
const {readFileSync} = require('node:fs');
const path = require('node:path');
const ofsgiu = require('ofsgiu');

test('require gives the package, whose writes match the ES module\'s', async () => {
  const esm = await import('ofsgiu');
  assert.deepEqual(Object.keys(ofsgiu).sort(), Object.keys(esm).sort());
  const file = path.join(process.env.OFSGIU_CORPUS, 'valid', 'kde-testcard_rgba.rgb');
  const bytes = readFileSync(file);
  const image = await ofsgiu.read(bytes);
  assert.deepEqual(await ofsgiu.write(image, {rle: true}), await esm.write(image, {rle: true}));
  await assert.rejects(
      ofsgiu.read(bytes.subarray(0, 600)),
      (e) => e instanceof ofsgiu.SgiError && e instanceof Error && e.name === 'SgiError' &&
          e.code === -5);
});
