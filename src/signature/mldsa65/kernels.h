#ifndef ORVANTA_SIGNATURE_MLDSA65_KERNELS_H_
#define ORVANTA_SIGNATURE_MLDSA65_KERNELS_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace orvanta::signature::mldsa65 {

// The hot steps of ML-DSA-65 verification, behind one table of function
// pointers filled once at start from the CPU's features. Every entry has a
// portable version, which is the reference for the others: all backends give
// the same results modulo q within the bounds stated here.
//
// Polynomials are 256 int32_t coefficients, 32-byte aligned. R = 2^32 is the
// Montgomery factor; q = 8380417.
struct Kernels {
  std::string_view name;

  // keccakF1600 permutes one Keccak state: 25 lanes, lane (x, y) at x + 5y
  // @[FIPS202, Section 3.3].
  void (*keccakF1600)(uint64_t state[25]);

  // keccakF1600x4 permutes four independent states held interleaved: lane i
  // of state j at index 4 * i + j.
  void (*keccakF1600x4)(uint64_t state[100]);

  // ntt computes the NTT of FIPS 204 Algorithm 41 in place, in its output
  // order and without any Montgomery factor. Input |a_i| < q; output
  // |a_i| < 16q.
  void (*ntt)(int32_t a[256]);

  // invnttToMont computes R times the inverse NTT (FIPS 204 Algorithm 42)
  // in place. Input |a_i| < q; output |a_i| < q.
  void (*invnttToMont)(int32_t a[256]);

  // pointwiseMontgomery sets c_i = a_i * b_i * R^-1 mod q. Input
  // |a_i * b_i| < 2^31 * q; output |c_i| < q. c may alias a or b.
  void (*pointwiseMontgomery)(int32_t c[256], const int32_t a[256],
                              const int32_t b[256]);

  // pointwiseAccMontgomery sets c_i = sum over j < l of a[j]_i * b[j]_i *
  // R^-1 mod q, with 0 <= a[j]_i < q and |b[j]_i| < 16q; output
  // |c_i| < l * q. c aliases none of the inputs.
  void (*pointwiseAccMontgomery)(int32_t c[256], const int32_t (*a)[256],
                                 const int32_t (*b)[256], unsigned l);

  // rejUniform reads 3-byte little-endian candidates from buf, masks each to
  // 23 bits and keeps those below q @[FIPS204, Algorithm 14], until `len`
  // coefficients are written to `a` or fewer than 3 bytes remain. Returns the
  // number written.
  unsigned (*rejUniform)(int32_t* a, unsigned len, const uint8_t* buf,
                         unsigned buflen);

  // useHint sets b_i = UseHint(h_i, a_i) @[FIPS204, Algorithm 40] for a_i
  // in [0, q) and h_i in {0, 1}; b_i in [0, 15]. b may alias a.
  void (*useHint)(int32_t b[256], const int32_t a[256], const uint8_t h[256]);

  // zUnpackChknorm decodes one packed z, 20 bits per coefficient
  // @[FIPS204, Algorithm 19 with BitUnpack(gamma1 - 1, gamma1)], into
  // coefficients in (-gamma1, gamma1], and returns true when some
  // |z_i| >= bound, for 1 <= bound <= gamma1 + 1. Reads only a[0, 640).
  bool (*zUnpackChknorm)(int32_t r[256], const uint8_t a[640], int32_t bound);

  // t1Unpack decodes one packed t1, 10 bits per coefficient
  // @[FIPS204, Algorithm 19]. Reads only a[0, 320).
  void (*t1Unpack)(int32_t r[256], const uint8_t a[320]);
};

// portableKernels is the reference backend; it runs on every CPU.
const Kernels& portableKernels();

// avx2Kernels is the AVX2 backend, or nullptr where the CPU lacks AVX2,
// BMI1, BMI2 or POPCNT (HostCpuFeatures().avx2).
const Kernels* avx2Kernels();

// avx512Kernels is the AVX2 backend with the x4 Keccak rewritten for
// AVX-512VL, or nullptr where the CPU lacks AVX-512F, AVX-512VL or the AVX2
// backend's features.
const Kernels* avx512Kernels();

// kernels returns the backend in use: the fastest that the CPU supports,
// chosen once while the program loads, before main runs (so before any
// verifier exists). It is never reconfigured afterwards, other than by
// setKernelsForTesting.
const Kernels& kernels();

// setKernelsForTesting replaces the backend in use; tests only, never while
// other threads verify.
void setKernelsForTesting(const Kernels& k);

}  // namespace orvanta::signature::mldsa65

#endif  // ORVANTA_SIGNATURE_MLDSA65_KERNELS_H_
