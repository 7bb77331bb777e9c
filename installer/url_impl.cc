// Boost.URL's compiled part, built into the installer instead of linking libboost_url.a. Its
// url_base.ipp includes <iostream> without using it, and the stream initialiser that comes with
// that header drags all of libstdc++'s iostream and locale code into a static binary. The include
// guard set here keeps <iostream> out of this one translation unit; every declaration Boost.URL
// uses comes from its own includes.
#define _GLIBCXX_IOSTREAM 1
#include <boost/url/src.hpp>
