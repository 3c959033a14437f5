// Beast is compiled once, here (BOOST_BEAST_SEPARATE_COMPILATION is set for every file).
#include <boost/beast/src.hpp>
