#pragma once

#include <string_view>

/// The asset bundle: the files of installer/embedded/, compiled into the
/// executable and addressed as "embedded/<file name>".
namespace embedded {

/// The bytes of the bundled file `name`, exactly as stored; empty when the
/// bundle holds no file of that name.
std::string_view read(std::string_view name);

}  // namespace embedded
