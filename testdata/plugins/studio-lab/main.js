// The studio-lab plugin (lab.js); the manifest beside this file says what it offers.
require('./lab.js').Run(__dirname);
