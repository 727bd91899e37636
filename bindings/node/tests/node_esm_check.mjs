// The installed package as an ES module: every name of the CommonJS module is a named
// export, the very same value, and importing loads nothing (it runs off Windows too).
//
//   node node_esm_check.mjs       prints "esm: N names, the CommonJS ones" or fails
import fs from 'fs';
import { createRequire } from 'module';
import * as esm from 'talvor';
import talvor, { open, STATE_GONE } from 'talvor';

const cjs = createRequire(import.meta.url)('talvor');
const named = Object.keys(esm).filter((name) => name !== 'default').sort();
const expected = Object.keys(cjs).sort();
const missing = expected.filter((name) => !named.includes(name));
const extra = named.filter((name) => !expected.includes(name));
const different = expected.filter((name) => named.includes(name) && esm[name] !== cjs[name]);
if (missing.length + extra.length + different.length > 0 || talvor !== cjs ||
    open !== cjs.open || STATE_GONE !== 2) {
    fs.writeSync(2, `esm: missing [${missing}], extra [${extra}], different [${different}]\n`);
    process.exit(1);
}
// Synchronous: under Wine a console write to a pipe fails (EBADF).
fs.writeSync(1, `esm: ${named.length} names, the CommonJS ones\n`);
