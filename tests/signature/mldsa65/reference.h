#ifndef ORVANTA_TESTS_SIGNATURE_MLDSA65_REFERENCE_H_
#define ORVANTA_TESTS_SIGNATURE_MLDSA65_REFERENCE_H_

// One slow reference per ML-DSA-65 kernel, written from the definitions with
// arithmetic of its own: nothing here uses the production constants, zeta
// table, reductions or Keccak, so a fault in those cannot agree with itself.

#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <vector>

namespace orvanta::test::ref {

inline constexpr int64_t kQ = 8380417;
// A 512th root of unity mod q: zeta^256 = -1.
inline constexpr int64_t kZeta = 1753;

// Mod returns a mod q in [0, q).
constexpr int64_t Mod(int64_t a) { return (a % kQ + kQ) % kQ; }

// PowMod returns base^exp mod q in [0, q), by square and multiply.
constexpr int64_t PowMod(int64_t base, int64_t exp) {
  int64_t r = 1;
  base = Mod(base);
  for (; exp > 0; exp >>= 1) {
    if (exp & 1) {
      r = r * base % kQ;
    }
    base = base * base % kQ;
  }
  return r;
}

// Inverse returns a^-1 mod q (q is prime).
constexpr int64_t Inverse(int64_t a) { return PowMod(a, kQ - 2); }

// The Montgomery factor R = 2^32 mod q and its inverse.
inline constexpr int64_t kMont = (int64_t{1} << 32) % kQ;
inline constexpr int64_t kMontInv = Inverse(kMont);

// BitRev8 reverses the 8 bits of k.
constexpr int BitRev8(int k) {
  int r = 0;
  for (int i = 0; i < 8; ++i) {
    r |= ((k >> i) & 1) << (7 - i);
  }
  return r;
}

using Poly = std::array<int32_t, 256>;
using Residues = std::array<int64_t, 256>;

// NttRoot returns zeta^(2 BitRev8(i) + 1), the point at which output i of
// the NTT evaluates its input.
inline int64_t NttRoot(int i) { return PowMod(kZeta, 2 * BitRev8(i) + 1); }

// Ntt evaluates w at the 256 roots of x^256 + 1 in the NTT's output order,
// in O(n^2); the result is in [0, q).
inline Residues Ntt(const Poly& w) {
  Residues out{};
  for (int i = 0; i < 256; ++i) {
    const int64_t x = NttRoot(i);
    int64_t acc = 0;
    int64_t xj = 1;
    for (int j = 0; j < 256; ++j) {
      acc = (acc + Mod(w[j]) * xj) % kQ;
      xj = xj * x % kQ;
    }
    out[i] = acc;
  }
  return out;
}

// InvNtt interpolates: w_j = 256^-1 sum over i of w_i x_i^-j, in [0, q).
inline Residues InvNtt(const Poly& w) {
  Residues out{};
  for (int i = 0; i < 256; ++i) {
    const int64_t inv_x = Inverse(NttRoot(i));
    int64_t xj = 1;
    for (int j = 0; j < 256; ++j) {
      out[j] = (out[j] + Mod(w[i]) * xj) % kQ;
      xj = xj * inv_x % kQ;
    }
  }
  const int64_t inv256 = Inverse(256);
  for (auto& v : out) {
    v = v * inv256 % kQ;
  }
  return out;
}

// KeccakF is Keccak-f[1600] run literally on the bit array A[x][y][z]: the
// steps theta, rho, pi, chi and iota one bit at a time, with the round
// constants from the LFSR rc(t). Slow, and sharing no shortcut with the
// kernels. Lane (x, y) is s[x + 5 y], bit z of a lane its bit z.
inline void KeccakF(uint64_t s[25]) {
  uint8_t a[5][5][64];
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      for (int z = 0; z < 64; ++z) {
        a[x][y][z] = (s[x + 5 * y] >> z) & 1;
      }
    }
  }
  auto rc = [](int t) {
    uint8_t r[9] = {1, 0, 0, 0, 0, 0, 0, 0, 0};
    for (int i = 1; i <= t % 255; ++i) {
      for (int k = 8; k > 0; --k) {
        r[k] = r[k - 1];
      }
      r[0] = r[8];
      r[4] ^= r[8];
      r[5] ^= r[8];
      r[6] ^= r[8];
    }
    return r[0];
  };
  for (int ir = 0; ir < 24; ++ir) {
    // theta
    uint8_t c[5][64];
    for (int x = 0; x < 5; ++x) {
      for (int z = 0; z < 64; ++z) {
        c[x][z] =
            a[x][0][z] ^ a[x][1][z] ^ a[x][2][z] ^ a[x][3][z] ^ a[x][4][z];
      }
    }
    for (int x = 0; x < 5; ++x) {
      for (int y = 0; y < 5; ++y) {
        for (int z = 0; z < 64; ++z) {
          a[x][y][z] ^= c[(x + 4) % 5][z] ^ c[(x + 1) % 5][(z + 63) % 64];
        }
      }
    }
    // rho
    uint8_t b[5][5][64];
    std::memcpy(b[0][0], a[0][0], 64);
    int x = 1;
    int y = 0;
    for (int t = 0; t < 24; ++t) {
      const int off = (t + 1) * (t + 2) / 2;
      for (int z = 0; z < 64; ++z) {
        b[x][y][z] = a[x][y][((z - off) % 64 + 64) % 64];
      }
      const int ny = (2 * x + 3 * y) % 5;
      x = y;
      y = ny;
    }
    // pi
    uint8_t p[5][5][64];
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        std::memcpy(p[i][j], b[(i + 3 * j) % 5][i], 64);
      }
    }
    // chi
    for (int i = 0; i < 5; ++i) {
      for (int j = 0; j < 5; ++j) {
        for (int z = 0; z < 64; ++z) {
          a[i][j][z] =
              p[i][j][z] ^ ((p[(i + 1) % 5][j][z] ^ 1) & p[(i + 2) % 5][j][z]);
        }
      }
    }
    // iota
    for (int j = 0; j <= 6; ++j) {
      a[0][0][(1 << j) - 1] ^= rc(j + 7 * ir);
    }
  }
  for (int i = 0; i < 25; ++i) {
    s[i] = 0;
  }
  for (int x = 0; x < 5; ++x) {
    for (int y = 0; y < 5; ++y) {
      for (int z = 0; z < 64; ++z) {
        s[x + 5 * y] |= uint64_t{a[x][y][z]} << z;
      }
    }
  }
}

