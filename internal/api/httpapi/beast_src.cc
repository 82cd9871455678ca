// The separately compiled parts of the network and HTTP libraries, built once for the package.
#include <boost/asio/impl/src.hpp>
#include <boost/asio/ssl/impl/src.hpp>
#include <boost/beast/src.hpp>
