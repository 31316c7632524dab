#include "signature/mldsa65/kernels_avx512.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "signature/mldsa65/kernels.h"

namespace orvanta::signature::mldsa65 {
namespace {

// BitKeccakF is Keccak-f[1600] run literally on the bit array A[x][y][z] of
// FIPS 202 Sections 3.1 to 3.3, with rc(t) of Algorithm 5 on a bit string:
// slow, and sharing no shortcut with the kernels.
void BitKeccakF(uint64_t s[25]) {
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
  for (int i = 0; i < 5; ++i) {
    for (int j = 0; j < 5; ++j) {
      for (int z = 0; z < 64; ++z) {
        s[i + 5 * j] |= uint64_t{a[i][j][z]} << z;
      }
    }
  }
}

using State4 = std::vector<uint64_t>;  // 100 lanes, interleaved

// Slot j of an interleaved x4 state, and back.
std::vector<uint64_t> Slot(const State4& s, int j) {
  std::vector<uint64_t> out(25);
  for (int i = 0; i < 25; ++i) {
    out[i] = s[4 * i + j];
  }
  return out;
}

// The x4 states the tests permute: each slot different from the others,
// so that a lane read from the wrong slot shows.
std::vector<std::pair<std::string, State4>> States() {
  std::vector<std::pair<std::string, State4>> out;
  out.push_back({"zeros", State4(100, 0)});
  out.push_back({"all ones", State4(100, ~uint64_t{0})});
  State4 bits(100, 0);
  for (int j = 0; j < 4; ++j) {
    // One set bit per slot, in lanes of different rows and columns.
    bits[4 * (6 * j + 1) + j] = uint64_t{1} << (63 - 17 * j);
  }
  out.push_back({"one bit per slot", bits});
  State4 mixed(100, 0);
  for (int i = 0; i < 25; ++i) {
    mixed[4 * i + 1] = ~uint64_t{0};
    mixed[4 * i + 2] = 0x0123456789ABCDEFull * static_cast<uint64_t>(i + 1);
    mixed[4 * i + 3] = uint64_t{1} << (i % 64);
  }
  out.push_back({"zeros, ones and patterns side by side", mixed});
  std::mt19937_64 rng(2024);
  for (int t = 0; t < 6; ++t) {
    State4 r(100);
    for (auto& v : r) {
      v = rng();
    }
    out.push_back({"random " + std::to_string(t), r});
  }
  return out;
}

class Avx512KernelsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    k_ = avx512Kernels();
    if (k_ == nullptr) {
      GTEST_SKIP() << "this CPU lacks AVX-512F, AVX-512VL or AVX2: the "
                      "AVX-512 kernels are not tested";
    }
  }
  const Kernels* k_ = nullptr;
};

TEST_F(Avx512KernelsTest, IsTheBackendInUse) {
  EXPECT_EQ(k_->name, "avx512");
  EXPECT_EQ(kernels().name, "avx512");
}

TEST(BitKeccakFTest, PermutesZerosToKnownLanes) {
  // Known first lanes of Keccak-f[1600] applied once and twice to zeros.
  uint64_t s[25] = {};
  BitKeccakF(s);
  EXPECT_EQ(s[0], 0xF1258F7940E1DDE7ull);
  EXPECT_EQ(s[1], 0x84D5CCF933C0478Aull);
  BitKeccakF(s);
  EXPECT_EQ(s[0], 0x2D5C954DF96ECB3Cull);
}

TEST_F(Avx512KernelsTest, KeccakX4GivesKnownDigestsInEverySlot) {
  // One-block messages, padded: SHAKE128("") in slots 0 and 2 and
  // SHA3-256("abc") in slots 1 and 3.
  auto set_byte = [](State4& s, int slot, int i, uint8_t v) {
    s[4 * (i / 8) + slot] ^= uint64_t{v} << (8 * (i % 8));
  };
  State4 s(100, 0);
  for (int slot = 0; slot < 4; slot += 2) {
    set_byte(s, slot, 0, 0x1F);
    set_byte(s, slot, 167, 0x80);
  }
  for (int slot = 1; slot < 4; slot += 2) {
    set_byte(s, slot, 0, 'a');
    set_byte(s, slot, 1, 'b');
    set_byte(s, slot, 2, 'c');
    set_byte(s, slot, 3, 0x06);
    set_byte(s, slot, 135, 0x80);
  }
  k_->keccakF1600x4(s.data());
  const std::string want[2] = {
      "7f9c2ba4e88f827d616045507605853ed73b8093f6efbc88eb1a6eacfa66ef26",
      "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"};
  for (int slot = 0; slot < 4; ++slot) {
    SCOPED_TRACE("slot " + std::to_string(slot));
    std::string got;
    for (int i = 0; i < 32; ++i) {
      const auto v =
          static_cast<uint8_t>(s[4 * (i / 8) + slot] >> (8 * (i % 8)));
      got += "0123456789abcdef"[v >> 4];
      got += "0123456789abcdef"[v & 15];
    }
    EXPECT_EQ(got, want[slot % 2]);
  }
}

TEST_F(Avx512KernelsTest, KeccakX4MatchesBitReferenceAndPortable) {
  const Kernels& portable = portableKernels();
  for (const auto& [name, in] : States()) {
    SCOPED_TRACE(name);
    State4 got = in;
    State4 port = in;
    k_->keccakF1600x4(got.data());
    portable.keccakF1600x4(port.data());
    EXPECT_EQ(got, port);
    for (int j = 0; j < 4; ++j) {
      std::vector<uint64_t> want = Slot(in, j);
      BitKeccakF(want.data());
      EXPECT_EQ(Slot(got, j), want) << "slot " << j;
    }
    // Applied again to its own output: the rounds do not depend on being
    // started from a fresh state.
    k_->keccakF1600x4(got.data());
    portable.keccakF1600x4(port.data());
    EXPECT_EQ(got, port);
  }
}

TEST_F(Avx512KernelsTest, KeccakX4AgreesWithPortableOverManyStates) {
  const Kernels& portable = portableKernels();
  std::mt19937_64 rng(77);
  State4 got(100);
  for (auto& v : got) {
    v = rng();
  }
  State4 port = got;
  // A chain of permutations, as a long squeeze runs.
  for (int i = 0; i < 200; ++i) {
    k_->keccakF1600x4(got.data());
    portable.keccakF1600x4(port.data());
    ASSERT_EQ(got, port) << "permutation " << i;
  }
}

}  // namespace
}  // namespace orvanta::signature::mldsa65
