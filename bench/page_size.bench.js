// The pages' size as the program carries them: every file of the built dist folder as one Brotli
// stream at quality 11 with a 2^22 window (as mm_web_pack packs the asset table), against the
// budget of 1.25 × 56,244 bytes. Run from web/ after a build (see bench/README.md):
//   MM_BENCH=1 MM_WEB_DIST=../build/web/dist npx vitest run ../bench/page_size.bench.js
import { it } from 'vitest';
import { existsSync, readFileSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { brotliCompressSync, constants } from 'node:zlib';

const dist = process.env.MM_WEB_DIST ?? path.resolve('../build/web/dist');
const REFERENCE = 56_244;
const BUDGET = 1.25;

const files = (dir) =>
  readdirSync(dir, { withFileTypes: true }).flatMap((e) =>
    e.isDirectory() ? files(path.join(dir, e.name)) : [path.join(dir, e.name)],
  );

it.skipIf(!existsSync(path.join(dist, 'index.html')))('pages: Brotli total against the budget', () => {
  let plain = 0;
  let packed = 0;
  const rows = [];
  for (const file of files(dist).sort()) {
    const data = readFileSync(file);
    const size = brotliCompressSync(data, {
      params: {
        [constants.BROTLI_PARAM_QUALITY]: 11,
        [constants.BROTLI_PARAM_LGWIN]: 22,
        [constants.BROTLI_PARAM_SIZE_HINT]: data.length,
      },
    }).length;
    plain += data.length;
    packed += size;
    rows.push(`  ${path.relative(dist, file).padEnd(34)} ${String(data.length).padStart(8)} ${String(size).padStart(7)}`);
  }
  console.log(`file${' '.repeat(32)}   plain  brotli\n${rows.join('\n')}`);
  const ratio = packed / REFERENCE;
  console.log(
    `total ${plain} bytes plain, ${packed} bytes Brotli = ${ratio.toFixed(3)} × ${REFERENCE} ` +
      `(budget ${BUDGET} × = ${Math.floor(REFERENCE * BUDGET)} bytes: ${ratio <= BUDGET ? 'within' : 'OVER'})`,
  );
});
