#include "util/peer.h"

#include <gtest/gtest.h>

namespace orvanta {
namespace {

namespace ip = boost::asio::ip;

TEST(FormatPeerTest, Table) {
  struct Case {
    std::string address;
    unsigned short port;
    std::string want;
  };
  const Case cases[] = {
      {"1.2.3.4", 5678, "1.2.3.4:5678"},
      {"::ffff:1.2.3.4", 5678, "1.2.3.4:5678"},
      {"::ffff:127.0.0.1", 1, "127.0.0.1:1"},
      {"::1", 5678, "[::1]:5678"},
      {"2001:db8::7", 80, "[2001:db8::7]:80"},
      {"::", 0, "[::]:0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    boost::system::error_code ec;
    const auto address = ip::make_address(c.address, ec);
    ASSERT_FALSE(ec);
    EXPECT_EQ(FormatPeer(ip::tcp::endpoint(address, c.port)), c.want);
  }
}

}  // namespace
}  // namespace orvanta
