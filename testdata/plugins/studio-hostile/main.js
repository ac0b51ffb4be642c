// A studio-lab plugin whose every text is markup (the manifest's names,
// titles, labels, chips, error text and output file names), for the studio's
// test that plugin strings render as text. Installed beside studio-lab.
require('../studio-lab/lab.js').Run(__dirname);
