// Starts a local S3-style server over HTTPS on 127.0.0.1 at an OS-chosen port and prints that
// port on one line. Runs until it gets SIGTERM or SIGINT.
//   node server.js --cert FILE --key FILE --dir FOLDER --bucket NAME [--bucket NAME ...]
'use strict';
const fs = require('fs');
const S3rver = require('s3rver');
const { verifySignatures } = require('./sigv4');

function args() {
  const out = { bucket: [] };
  const argv = process.argv.slice(2);
  for (let i = 0; i < argv.length; i += 2) {
    const name = argv[i].replace(/^--/, '');
    if (name === 'bucket') out.bucket.push(argv[i + 1]);
    else out[name] = argv[i + 1];
  }
  return out;
}

const a = args();
const server = new S3rver({
  address: '127.0.0.1',
  port: 0,
  silent: true,
  key: fs.readFileSync(a.key),
  cert: fs.readFileSync(a.cert),
  directory: a.dir,
  configureBuckets: a.bucket.map((name) => ({ name })),
});

// First in the chain, before s3rver's own (signature-blind) authentication.
server.middleware.unshift(verifySignatures());

server.run((err, address) => {
  if (err) {
    console.error(err);
    process.exit(1);
  }
  process.stdout.write(`${address.port}\n`);
});

function stop() {
  server.close(() => process.exit(0));
  setTimeout(() => process.exit(0), 2000).unref();
}
process.on('SIGTERM', stop);
process.on('SIGINT', stop);
