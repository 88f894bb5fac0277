// Download tickets: a page opens a download as a link, which cannot carry the bearer
// header, and a token in a link would stay in the browser's history and in whatever logs
// addresses. Instead the page asks for a ticket with its bearer header and puts that in
// the link: a random value that opens that one download (the same terminal or saved
// connection, the same path), first within a minute, then again for a while so that the
// browser can resume a cut download with a range. A ticket belongs to the sign-in (the
// token id) that asked for it and opens nothing once that has ended (logout, password
// change, revocation). Tickets are kept in memory only.
//
// Terminal sockets use the same kind of ticket, single-use and short-lived
// (socket_tickets()), so that the page never puts its token in a socket's address.
//
//   POST <files routes>/download-ticket?path=P   -> {"ticket": T, "expires_in": seconds}
//   GET  <files routes>/download?path=P&ticket=T
#pragma once

#include <chrono>
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/router.hpp"

namespace access_control {

class DownloadTickets {
public:
    using Clock = std::chrono::steady_clock;
    static constexpr auto default_lifetime = std::chrono::seconds(60);
    // Outstanding tickets beyond this end the ones closest to their expiry first.
    static constexpr std::size_t most_tickets = 1024;

    // After its first use a ticket serves its download this long: a resumed download asks
    // again with a range, and the link that the browser keeps opens nothing else.
    static constexpr auto default_resume_window = std::chrono::hours(12);

    explicit DownloadTickets(Clock::duration lifetime = default_lifetime,
                             Clock::duration resume_window = default_resume_window)
        : lifetime_(lifetime), resume_window_(resume_window)
    {
    }

    Clock::duration lifetime() const { return lifetime_; }

    // A new ticket (128 random bits as hex) for `download` (see download_of), asked for by
    // the sign-in `token_id`.
    std::string issue(std::string download, std::string token_id);

    // The token id of the sign-in that asked for `ticket` when it was issued for `download`
    // and has not expired, else nullopt. The first use starts the resume window; an attempt
    // at another download ends the ticket.
    std::optional<std::string> redeem(std::string_view ticket, std::string const& download);

private:
    struct Issued {
        std::string download;
        std::string token_id;
        Clock::time_point expires;
        bool used = false;
    };

    Clock::duration lifetime_;
    Clock::duration resume_window_;
    std::mutex mutex_;
    std::map<std::string, Issued> issued_;  // by the SHA-256 of the ticket
};

// What a ticket opens, from a ticket request or a download request: the route's path
// parameters (the terminal or saved connection) and the percent-decoded query parameter
// `path`.
std::string download_of(http::Request const& request);

// The handler of the ticket route (behind the bearer guard).
http::Handler ticket_issuer(DownloadTickets& tickets);

// Whether the sign-in of a redeemed ticket still holds.
bool ticket_sign_in_holds(std::string const& token_id);

// The tickets of terminal sockets: each opens one socket, within 30 seconds.
//   POST /api/auth/socket-ticket   (main guard)  -> {"ticket": T, "expires_in": 30}
//   /ws/...?ticket=T
inline constexpr std::chrono::seconds socket_ticket_lifetime{30};
DownloadTickets& socket_tickets();
// What a socket ticket is issued for: any terminal socket.
inline constexpr char const* socket_ticket_use = "terminal socket";

}  // namespace access_control
