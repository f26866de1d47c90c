// Checks the signature of pre-signed (query-string, AWS4-HMAC-SHA256) requests, which s3rver
// accepts without checking. Requests whose signature does not match are refused with 403 after
// their body has been read, as the storage service does.
'use strict';
const crypto = require('crypto');

const SECRETS = { S3RVER: 'S3RVER' };

function rfc3986(text) {
  return encodeURIComponent(text).replace(/[!'()*]/g, (c) => `%${c.charCodeAt(0).toString(16).toUpperCase()}`);
}

function hmac(key, text) {
  return crypto.createHmac('sha256', key).update(text, 'utf8').digest();
}

// The signature the request should carry, or null when it is not a pre-signed V4 request.
function expectedSignature(method, rawUrl, headers) {
  const q = rawUrl.indexOf('?');
  const path = q < 0 ? rawUrl : rawUrl.slice(0, q);
  const pairs = (q < 0 ? '' : rawUrl.slice(q + 1))
    .split('&')
    .filter((p) => p.length > 0)
    .map((p) => {
      const eq = p.indexOf('=');
      const k = decodeURIComponent((eq < 0 ? p : p.slice(0, eq)).replace(/\+/g, ' '));
      const v = eq < 0 ? '' : decodeURIComponent(p.slice(eq + 1).replace(/\+/g, ' '));
      return [k, v];
    });
  const get = (name) => (pairs.find(([k]) => k === name) || [])[1];
  if (get('X-Amz-Algorithm') !== 'AWS4-HMAC-SHA256') return null;
  const [accessKey, ...scopeParts] = (get('X-Amz-Credential') || '').split('/');
  const secret = SECRETS[accessKey];
  if (!secret || scopeParts.length !== 4) return 'unknown-key';
  const [date, region, service] = scopeParts;
  const signed = (get('X-Amz-SignedHeaders') || '').split(';');
  const canonicalQuery = pairs
    .filter(([k]) => k !== 'X-Amz-Signature')
    .map(([k, v]) => [rfc3986(k), rfc3986(v)])
    .sort((a, b) => (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : a[1] < b[1] ? -1 : a[1] > b[1] ? 1 : 0))
    .map(([k, v]) => `${k}=${v}`)
    .join('&');
  const canonicalHeaders = signed.map((h) => `${h}:${String(headers[h] || '').trim().replace(/\s+/g, ' ')}\n`).join('');
  const payload = get('X-Amz-Content-Sha256') || 'UNSIGNED-PAYLOAD';
  const canonicalRequest = [method, path, canonicalQuery, canonicalHeaders, signed.join(';'), payload].join('\n');
  const scope = scopeParts.join('/');
  const stringToSign = [
    'AWS4-HMAC-SHA256',
    get('X-Amz-Date'),
    scope,
    crypto.createHash('sha256').update(canonicalRequest, 'utf8').digest('hex'),
  ].join('\n');
  const key = hmac(hmac(hmac(hmac(`AWS4${secret}`, date), region), service), 'aws4_request');
  return crypto.createHmac('sha256', key).update(stringToSign, 'utf8').digest('hex');
}

function providedSignature(rawUrl) {
  const m = /[?&]X-Amz-Signature=([^&]*)/.exec(rawUrl);
  return m ? decodeURIComponent(m[1]) : null;
}

// Koa middleware.
function verifySignatures() {
  return async function sigv4(ctx, next) {
    const expected = expectedSignature(ctx.method, ctx.originalUrl, ctx.headers);
    if (expected !== null && expected !== providedSignature(ctx.originalUrl)) {
      for await (const chunk of ctx.req) void chunk;  // read the whole body first
      ctx.status = 403;
      ctx.type = 'application/xml';
      ctx.body =
        '<?xml version="1.0" encoding="UTF-8"?>\n<Error><Code>SignatureDoesNotMatch</Code>' +
        '<Message>The request signature we calculated does not match the signature you provided.</Message></Error>';
      return;
    }
    await next();
  };
}

module.exports = { verifySignatures, expectedSignature };
