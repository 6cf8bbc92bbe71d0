// Compiled by tsc against the installed package's declarations: the calls
// as documented type-check, and misuse does not.
import {info, read, SgiError, SgiImage, SgiInfo, toImageData, write} from 'ofsgiu';

export async function use(bytes: Uint8Array): Promise<number> {
  const image: SgiImage = await read(bytes, {maxBytes: 1 << 20});
  const facts: SgiInfo = await info(bytes.buffer);
  const out: Uint8Array = await write(image, {rle: facts.rle, name: image.imageName});
  const rgba = toImageData(image);
  try {
    await read(out);
  } catch (e) {
    if (e instanceof SgiError) return e.code + e.reason.length;
  }
  // @ts-expect-error: write takes no string for its data
  await write({width: 1, height: 1, channels: 1, data: 'x'});
  // @ts-expect-error: bitsPerSample is 8 or 16
  const bits: 12 = image.bitsPerSample;
  return rgba.width + out.length + bits;
}
