// Pre-signed URLs and object reads against the local S3-style server (its fixed test account).
//   node s3tool.js presign put|get ENDPOINT BUCKET KEY [KEY ...]   one URL per line
//   node s3tool.js get ENDPOINT BUCKET KEY OUTFILE                  exit 2 when the key is missing
// HTTPS trust comes from NODE_EXTRA_CA_CERTS.
'use strict';
const fs = require('fs');
const { S3Client, PutObjectCommand, GetObjectCommand } = require('@aws-sdk/client-s3');
const { getSignedUrl } = require('@aws-sdk/s3-request-presigner');

function client(endpoint) {
  return new S3Client({
    endpoint,
    region: 'us-east-1',
    forcePathStyle: true,
    credentials: { accessKeyId: 'S3RVER', secretAccessKey: 'S3RVER' },
  });
}

async function main() {
  const [command, ...rest] = process.argv.slice(2);
  if (command === 'presign') {
    const [method, endpoint, bucket, ...keys] = rest;
    const s3 = client(endpoint);
    for (const key of keys) {
      const Command = method === 'get' ? GetObjectCommand : PutObjectCommand;
      const url = await getSignedUrl(s3, new Command({ Bucket: bucket, Key: key }), { expiresIn: 3600 });
      process.stdout.write(`${url}\n`);
    }
    return 0;
  }
  if (command === 'get') {
    const [endpoint, bucket, key, outfile] = rest;
    try {
      const res = await client(endpoint).send(new GetObjectCommand({ Bucket: bucket, Key: key }));
      fs.writeFileSync(outfile, Buffer.from(await res.Body.transformToByteArray()));
      return 0;
    } catch (err) {
      if (err.name === 'NoSuchKey') return 2;
      throw err;
    }
  }
  console.error(`unknown command ${command}`);
  return 1;
}

main().then((code) => process.exit(code), (err) => {
  console.error(err);
  process.exit(1);
});
