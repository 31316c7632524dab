#include "util/peer.h"

namespace orvanta {

std::string FormatPeer(const boost::asio::ip::tcp::endpoint& endpoint) {
  const auto address = endpoint.address();
  std::string out;
  if (address.is_v6() && address.to_v6().is_v4_mapped()) {
    out = boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped,
                                           address.to_v6())
              .to_string();
  } else if (address.is_v6()) {
    out.append("[").append(address.to_v6().to_string()).append("]");
  } else {
    out = address.to_string();
  }
  out.append(":").append(std::to_string(endpoint.port()));
  return out;
}

}  // namespace orvanta
