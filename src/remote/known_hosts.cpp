/*
 * Reads and edits the known-hosts file as lines of text and keeps a short in-memory list of keys
 * that servers offered. A key is first remembered, then written to the file when its name and
 * fingerprint are confirmed; later lookups find it through recorded_fingerprints. Listing and
 * forgetting both identify an entry by the digest of its line, so an id from the list stays good
 * until that line changes. Edits replace the whole file atomically.
 */
#include "remote/known_hosts.hpp"

#include <algorithm>
#include <deque>
#include <mutex>
#include <sstream>

#include <libssh/libssh.h>

#include "common/digests.hpp"
#include "common/logging.hpp"
#include "common/paths.hpp"
#include "common/text.hpp"
#include "remote/ssh_keys.hpp"

namespace remote {

namespace {

// 16 hexadecimal digits of the line's SHA-256.
std::string line_id(std::string_view line) { return common::sha256_hex(line).substr(0, 16); }

std::string file_text()
{
    std::error_code ec;
    if (!std::filesystem::exists(known_hosts_path(), ec)) return "";
    return common::read_file(known_hosts_path());
}

std::vector<std::string> lines_of(std::string const& text)
{
    // The line ends are dropped, and a last line without one still counts; empty text gives no
    // lines.
    std::vector<std::string> lines;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) lines.push_back(line);
    return lines;
}

bool is_entry(std::string const& line)
{
    auto const text = common::trim(line);
    return !text.empty() && text.front() != '#';
}

std::vector<std::string> fields_of(std::string const& line)
{
    std::vector<std::string> fields;
    std::istringstream stream(line);
    for (std::string field; stream >> field;) fields.push_back(field);
    return fields;
}

std::string fingerprint_of(std::string const& key_type, std::string const& base64)
{
    ssh_key key = nullptr;
    if (ssh_pki_import_pubkey_base64(base64.c_str(), ssh_key_type_from_name(key_type.c_str()), &key) != SSH_OK)
        return "";
    // Takes ownership at once, so the key is freed even when the fingerprint throws.
    SshKey owned(key);
    try {
        return sha256_fingerprint(owned.get());
    } catch (std::exception const&) {
        return "";
    }
}

struct OfferedKey {
    std::string name, type, base64, fingerprint;
};
constexpr std::size_t remembered_offers = 32;
// Guards `offers`; trust_offered_key also holds it while it reads and rewrites the file.
std::mutex offers_mutex;
std::deque<OfferedKey> offers;  // oldest first

}  // namespace

void remember_offered_key(std::string const& name, std::string const& type, std::string const& base64,
                          std::string const& fingerprint)
{
    std::lock_guard lock(offers_mutex);
    // An offer seen again is removed and added at the end, which renews its age and leaves no
    // duplicates.
    std::erase_if(offers,
                  [&](OfferedKey const& offer) { return offer.name == name && offer.fingerprint == fingerprint; });
    offers.push_back({name, type, base64, fingerprint});
    // A call adds at most one offer, so dropping the oldest one is enough to keep the limit.
    if (offers.size() > remembered_offers) offers.pop_front();
}

std::optional<bool> trust_offered_key(std::string const& name, std::string const& fingerprint)
{
    // Held to the end, which keeps the iterator `offer` valid and two confirmations from writing
    // over each other. recorded_fingerprints does not take this mutex, so calling it here cannot
    // deadlock.
    std::lock_guard lock(offers_mutex);
    auto const offer = std::find_if(offers.begin(), offers.end(), [&](OfferedKey const& remembered) {
        return remembered.name == name && remembered.fingerprint == fingerprint;
    });
    if (offer == offers.end()) return std::nullopt;
    auto const recorded = recorded_fingerprints(name);
    if (std::find(recorded.begin(), recorded.end(), fingerprint) != recorded.end()) return false;
    // Another recorded key blocks the new one even when its type differs; the user has to forget
    // the old record first.
    if (!recorded.empty()) throw std::runtime_error(changed_host_key_text(name, offer->type, fingerprint));
    auto text = file_text();
    // Without this, the new entry would be glued to a last line that lacks its line end.
    if (!text.empty() && text.back() != '\n') text += '\n';
    text += name + " " + offer->type + " " + offer->base64 + "\n";
    common::write_file_atomically(known_hosts_path(), text, 0600);
    // Forgotten only after the write succeeded; a failed write throws before this, and the
    // confirmation can be repeated.
    offers.erase(offer);
    return true;
}

