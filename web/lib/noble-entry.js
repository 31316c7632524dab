// Entry of the esbuild bundle web/vendor/noble.js (made by scripts/web):
// the signing side of the two algorithms the service verifies.
export { secp256k1 } from '@noble/curves/secp256k1.js';
export { sha256 } from '@noble/hashes/sha2.js';
export { ml_dsa65 } from '@noble/post-quantum/ml-dsa.js';
