// A folder of a saved connection's host as a .tar.gz (pax format, gzip), made piece by
// piece while it is read, so that memory stays flat whatever the folder holds: the open
// folders of the walk, the current file's read requests and the compressor.
//
// As `tar --ignore-failed-read` does, what the account may not read is left out (and
// logged), links are stored as links and never followed, and anything else than files,
// folders and links is left out, as is a listed name that is no single entry of its
// folder (one holding "/", or ".."), which a hostile server could send. A failure of the connection throws SftpError:
// the archive ends unfinished, never as if it were whole.
//
// Blocking: use it from the worker pool, one thread at a time; nothing else may use the
// same connection while the archive is being read.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "remote/sftp_files.hpp"

struct archive;

namespace remote {

class SftpArchive {
public:
    // `folder` is an absolute path on the host; the archive holds it as `name`/...
    SftpArchive(std::shared_ptr<SftpFiles> files, std::string const& folder, std::string const& name);
    ~SftpArchive();
    SftpArchive(SftpArchive const&) = delete;
    SftpArchive& operator=(SftpArchive const&) = delete;

    // Up to `size` bytes of the archive, fewer only at its end (0 there).
    std::size_t read(char* out, std::size_t size);

private:
    struct OpenFolder {
        SftpFolder folder;
        std::string path;  // on the host
        std::string name;  // in the archive
    };
    struct ArchiveFree {
        void operator()(struct archive* archive) const;
    };

    void step();
    void add(std::string const& path, std::string const& name, RemoteEntry const& entry);
    void add_file_data();
    void write_header(std::string const& name, RemoteEntry const& entry, std::string const& link_target = {});
    void check(int result);

    std::shared_ptr<SftpFiles> files_;
    std::unique_ptr<struct archive, ArchiveFree> archive_;
    std::vector<OpenFolder> folders_;   // the walk: each open folder above the next
    std::unique_ptr<SftpReader> file_;  // the file whose data goes in now
    std::uint64_t file_left_ = 0;
    std::string file_path_;
    std::size_t skipped_ = 0;
    std::vector<char> buffer_;
    std::string output_;  // compressed bytes not handed out yet
    std::size_t output_used_ = 0;
    bool closed_ = false;
};

}  // namespace remote
