// The image server of the download tests (tests/support/image_server.py) as a running
// child process on 127.0.0.1: started by the constructor, killed by its pid in the
// destructor. Its paths and answers are listed in the script.
#pragma once

#include <string>
#include <string_view>

namespace test_support {

class ImageServer {
public:
    ImageServer();  // throws std::runtime_error when the server does not come up
    ~ImageServer();
    ImageServer(ImageServer const&) = delete;
    ImageServer& operator=(ImageServer const&) = delete;

    // "http://127.0.0.1:<port>" + path
    std::string url(std::string_view path) const;

private:
    int pid_ = -1;
    int port_ = 0;
};

// A loopback port on which nothing listens (bound once, then released).
int unused_port();

}  // namespace test_support
