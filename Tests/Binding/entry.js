// Loads the module "entry" from the library the build made, as the platform imports it.
'use strict';
const path = process.env.PELX_LIBRARY;
if (!path) throw new Error('PELX_LIBRARY names the library to load');
const holder = { exports: {} };
process.dlopen(holder, path);
module.exports = holder.exports;