using Permutation = std::function<void(uint64_t[25])>;

// Sponge absorbs msg at `rate` bytes a block with the domain bits `suffix`
// and pad10*1, and squeezes outlen bytes, over any permutation f.
inline std::vector<uint8_t> Sponge(const Permutation& f, size_t rate,
                                   uint8_t suffix,
                                   const std::vector<uint8_t>& msg,
                                   size_t outlen) {
  uint64_t s[25] = {};
  auto xor_byte = [&](size_t i, uint8_t v) {
    s[i / 8] ^= uint64_t{v} << (8 * (i % 8));
  };
  size_t pos = 0;
  for (uint8_t v : msg) {
    xor_byte(pos++, v);
    if (pos == rate) {
      f(s);
      pos = 0;
    }
  }
  xor_byte(pos, suffix);
  xor_byte(rate - 1, 0x80);
  f(s);
  std::vector<uint8_t> out;
  while (out.size() < outlen) {
    for (size_t i = 0; i < rate && out.size() < outlen; ++i) {
      out.push_back(static_cast<uint8_t>(s[i / 8] >> (8 * (i % 8))));
    }
    if (out.size() < outlen) {
      f(s);
    }
  }
  return out;
}

// RejUniform is the rejection loop of uniform sampling over a byte string:
// 3-byte little-endian candidates, the top bit of the third byte cleared,
// kept when below q, until len are written or fewer than 3 bytes remain.
// Returns the number written.
inline unsigned RejUniform(int32_t* a, unsigned len, const uint8_t* buf,
                           unsigned buflen) {
  unsigned n = 0;
  for (unsigned pos = 0; n < len && pos + 3 <= buflen; pos += 3) {
    const uint32_t t = (buf[pos] | (uint32_t{buf[pos + 1]} << 8) |
                        (uint32_t{buf[pos + 2]} << 16)) &
                       0x7FFFFF;
    if (t < kQ) {
      a[n++] = static_cast<int32_t>(t);
    }
  }
  return n;
}

