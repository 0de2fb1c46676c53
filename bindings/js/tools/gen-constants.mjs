// Writes the codes of include/ktv32.h as an ES module: every "NAME = value" of
// its enums and the texts of the result codes and file reasons, so the package
// never holds a second copy that could drift from the header.
//   node gen-constants.mjs include/ktv32.h OUT.js
import { readFileSync, writeFileSync } from 'node:fs';

const [header, out] = process.argv.slice(2);
const text = readFileSync(header, 'utf8').replace(/\/\*[\s\S]*?\*\//g, '');
const codes = {};
for (const m of text.matchAll(/\b((?:Par|Str|KT_)[A-Za-z0-9_]*)\s*=\s*(-?\d+|'.')/g)) {
  if (m[1].endsWith('_')) continue;  // the lists' end markers
  codes[m[1]] = m[2].startsWith("'") ? m[2].charCodeAt(1) : Number(m[2]);
}
// The start characters defined as character macros (KT_ZMODEM 'Z', KT_KERMIT 'K').
for (const m of text.matchAll(/#define\s+(KT_[A-Z0-9_]+)\s+'(.)'/g)) codes[m[1]] = m[2].charCodeAt(0);
const table = (macro) => {
  const body = text.match(new RegExp(`#define ${macro}\\(X\\)([\\s\\S]*?)\\n\\n`))[1];
  const rows = {};
  for (const m of body.matchAll(/X\((\w+),\s*(-?\d+),\s*"([^"]*)"\)/g)) {
    codes[m[1]] = Number(m[2]);
    rows[m[2]] = m[3];
  }
  return rows;
};
const results = table('KT_RESULT_CODES');
const reasons = table('KT_FILE_REASONS');
writeFileSync(out, `// Generated from include/ktv32.h by tools/gen-constants.mjs; do not edit.
export const codes = Object.freeze(${JSON.stringify(codes, null, 1)});
export const resultTexts = Object.freeze(${JSON.stringify(results, null, 1)});
export const reasonTexts = Object.freeze(${JSON.stringify(reasons, null, 1)});
`);
