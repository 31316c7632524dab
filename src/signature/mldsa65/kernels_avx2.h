#ifndef ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX2_H_
#define ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX2_H_

#include <cstdint>

// The AVX2 kernels behind avx2Kernels(), with the contracts of the matching
// entries of Kernels (kernels.h). They are compiled for AVX2, BMI1 and BMI2
// and must be reached only through avx2Kernels(), which checks the CPU.
// rejUniform may write scratch values into a[n, len) beyond the count n it
// returns.
// Declarations only: nothing here may be inline, since an AVX2-compiled copy
// could be picked by the linker for portable callers.
namespace orvanta::signature::mldsa65::avx2 {

void keccakF1600(uint64_t state[25]);
void keccakF1600x4(uint64_t state[100]);
void ntt(int32_t a[256]);
void invnttToMont(int32_t a[256]);
void pointwiseMontgomery(int32_t c[256], const int32_t a[256],
                         const int32_t b[256]);
void pointwiseAccMontgomery(int32_t c[256], const int32_t (*a)[256],
                            const int32_t (*b)[256], unsigned l);
unsigned rejUniform(int32_t* a, unsigned len, const uint8_t* buf,
                    unsigned buflen);
void useHint(int32_t b[256], const int32_t a[256], const uint8_t h[256]);
bool zUnpackChknorm(int32_t r[256], const uint8_t a[640], int32_t bound);
void t1Unpack(int32_t r[256], const uint8_t a[320]);

}  // namespace orvanta::signature::mldsa65::avx2

#endif  // ORVANTA_SIGNATURE_MLDSA65_KERNELS_AVX2_H_
