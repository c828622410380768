#pragma once
// The words of a Boost.Asio error: the failure table's German for an operating-system error,
// the library's own text for the rest (TLS, end of stream).
#include <boost/asio/error.hpp>
#include <boost/system/error_code.hpp>
#include <string>

#include "util/failure.hpp"

namespace korvendal::util {

inline std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::asio::error::get_system_category()) {
    return os_failure_text(ec.value());
  }
  return ec.message();
}

}  // namespace korvendal::util
