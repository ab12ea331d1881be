// The worked example of connection keys version 3 (docs/protocol.md §7.3),
// computed with @noble/post-quantum and node's own X25519, SHA-256 and HKDF,
// independently of murl's code. Test-only:
//
//   node connkey_v3_example.mjs    the block between the example's markers
import { createHash, createPrivateKey, createPublicKey, diffieHellman, hkdfSync } from 'node:crypto';
import { ml_kem768 } from '@noble/post-quantum/ml-kem.js';

const hex = (b) => Buffer.from(b).toString('hex');
const seq = (from) => Buffer.from(Array.from({ length: 32 }, (_, i) => from + i));
const sha256 = (...parts) => {
  const h = createHash('sha256');
  for (const p of parts) h.update(p);
  return h.digest();
};
const hkdf = (ikm, salt, info, len) => Buffer.from(hkdfSync('sha256', ikm, salt, info, len));

function x25519Key(priv) {
  const der = Buffer.concat([Buffer.from('302e020100300506032b656e04220420', 'hex'), priv]);
  const key = createPrivateKey({ key: der, format: 'der', type: 'pkcs8' });
  const pub = createPublicKey(key).export({ format: 'der', type: 'spki' }).subarray(-32);
  return { key, pub };
}

const c2s = seq(0x00);
const s2c = seq(0x20);
const serverNonce = seq(0x60);
const clientNonce = seq(0x80);
const d = seq(0xa0);
const z = seq(0xc0);
const m = seq(0xe0);
const server = x25519Key(Buffer.from('5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb', 'hex'));
const client = x25519Key(Buffer.from('77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a', 'hex'));

const { publicKey: ek, secretKey: dk } = ml_kem768.keygen(Buffer.concat([d, z]));
const { cipherText: ct, sharedSecret: km } = ml_kem768.encapsulate(ek, m);
if (hex(ml_kem768.decapsulate(ct, dk)) !== hex(km)) throw new Error('decapsulation disagrees');
const kx = diffieHellman({ privateKey: server.key, publicKey: createPublicKey(client.key) });

const modeLine = `SERVER_MODE:MURL/2.0-PQ-HYBRID CONNKEY=3:${hex(serverNonce)}:-\n`;
const out = [];
const put = (name, value) => out.push(`${name.padEnd(30)}= ${value}`);
put('client_to_server_key', hex(c2s));
put('server_to_client_key', hex(s2c));
put('server_nonce', hex(serverNonce));
put('client_nonce', hex(clientNonce));
put('server_private_key', '5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb');
put('client_private_key', '77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a');
put('mlkem_d', hex(d));
put('mlkem_z', hex(z));
put('mlkem_m', hex(m));
put('mode_line', modeLine.trimEnd());
put('sha256_encapsulation_key', hex(sha256(ek)));
put('sha256_ciphertext', hex(sha256(ct)));
put('k_x', hex(kx));
put('k_m', hex(km));

for (const [group, cs, ss, label, ikm] of [
  ['x25519-mlkem768', Buffer.concat([client.pub, ek]), Buffer.concat([server.pub, ct]),
   'murl-pq-hybrid-v1', Buffer.concat([km, kx])],
  ['mlkem768', Buffer.from(ek), Buffer.from(ct), 'murl-pq-only-v1', Buffer.from(km)],
]) {
  const p = group === 'mlkem768' ? 'pq_only_' : 'hybrid_';
  const answer = `CONNKEY3:${hex(clientNonce)}:${group}:${hex(cs)}:-\n`;
  const serverLine = `CONNKEY3:${hex(ss)}\n`;
  const th = sha256(modeLine, answer);
  const thPq = sha256(label, th, cs, ss);
  const shared = hkdf(ikm, thPq, `${label} shared`, 32);
  const okm = hkdf(Buffer.concat([c2s, s2c, shared]), Buffer.concat([serverNonce, clientNonce]),
                   Buffer.concat([Buffer.from('murl-connkey-v3'), thPq]), 64);
  put(`${p}sha256_client_share`, hex(sha256(cs)));
  put(`${p}sha256_answer_line`, hex(sha256(answer)));
  put(`${p}sha256_server_line`, hex(sha256(serverLine)));
  put(`${p}th`, hex(th));
  put(`${p}th_pq`, hex(thPq));
  put(`${p}shared`, hex(shared));
  put(`${p}conn_client_to_server`, hex(okm.subarray(0, 32)));
  put(`${p}conn_server_to_client`, hex(okm.subarray(32)));
}
console.log(out.join('\n'));
