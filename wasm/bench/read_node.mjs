// Reads an SGI file with the package, as a program would: the file's bytes,
// then read(). Prints the milliseconds of read() alone: the process's first
// read, then a second one, which finds the core's memory already grown.
import {readFileSync} from 'node:fs';
import {performance} from 'node:perf_hooks';

const [packageFile, file] = process.argv.slice(2);
const {read} = await import(packageFile);
const bytes = readFileSync(file);
const took = [];
for (let i = 0; i < 2; i++) {
  const start = performance.now();
  const image = await read(bytes);
  took.push(performance.now() - start);
  if (image.data.length !== image.width * image.height * image.channels) process.exit(1);
}
console.log(took.map((t) => t.toFixed(2)).join(' '));
