// studio-addon: installed by the studio's browser suite from a zip made of
// this folder plus a copy of ../studio-lab/lab.js (the package must stand
// alone once installed).
require('./lab.js').Run(__dirname);
