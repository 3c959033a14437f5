// Asio's TLS layer is compiled once, here (BOOST_ASIO_SEPARATE_COMPILATION is set for every file).
#include <boost/asio/ssl/impl/src.hpp>
