#pragma once
// What a listener of the site is made of, for the server (server.cpp, the one place of
// Beast) and the keeper of the service's ports (site_keeper.cpp).
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/address_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/system/error_code.hpp>

#include <cstdint>
#include <expected>
#include <memory>
#include <string>

#include "httpd/async.hpp"
#include "httpd/server.hpp"
#include "httpd/state.hpp"

namespace korvendal::httpd {

using Acceptor = std::shared_ptr<boost::asio::ip::tcp::acceptor>;

// What every listener of one site shares: TLS, routes, connection slots and the allowance of
// bodies read without credentials.
struct Serving;
using SharedServing = std::shared_ptr<const Serving>;

// TLS from the PEM texts of `config` and the rest of what the site's listeners share; the
// error says why TLS could not be set up.
std::expected<SharedServing, std::string> make_site_serving(const ServerConfig& config,
                                                            const std::shared_ptr<WebState>& state);

// A listening socket on `address`:`port`; the error names why not.
std::expected<Acceptor, boost::system::error_code> listen_on(
    const boost::asio::any_io_executor& executor, const boost::asio::ip::address_v4& address,
    std::uint16_t port);

// Accepts until the acceptor is closed or fails; returns the reason. Each connection gets a
// strand of its own on `io`.
Task<std::string> accept_loop(Acceptor acceptor, SharedServing serving,
                              boost::asio::any_io_executor io);

}  // namespace korvendal::httpd
