// Reads an SGI file with ImageMagick's WebAssembly build
// (@imagemagick/magick-wasm), as read_node.mjs does with the package: the
// file's bytes, then a read into RGBA bytes of 8 bits, timed alone, twice.
// Its core is compiled before the clock starts, as the package's is not.
import {readFileSync} from 'node:fs';
import {join} from 'node:path';
import {performance} from 'node:perf_hooks';
import {pathToFileURL} from 'node:url';

const [magickDir, file] = process.argv.slice(2);
const magick = await import(pathToFileURL(join(magickDir, 'dist', 'index.js')).href);
await magick.initializeImageMagick(readFileSync(join(magickDir, 'dist', 'x86', 'magick.wasm')));
const bytes = readFileSync(file);
const took = [];
for (let i = 0; i < 2; i++) {
  const start = performance.now();
  const pixels = magick.ImageMagick.read(
      bytes, magick.MagickFormat.Sgi,
      (image) => image.getPixels((p) => p.toByteArray(0, 0, image.width, image.height, 'RGBA')));
  took.push(performance.now() - start);
  if (!pixels || pixels.length !== 4 * 4096 * 4096) process.exit(1);
}
console.log(took.map((t) => t.toFixed(2)).join(' '));
