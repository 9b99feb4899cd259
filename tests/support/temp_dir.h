// Test support: a scratch directory of the test's own, gone with everything in it when the test ends.
#pragma once

#include <stdlib.h>
#include <filesystem>
#include <string>
#include <system_error>

namespace tarvix::testing {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/tarvix-test-XXXXXX";
        path_ = ::mkdtemp(name) ? name : "";
    }
    ~TempDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace tarvix::testing
