// Prints the package's TalvorStatus as koffi lays it out: "sizeof N", then "name offset value"
// for each field named on the command line after HEX, the value being what the field reads
// from those bytes (a TalvorStatus made by the C compiler). bindings/node/tests/status_layout_test.cpp
// compares the lines with talvor.h's.
'use strict';

const fs = require('fs');
const koffi = require('koffi');
const talvor = require('talvor');

const type = talvor.types.TalvorStatus;
const [hex, ...names] = process.argv.slice(2);
const status = koffi.decode(Buffer.from(hex, 'hex'), type);
let text = `sizeof ${koffi.sizeof(type)}\n`;
for (const name of names)
    text += `${name} ${koffi.offsetof(type, name)} ${String(status[name])}\n`;
fs.writeSync(1, text);
