#ifndef ORVANTA_TESTS_SIGNATURE_ECDSA_UTIL_H_
#define ORVANTA_TESTS_SIGNATURE_ECDSA_UTIL_H_

#include <array>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

// Helpers shared by the ECDSA tests: encodings and keys and signatures made
// with libsecp256k1 from fixed secrets.
namespace orvanta::signature::test {

std::string ToHex(std::span<const uint8_t> bytes);
std::string ToBase64(std::span<const uint8_t> bytes);
// FromHex decodes lower- or upper-case hex; the test aborts on bad input.
std::vector<uint8_t> FromHex(std::string_view hex);
std::span<const uint8_t> AsBytes(std::string_view text);

// TestKey is a key pair made from a 32-byte secret.
struct TestKey {
  std::array<uint8_t, 32> secret;
  std::array<uint8_t, 33> compressed;
  std::array<uint8_t, 65> uncompressed;
};

// MakeKey derives the key pair whose secret is 31 zero bytes and `tag`,
// plus a fixed high part so the secret is not tiny.
TestKey MakeKey(uint8_t tag);

// SignCompact signs SHA-256(message) and returns r || s with low s.
std::array<uint8_t, 64> SignCompact(const TestKey& key,
                                    std::span<const uint8_t> message);

// NegateS turns r || s into r || n - s (s must be in [1, n - 1]).
std::array<uint8_t, 64> NegateS(const std::array<uint8_t, 64>& sig);

// SignDER signs SHA-256(message) and returns the strict DER encoding.
std::vector<uint8_t> SignDER(const TestKey& key,
                             std::span<const uint8_t> message);

// KeyPair holds keys with an even and an odd Y.
struct KeyPair {
  TestKey even;
  TestKey odd;
};

// EvenAndOddKeys finds a KeyPair among the first few MakeKey secrets.
KeyPair EvenAndOddKeys();

// WithPrefix returns `key` with its first byte replaced by `prefix`.
std::vector<uint8_t> WithPrefix(std::span<const uint8_t> key, uint8_t prefix);

// Concat joins byte strings in order.
std::vector<uint8_t> Concat(
    std::initializer_list<std::span<const uint8_t>> parts);

// Upper returns `s` with a to z in upper case.
std::string Upper(std::string s);

// ReadFile returns the whole file; the test aborts if it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace orvanta::signature::test

#endif  // ORVANTA_TESTS_SIGNATURE_ECDSA_UTIL_H_