// BitUnpackValues reads 256 values of `bits` bits each from v, as
// BytesToBits lays them out: bit j of the string is bit j % 8 of byte j / 8,
// and value i is bits [bits i, bits (i + 1)), least significant first. With
// 10 bits this is SimpleBitUnpack of t1.
inline Poly BitUnpackValues(const uint8_t* v, int bits) {
  Poly out{};
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < bits; ++k) {
      const int j = bits * i + k;
      out[i] |= ((v[j / 8] >> (j % 8)) & 1) << k;
    }
  }
  return out;
}

// BitPackValues is the inverse of BitUnpackValues, for building inputs:
// 256 values below 2^bits into 32 * bits bytes.
inline std::vector<uint8_t> BitPackValues(const Poly& w, int bits) {
  std::vector<uint8_t> out(32 * bits, 0);
  for (int i = 0; i < 256; ++i) {
    for (int k = 0; k < bits; ++k) {
      const int j = bits * i + k;
      out[j / 8] |= static_cast<uint8_t>(((w[i] >> k) & 1) << (j % 8));
    }
  }
  return out;
}

// z takes 20 bits a coefficient: BitUnpack(v, gamma1 - 1, gamma1) gives
// gamma1 minus each value, in [-gamma1 + 1, gamma1].
inline constexpr int32_t kGamma1 = 1 << 19;

inline Poly ZUnpack(const uint8_t v[640]) {
  Poly z = BitUnpackValues(v, 20);
  for (auto& c : z) {
    c = kGamma1 - c;
  }
  return z;
}

// ZPack packs coefficients in [-gamma1 + 1, gamma1] as ZUnpack reads them.
inline std::vector<uint8_t> ZPack(const Poly& z) {
  Poly v;
  for (int i = 0; i < 256; ++i) {
    v[i] = kGamma1 - z[i];
  }
  return BitPackValues(v, 20);
}

// UseHint with gamma2 = (q - 1) / 32, so m = 16 high values: Decompose
// splits r into r1 2 gamma2 + r0 with r0 centred, the top interval folded
// onto r1 = 0, and a hint moves r1 one step towards the sign of r0.
inline int32_t UseHint(unsigned h, int64_t r) {
  const int64_t alpha = 2 * ((kQ - 1) / 32);
  const int64_t m = (kQ - 1) / alpha;
  const int64_t rp = Mod(r);
  int64_t r0 = rp % alpha;
  if (r0 > alpha / 2) {
    r0 -= alpha;
  }
  int64_t r1;
  if (rp - r0 == kQ - 1) {
    r1 = 0;
    r0 -= 1;
  } else {
    r1 = (rp - r0) / alpha;
  }
  if (h == 1 && r0 > 0) {
    return static_cast<int32_t>((r1 + 1) % m);
  }
  if (h == 1 && r0 <= 0) {
    return static_cast<int32_t>((r1 - 1 + m) % m);
  }
  return static_cast<int32_t>(r1);
}

}  // namespace orvanta::test::ref

#endif  // ORVANTA_TESTS_SIGNATURE_MLDSA65_REFERENCE_H_
