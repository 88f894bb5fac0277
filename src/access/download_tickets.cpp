/*
 * Issues short-lived random tickets, each bound to one download and to the token that asked for
 * it, and redeems them later. Issuing and redeeming must describe the download with the same text,
 * which download_of builds from a request. redeem returns only the token id; whether that sign-in
 * still stands is a separate question for ticket_sign_in_holds. A mutex guards the ticket map.
 */
#include "access/download_tickets.hpp"

#include <algorithm>

#include <boost/url/parse_query.hpp>

#include "access/guards.hpp"
#include "access/issued_tokens.hpp"
#include "common/digests.hpp"
#include "common/random_ids.hpp"

namespace access_control {

std::string DownloadTickets::issue(std::string download, std::string token_id)
{
    auto ticket = common::random_hex(32);
    auto const now = Clock::now();
    std::lock_guard lock(mutex_);
    // Expired tickets go first, so a live one is pushed out, the soonest to expire, only when live
    // ones alone fill the limit.
    std::erase_if(issued_, [now](auto const& entry) { return entry.second.expires <= now; });
    if (issued_.size() >= most_tickets) {
        auto soonest = std::min_element(issued_.begin(), issued_.end(), [](auto const& a, auto const& b) {
            return a.second.expires < b.second.expires;
        });
        issued_.erase(soonest);
    }
    // Only the digest is kept as the key; the ticket itself exists just in the value returned.
    issued_[common::sha256_hex(ticket)] = {std::move(download), std::move(token_id), now + lifetime_};
    return ticket;
}

std::optional<std::string> DownloadTickets::redeem(std::string_view ticket, std::string const& download)
{
    // Looked up by its digest, so the time a lookup takes tells nothing about stored tickets.
    auto const key = common::sha256_hex(ticket);
    std::lock_guard lock(mutex_);
    auto found = issued_.find(key);
    if (found == issued_.end()) return std::nullopt;
    auto& issued = found->second;
    auto const now = Clock::now();
    // A live ticket shown for a different download is removed as well, so it cannot be tried on
    // one after another.
    if (issued.download != download || now >= issued.expires) {
        issued_.erase(found);
        return std::nullopt;
    }
    // Only the first use moves the expiry. With a 60-second window, a ticket first used at second
    // 10 works until second 70, and a use at 50 adds nothing. A zero window sets the expiry to
    // now, so the next attempt is refused.
    if (!issued.used) {
        issued.used = true;
        issued.expires = now + resume_window_;
    }
    return issued.token_id;
}

std::string download_of(http::Request const& request)
{
    std::string download;
    // A path parameter id of 7 with the query path=a%20b gives the line "id=7" followed by "path=a
    // b". A query that does not parse leaves the path empty.
    for (auto const& [name, value] : request.path_params) download.append(name).append("=").append(value).append("\n");
    download += "path=";
    if (auto params = boost::urls::parse_query(request.query)) {
        for (auto const& param : *params) {
            if (param.key.decode() == "path") {
                download += param.value.decode();
                break;
            }
        }
    }
    return download;
}

http::Handler ticket_issuer(DownloadTickets& tickets)
{
    // Holds the tickets by reference, so they must outlive the handler.
    return [&tickets](http::Request& request) -> boost::asio::awaitable<http::Answer> {
        auto const seconds = std::chrono::duration_cast<std::chrono::seconds>(tickets.lifetime()).count();
        auto ticket = tickets.issue(download_of(request), caller_token_id(request));
        co_return http::Answer::json({{"ticket", std::move(ticket)}, {"expires_in", seconds}});
    };
}

bool ticket_sign_in_holds(std::string const& token_id)
{
    // Asked at the time of use, so a ticket is worth nothing once its token has left the list.
    return !token_id.empty() && issued_tokens().holds(token_id, std::chrono::system_clock::now());
}

DownloadTickets& socket_tickets()
{
    // Used once: no resume window.
    static DownloadTickets tickets(socket_ticket_lifetime, DownloadTickets::Clock::duration::zero());
    return tickets;
}

}  // namespace access_control
