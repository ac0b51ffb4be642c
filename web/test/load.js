// Loads the studio's plain-script sources into one fresh V8 context, the way
// the page joins them, so node tests can call the pure functions directly.
'use strict';

const fs = require('fs');
const path = require('path');
const vm = require('vm');

const SRC = path.join(__dirname, '..', 'src');

function LoadStudio(files) {
  const context = vm.createContext({ console });
  for (const f of files) {
    const file = path.join(SRC, f + '.js');
    vm.runInContext(fs.readFileSync(file, 'utf8'), context, { filename: file });
  }
  return context;
}

// Values made inside the context have that context's prototypes; a JSON
// round trip makes them comparable with deepStrictEqual.
function Plain(v) {
  return v === undefined ? undefined : JSON.parse(JSON.stringify(v));
}

module.exports = { LoadStudio, Plain };
