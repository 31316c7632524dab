#include "signature/mldsa65/verify.h"

#include "signature/mldsa65/fips202.h"
#include "signature/mldsa65/packing.h"
#include "signature/mldsa65/poly.h"
#include "signature/mldsa65/polyvec.h"
#include "signature/mldsa65/reduce.h"

namespace orvanta::signature::mldsa65 {

namespace {

// MuFromTr sets mu = H(tr ‖ 0 ‖ len(ctx) ‖ ctx ‖ msg, 64), ctx at most 255
// bytes.
void MuFromTr(uint8_t mu[kMuBytes], const uint8_t tr[kTrBytes],
              std::span<const uint8_t> msg, std::span<const uint8_t> ctx) {
  const uint8_t prefix[2] = {0, static_cast<uint8_t>(ctx.size())};
  Sponge h(kShake256Rate);
  h.Absorb(tr, kTrBytes);
  h.Absorb(prefix, sizeof(prefix));
  h.Absorb(ctx.data(), ctx.size());
  h.Absorb(msg.data(), msg.size());
  h.Squeeze(mu, kMuBytes);
}

// Message is what the commitment hash starts from: mu itself, or the
// message and context, from which Verify derives mu while hashing tr in
// ExpandA's spare Keccak slots.
struct Message {
  const uint8_t* mu;
  std::span<const uint8_t> msg;
  std::span<const uint8_t> ctx;
};

// CommitmentMatches finishes @[FIPS204, Algorithm 8, lines 10 to 13] from
// A z - c t1 2^d: w'approx = NTT^-1 of it, w1' = UseHint(h, w'approx),
// ctilde' = H(mu ‖ w1Encode(w1'), lambda / 4) compared with ctilde. The
// Montgomery factor of the products is undone by the one of invnttToMont.
// Each row w[r] is used up.
bool CommitmentMatches(PolyVecK* w, const SignatureParts& sig,
                       const uint8_t mu[kMuBytes]) {
  uint8_t w1packed[kK * kPolyW1PackedBytes];
  for (int r = 0; r < kK; ++r) {
    Poly* wr = &w->vec[r];
    polyReduce(wr);
    polyInvnttToMont(wr);
    for (int i = 0; i < kN; ++i) {
      wr->coeffs[i] = caddq(wr->coeffs[i]);
    }
    polyUseHint(wr, wr, sig.h.h[r]);
    polyw1Pack(w1packed + r * kPolyW1PackedBytes, wr);
  }
  uint8_t ctilde2[kCTildeBytes];
  Sponge hc(kShake256Rate);
  hc.Absorb(mu, kMuBytes);
  hc.Absorb(w1packed, sizeof(w1packed));
  hc.Squeeze(ctilde2, sizeof(ctilde2));
  uint8_t diff = 0;
  for (size_t i = 0; i < kCTildeBytes; ++i) {
    diff |= sig.ctilde[i] ^ ctilde2[i];
  }
  return diff == 0;
}

// Verify is lines 1 and 5 to 13 of @[FIPS204, Algorithm 8] for a signature
// that decodeSignature accepted, with the key as it is encoded.
bool Verify(std::span<const uint8_t, kPublicKeyBytes> pk, SignatureParts* sig,
            const Message& m) {
  uint8_t rho[kSeedBytes];
  PolyVecK t1;
  unpackPk(rho, &t1, pk.data());

  // c = NTT(SampleInBall(ctilde)), line 9.
  Poly c;
  polyChallenge(&c, sig->ctilde);
  polyNtt(&c);

  // A z in the NTT domain, line 10. Without mu, tr = H(pk, 64) rides along
  // in ExpandA's spare slots.
  PolyVecL mat[kK];
  Sponge trHash(kShake256Rate);
  size_t trAbsorbed = 0;
  if (m.mu != nullptr) {
    polyvecMatrixExpand(mat, rho);
  } else {
    trAbsorbed =
        polyvecMatrixExpandAbsorbing(mat, rho, &trHash, pk.data(), pk.size());
  }
  polyveclNtt(&sig->z);
  PolyVecK w;
  polyvecMatrixPointwiseMontgomery(&w, mat, &sig->z);

  // A z - c NTT(t1 2^d), line 10.
  for (int r = 0; r < kK; ++r) {
    Poly* t = &t1.vec[r];
    polyShiftl(t);
    polyNtt(t);
    polyPointwiseMontgomery(t, &c, t);
    polySub(&w.vec[r], &w.vec[r], t);
  }

  uint8_t mu[kMuBytes];
  if (m.mu == nullptr) {
    trHash.Absorb(pk.data() + trAbsorbed, pk.size() - trAbsorbed);
    uint8_t tr[kTrBytes];
    trHash.Squeeze(tr, sizeof(tr));
    MuFromTr(mu, tr, m.msg, m.ctx);
  }
  return CommitmentMatches(&w, *sig, m.mu != nullptr ? m.mu : mu);
}

}  // namespace

void expandPublicKey(ExpandedPublicKey* out,
                     std::span<const uint8_t, kPublicKeyBytes> pk) {
  uint8_t rho[kSeedBytes];
  unpackPk(rho, &out->t1, pk.data());
  // tr = H(pk, 64) rides along in ExpandA's spare Keccak slots, as in the
  // uncached verify.
  Sponge trHash(kShake256Rate);
  const size_t absorbed = polyvecMatrixExpandAbsorbing(out->mat, rho, &trHash,
                                                       pk.data(), pk.size());
  trHash.Absorb(pk.data() + absorbed, pk.size() - absorbed);
  trHash.Squeeze(out->tr, kTrBytes);
  for (int r = 0; r < kK; ++r) {
    polyShiftl(&out->t1.vec[r]);
    polyNtt(&out->t1.vec[r]);
  }
}

bool decodeSignature(SignatureParts* out,
                     std::span<const uint8_t, kSignatureBytes> sig) {
  return unpackSigChknorm(out->ctilde, &out->z, &out->h, sig.data(),
                          kGamma1 - kBeta);
}

bool verifyExpanded(const ExpandedPublicKey& key, SignatureParts* sig,
                    std::span<const uint8_t> msg,
                    std::span<const uint8_t> ctx) {
  // c = NTT(SampleInBall(ctilde)), line 9.
  Poly c;
  polyChallenge(&c, sig->ctilde);
  polyNtt(&c);
  // A z - c t1 2^d in the NTT domain, line 10: the same arithmetic as the
  // uncached verify, with NTT(t1 2^d) taken from the key.
  polyveclNtt(&sig->z);
  PolyVecK w;
  polyvecMatrixPointwiseMontgomery(&w, key.mat, &sig->z);
  for (int r = 0; r < kK; ++r) {
    Poly ct;
    polyPointwiseMontgomery(&ct, &c, &key.t1.vec[r]);
    polySub(&w.vec[r], &w.vec[r], &ct);
  }
  uint8_t mu[kMuBytes];
  MuFromTr(mu, key.tr, msg, ctx);
  return CommitmentMatches(&w, *sig, mu);
}

bool messageRepresentative(uint8_t mu[kMuBytes],
                           std::span<const uint8_t, kPublicKeyBytes> pk,
                           std::span<const uint8_t> msg,
                           std::span<const uint8_t> ctx) {
  if (ctx.size() > kMaxContextBytes) {
    return false;
  }
  uint8_t tr[kTrBytes];
  shake256(tr, sizeof(tr), pk.data(), pk.size());
  MuFromTr(mu, tr, msg, ctx);
  return true;
}

bool verifyMu(std::span<const uint8_t, kPublicKeyBytes> pk,
              std::span<const uint8_t, kSignatureBytes> sig,
              const uint8_t mu[kMuBytes]) {
  SignatureParts parts;
  if (!decodeSignature(&parts, sig)) {
    return false;
  }
  return Verify(pk, &parts, Message{mu, {}, {}});
}

bool verify(std::span<const uint8_t, kPublicKeyBytes> pk,
            std::span<const uint8_t, kSignatureBytes> sig,
            std::span<const uint8_t> msg, std::span<const uint8_t> ctx) {
  if (ctx.size() > kMaxContextBytes) {
    return false;
  }
  // sigDecode, then ‖z‖∞ < gamma1 - beta (line 13): the cheap rejections
  // first.
  SignatureParts parts;
  if (!decodeSignature(&parts, sig)) {
    return false;
  }
  return Verify(pk, &parts, Message{nullptr, msg, ctx});
}

bool verifyDecoded(std::span<const uint8_t, kPublicKeyBytes> pk,
                   SignatureParts* sig, std::span<const uint8_t> msg,
                   std::span<const uint8_t> ctx) {
  return Verify(pk, sig, Message{nullptr, msg, ctx});
}

}  // namespace orvanta::signature::mldsa65
