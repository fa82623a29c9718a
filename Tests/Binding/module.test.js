// The module's registration, its method table and its declarations.
'use strict';
const test = require('node:test');
const assert = require('node:assert');
const fs = require('node:fs');
const entry = require('./entry.js');

test('the declarations name exactly the methods of the module, in order', () => {
  const declared = [...fs.readFileSync(process.env.PELX_TYPES, 'utf8').matchAll(/^export const (\w+):/gm)]
    .map((match) => match[1]);
  assert.strictEqual(declared.length, 107);
  assert.deepStrictEqual(Object.getOwnPropertyNames(entry), declared);
  for (const name of declared) assert.strictEqual(typeof entry[name], 'function', name);
});

test('methods are fixed properties of the exports', () => {
  const descriptor = Object.getOwnPropertyDescriptor(entry, 'PELX_Initialize2');
  assert.deepStrictEqual([descriptor.writable, descriptor.enumerable, descriptor.configurable],
    [false, false, false]);
});

test('the version methods answer the library texts', () => {
  for (const name of ['PELX_Get_Version_String', 'avGetAVApiVersionString', 'P2PTunnel_Version_String',
    'RDT_GetRDTApiVersionString']) {
    assert.match(entry[name](), /^\d+\.\d+\.\d+\.\d+/, name);
  }
});
