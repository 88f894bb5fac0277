#include "remote/sftp_archive.hpp"

#include <algorithm>
#include <locale.h>

#include <archive.h>
#include <archive_entry.h>

#include "common/json_file.hpp"
#include "common/logging.hpp"

namespace remote {

namespace {

// File data goes in by pieces of this size; each read() adds pieces until it has output.
constexpr std::size_t data_piece = 256 * 1024;
// Folders nested deeper are left out (their folder entry stays).
constexpr std::size_t deepest_folder = 64;

spdlog::logger& log() { return common::logger("pelmora.files"); }

// libarchive converts names from the thread's locale, and the service runs in "C", where a
// UTF-8 name cannot be converted (libarchive 3.6 then even reads a null name). While it
// works the thread's locale is C.UTF-8: UTF-8 names go in as they are, others as bytes.
class Utf8Names {
public:
    Utf8Names() : previous_(::uselocale(utf8())) { }
    ~Utf8Names() { ::uselocale(previous_); }
    Utf8Names(Utf8Names const&) = delete;
    Utf8Names& operator=(Utf8Names const&) = delete;

private:
    static locale_t utf8()
    {
        static locale_t const locale = [] {
            locale_t made = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t{});
            if (!made) throw std::runtime_error("no C.UTF-8 locale");
            return made;
        }();
        return locale;
    }

    locale_t previous_;
};

la_ssize_t take_output(struct archive*, void* output, void const* data, std::size_t size)
{
    static_cast<std::string*>(output)->append(static_cast<char const*>(data), size);
    return static_cast<la_ssize_t>(size);
}

std::string joined(std::string const& folder, std::string const& name)
{
    return folder.ends_with('/') ? folder + name : folder + "/" + name;
}

// One entry of a folder: a server that lists a name holding "/" (or that is "..") would
// put a member outside the archive's folder, or read a file outside the folder asked for.
bool is_entry_name(std::string const& name)
{
    return !name.empty() && name != "." && name != ".." && name.find('/') == std::string::npos &&
        name.find('\0') == std::string::npos;
}

bool left_out(SftpError const& e)
{
    return e.code == SSH_FX_PERMISSION_DENIED || e.code == SSH_FX_NO_SUCH_FILE || e.code == SSH_FX_NO_SUCH_PATH;
}

struct EntryFree {
    void operator()(archive_entry* entry) const { archive_entry_free(entry); }
};

}  // namespace

void SftpArchive::ArchiveFree::operator()(struct archive* archive) const { archive_write_free(archive); }

SftpArchive::SftpArchive(std::shared_ptr<SftpFiles> files, std::string const& folder, std::string const& name)
    : files_(std::move(files)), archive_(archive_write_new()), buffer_(data_piece)
{
    if (!archive_) throw std::bad_alloc();
    Utf8Names const names;
    check(archive_write_set_format_pax_restricted(archive_.get()));
    check(archive_write_add_filter_gzip(archive_.get()));
    // The last block is not padded: the gzip stream ends where it ends.
    check(archive_write_set_bytes_in_last_block(archive_.get(), 1));
    check(archive_write_open(archive_.get(), &output_, nullptr, take_output, nullptr));
    auto const root = files_->stat(folder);
    if (!root || root->type != "folder") throw SftpError(SSH_FX_NO_SUCH_FILE, folder + ": not a folder");
    write_header(name, *root);
    folders_.push_back({SftpFolder(*files_, folder), folder, name});
}

SftpArchive::~SftpArchive() = default;

void SftpArchive::check(int result)
{
    if (result >= ARCHIVE_WARN) return;
    char const* text = archive_error_string(archive_.get());
    throw std::runtime_error(std::string("archive: ") + (text ? text : "failed"));
}

std::size_t SftpArchive::read(char* out, std::size_t size)
{
    Utf8Names const names;
    while (output_.size() - output_used_ < size && !closed_) step();
    auto const count = std::min(size, output_.size() - output_used_);
    std::copy_n(output_.data() + output_used_, count, out);
    output_used_ += count;
    if (output_used_ == output_.size()) {
        output_.clear();
        output_used_ = 0;
    }
    return count;
}

// One more piece of file data, one more entry, or the end of a folder or of the archive.
void SftpArchive::step()
{
    if (file_) {
        add_file_data();
        return;
    }
    if (folders_.empty()) {
        check(archive_write_close(archive_.get()));
        closed_ = true;
        if (skipped_ > 0) log().warn("远程文件夹打包时跳过了 {} 项 (无权读取或已消失)", skipped_);
        return;
    }
    auto& top = folders_.back();
    auto entry = top.folder.next();
    if (!entry) {
        folders_.pop_back();
        return;
    }
    if (!is_entry_name(entry->name)) {
        // As JSON text: the name may hold anything.
        log().warn("远程文件夹中的名称无效，已跳过: {} 中的 {}", top.path,
                   common::dump_json(common::Json(entry->name), -1));
        ++skipped_;
        return;
    }
    add(joined(top.path, entry->name), top.name + "/" + entry->name, *entry);
}

void SftpArchive::add(std::string const& path, std::string const& name, RemoteEntry const& entry)
{
    try {
        if (entry.type == "folder") {
            write_header(name, entry);
            if (folders_.size() >= deepest_folder) {
                log().warn("远程文件夹嵌套过深, 未打包其内容: {}", path);
                ++skipped_;
                return;
            }
            folders_.push_back({SftpFolder(*files_, path), path, name});
        } else if (entry.type == "file") {
            file_ = std::make_unique<SftpReader>(files_, path, 0);
            file_left_ = entry.size;
            file_path_ = path;
            write_header(name, entry);
            if (file_left_ == 0) file_.reset();
        } else if (entry.type == "link") {
            write_header(name, entry, files_->read_link(path));
        }
    } catch (SftpError const& e) {
        if (!left_out(e)) throw;
        log().info("打包时跳过 {}: {}", path, e.what());
        ++skipped_;
    }
}

// A file that became shorter is filled up with zeros by the archive, one that grew is cut
// at the size its header gave, as tar does.
void SftpArchive::add_file_data()
{
    auto const want = static_cast<std::size_t>(std::min<std::uint64_t>(buffer_.size(), file_left_));
    auto const got = file_->read(buffer_.data(), want);
    if (got > 0) {
        auto const written = archive_write_data(archive_.get(), buffer_.data(), got);
        if (written < 0) check(static_cast<int>(written));
        file_left_ -= got;
    }
    if (got < want) log().warn("打包时文件变短了: {}", file_path_);
    if (got < want || file_left_ == 0) {
        file_.reset();
        check(archive_write_finish_entry(archive_.get()));
    }
}

void SftpArchive::write_header(std::string const& name, RemoteEntry const& entry, std::string const& link_target)
{
    std::unique_ptr<archive_entry, EntryFree> header(archive_entry_new());
    if (!header) throw std::bad_alloc();
    archive_entry_copy_pathname(header.get(), name.c_str());
    archive_entry_set_perm(header.get(), static_cast<mode_t>(entry.permissions));
    archive_entry_set_mtime(header.get(), entry.modified, 0);
    if (entry.type == "folder") {
        archive_entry_set_filetype(header.get(), AE_IFDIR);
    } else if (entry.type == "link") {
        archive_entry_set_filetype(header.get(), AE_IFLNK);
        archive_entry_copy_symlink(header.get(), link_target.c_str());
    } else {
        archive_entry_set_filetype(header.get(), AE_IFREG);
        archive_entry_set_size(header.get(), static_cast<la_int64_t>(entry.size));
    }
    check(archive_write_header(archive_.get(), header.get()));
}

}  // namespace remote
