// platform: the failure types every layer raises; caught only where an event is dispatched.
#pragma once

#include <stdexcept>
#include <string>

namespace tarvix {

// Base of every failure the tool reports; what() is the text the error report shows.
class Exception : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A text that is not an integer in one of the accepted forms.
class EConvertError : public Exception {
public:
    using Exception::Exception;
};

}  // namespace tarvix
