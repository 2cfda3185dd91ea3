// The error of a file that cannot be opened or read: the errno of the failed call and the
// path, besides a message. A std::runtime_error, so callers that catch those still do.
#pragma once

#include <stdexcept>
#include <string>

namespace morvalen {

class FileError : public std::runtime_error {
public:
    FileError(int error_code, std::string path, const std::string& message)
        : std::runtime_error(message), error_code_(error_code), path_(std::move(path)) {}

    int error_code() const { return error_code_; }  // errno value
    const std::string& path() const { return path_; }

private:
    int error_code_;
    std::string path_;
};

}  // namespace morvalen
