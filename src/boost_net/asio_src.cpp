// Asio's compiled part, once for the whole program, with its TLS streams.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