std::string known_hosts_text() { return file_text(); }

std::filesystem::path known_hosts_path() { return common::data_file("pelmora_known_hosts"); }

std::string known_hosts_name(std::string const& host, unsigned port)
{
    // For example, host "nas" stays "nas" on port 22 and becomes "[nas]:2222" on port 2222.
    return port == 22 ? host : "[" + host + "]:" + std::to_string(port);
}

std::vector<KnownHostEntry> list_known_hosts()
{
    std::vector<KnownHostEntry> entries;
    for (auto const& line : lines_of(file_text())) {
        if (!is_entry(line)) continue;
        auto fields = fields_of(line);
        // A marker such as @revoked stands before the host field.
        if (!fields.empty() && fields.front().starts_with("@")) fields.erase(fields.begin());
        KnownHostEntry entry;
        // The digest covers the whole line, marker included, as in forget_known_host; taking it
        // from the split fields would make ids that match nothing there.
        entry.id = line_id(line);
        // A line with too few fields is still listed, with the missing members empty, so that the
        // user can see and forget it.
        if (fields.size() > 0) entry.hosts = fields[0];
        if (fields.size() > 1) entry.key_type = fields[1];
        if (fields.size() > 2) entry.fingerprint = fingerprint_of(fields[1], fields[2]);
        entries.push_back(std::move(entry));
    }
    return entries;
}

common::Json to_json(KnownHostEntry const& entry)
{
    return {{"id", entry.id}, {"hosts", entry.hosts}, {"key_type", entry.key_type}, {"fingerprint", entry.fingerprint}};
}

void forget_known_host(std::string const& id)
{
    auto& log = common::logger("ssh_config_manager");
    bool found = false;
    try {
        std::string kept;
        for (auto const& line : lines_of(file_text())) {
            if (is_entry(line) && line_id(line) == id) {
                found = true;
                continue;
            }
            // Comments and blank lines are kept too, and a last line without a line end gains one.
            kept += line + "\n";
        }
        if (found) common::write_file_atomically(known_hosts_path(), kept, 0600);
    } catch (std::exception const& e) {
        log.error("删除主机密钥记录失败: {}", e.what());
        throw http::ApiError(500, e.what());
    }
    // Thrown outside the try block, so that the handler above cannot turn it into a 500.
    if (!found) throw http::ApiError(404, "主机密钥记录不存在");
    log.info("已删除主机密钥记录: {}", id);
}

std::vector<std::string> recorded_fingerprints(std::string const& name)
{
    std::vector<std::string> fingerprints;
    std::string text;
    try {
        text = file_text();
    } catch (std::exception const&) {
        // An unreadable file looks like one without a record for this server: the caller gets an
        // empty list.
        return fingerprints;
    }
    for (auto const& line : lines_of(text)) {
        if (!is_entry(line)) continue;
        ssh_knownhosts_entry* entry = nullptr;
        // Matches plain and hashed host names the way the host-key check does.
        if (ssh_known_hosts_parse_line(name.c_str(), line.c_str(), &entry) == SSH_OK && entry) {
            try {
                if (entry->publickey) fingerprints.push_back(sha256_fingerprint(entry->publickey));
            } catch (std::exception const&) {
            }
        }
        // Reached on each path, since the inner catch swallows a failing fingerprint; freeing a
        // null entry does nothing.
        ssh_knownhosts_entry_free(entry);
    }
    return fingerprints;
}

std::string changed_host_key_text(std::string const& name, std::string const& offered_type,
                                  std::string const& offered_fingerprint)
{
    std::string recorded;
    // The separator comes before each fingerprint but the first, so two records read "a, b".
    for (auto const& fingerprint : recorded_fingerprints(name))
        recorded += (recorded.empty() ? "" : ", ") + fingerprint;
    return "主机密钥已改变 (" + name + ")：已记录的指纹 " + (recorded.empty() ? "未知" : recorded) +
        "，服务器提供的指纹 " + offered_fingerprint + " (" + offered_type +
        ")。如确认服务器更换了密钥，请删除已记录的主机密钥后重试";
}

std::string unknown_host_key_text(std::string const& name, std::string const& offered_type,
                                  std::string const& offered_fingerprint)
{
    return "未知的主机 (" + name + ")：服务器提供的指纹 " + offered_fingerprint + " (" + offered_type +
        ")。请核对指纹，信任这台主机后再登录";
}

}  // namespace remote
