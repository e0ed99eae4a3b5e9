// The non-template parts of Boost.Asio and Boost.Beast (schedulers, reactors, error categories,
// the WebSocket handshake and framing helpers, ...), compiled once for every component instead of
// inline in each file that includes them. Every file that includes either library sees the
// matching *_SEPARATE_COMPILATION definitions through `tv_asio`.

#include <boost/asio/impl/src.hpp>
#include <boost/beast/src.hpp>
