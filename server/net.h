// Short names for Boost.Asio and Boost.Beast, used by every networking file of
// the server. Beast and Asio keep their own names behind these aliases.
#ifndef OMBRIX_SERVER_NET_H_
#define OMBRIX_SERVER_NET_H_

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace ombrix::server {

namespace beast = boost::beast;
namespace http = boost::beast::http;
namespace net = boost::asio;
using tcp = boost::asio::ip::tcp;

}  // namespace ombrix::server

#endif  // OMBRIX_SERVER_NET_H_
