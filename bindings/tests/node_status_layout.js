// Prints the package's TalvorStatus as koffi lays it out: "sizeof N", then "name offset" for
// each field named on the command line; bindings/tests/status_layout_test.cpp compares them
// with talvor.h's.
'use strict';

const fs = require('fs');
const koffi = require('koffi');
const talvor = require('talvor');

const type = talvor.types.TalvorStatus;
let text = `sizeof ${koffi.sizeof(type)}\n`;
for (const name of process.argv.slice(2))
    text += `${name} ${koffi.offsetof(type, name)}\n`;
fs.writeSync(1, text);
