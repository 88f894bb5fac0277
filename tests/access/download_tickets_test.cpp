// Download tickets through the guard of the download routes: a ticket opens the one
// download it was issued for, again for a resume once used, while it lasts; the bearer
// header still opens any.
#include "access/download_tickets.hpp"

#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "access/access_test_fixture.hpp"
#include "access/auth_manager.hpp"
#include "access/guards.hpp"
#include "support/route_call.hpp"

namespace {

using access_control::AuthManager;
using access_control::DownloadTickets;
using access_test::AccessTest;
using http::Verb;

// The file routes' shape: a ticket route and a download route of a terminal, and the
// download route of a saved connection, whose key has another name.
class DownloadTicketGuard : public AccessTest {
protected:
    // Both durations go straight to the ticket store. The defaults let gtest build this fixture
    // without arguments, and the derived fixtures replace just one of them with zero.
    explicit DownloadTicketGuard(
        DownloadTickets::Clock::duration lifetime = DownloadTickets::default_lifetime,
        DownloadTickets::Clock::duration resume_window = DownloadTickets::default_resume_window)
        : tickets_(lifetime, resume_window)
    {
        // Reached only once the guard has let the request through, so a 200 with {"ran":true} in
        // the tests below means "admitted", with no file behind it.
        auto ran = [](http::Request&) -> boost::asio::awaitable<http::Answer> {
            co_return http::Answer::json(common::Json{{"ran", true}});
        };
        for (std::string base : {"/files/{session_id}", "/remote/{config_id}/files"}) {
            // Issuer and guard have to be given the same store: a ticket kept in one store would
            // be unknown to a guard that looks in another.
            router_.add({Verb::post, base + "/download-ticket", {}, access_control::ticket_issuer(tickets_)});
            router_.add({Verb::get, base + "/download", access_control::download_guard(tickets_), ran});
        }
    }

    // A ticket issued for `query` ("path=...") below `base`.
    std::string ticket(std::string const& base, std::string const& query)
    {
        // Made on first use and then kept, so that the tickets of one test all come from the same
        // sign-in.
        if (token_.empty()) token_ = AuthManager::generate_token();
        auto answer = test_support::call_route(
            router_, {Verb::post, base + "/download-ticket?" + query, "", {{"Authorization", "Bearer " + token_}}});
        // EXPECT and not ASSERT, since an ASSERT macro cannot be used in a function that returns a
        // value. After a refusal the next line throws for want of a ticket, with the answer's body
        // already reported.
        EXPECT_EQ(answer.status, 200u) << answer.body;
        return test_support::answer_json(answer)["ticket"].get<std::string>();
    }

    // Without `headers` the request carries no bearer token, so the ticket in `target` is all the
    // guard has to go by.
    http::Answer download(std::string const& target, std::vector<std::pair<std::string, std::string>> headers = {})
    {
        return test_support::call_route(router_, {Verb::get, target, "", std::move(headers)});
    }

    // Missing credentials are answered with 401 too; comparing the body with this one shows that
    // it was the ticket that was turned down.
    static std::string refused() { return http::Answer::detail(401, "下载凭证无效或已过期").body; }

    // Declared before router_, whose routes are built on it: members are destroyed in reverse
    // order, so the routes go before the store.
    DownloadTickets tickets_;
    http::Router router_;
    std::string token_;  // of the sign-in that asks for tickets
};

// One ticket goes through four requests whose order matters: opened, opened again, tried on
// another path, then tried on its own path once more.
TEST_F(DownloadTicketGuard, ATicketOpensItsDownloadAndItsResumeWhateverTheEncodingOfThePath)
{
    // The path is "a b/ü". It is issued with the slash as %2F, opened with a plain slash and
    // resumed with %2F, which can only match if the decoded paths are compared.
    auto answer = test_support::call_route(router_,
                                           {Verb::post,
                                            "/files/pelmora_1/download-ticket?path=a%20b%2F%C3%BC",
                                            "",
                                            {{"Authorization", "Bearer " + AuthManager::generate_token()}}});
    auto const issued = test_support::answer_json(answer);
    auto const ticket = issued["ticket"].get<std::string>();
    // Each hex digit holds 4 bits, so 32 digits make the 128 bits.
    EXPECT_EQ(ticket.size(), 32u) << "128 bits as hex";
    EXPECT_EQ(ticket.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(issued["expires_in"], 60);

    auto first = download("/files/pelmora_1/download?path=a%20b/%C3%BC&ticket=" + ticket);
    auto resumed = download("/files/pelmora_1/download?path=a%20b%2F%C3%BC&ticket=" + ticket);
    // "a b" in place of "a b/ü". The refusal also ends the ticket for its own path, although it
    // had just been good for a resume.
    auto elsewhere = download("/files/pelmora_1/download?path=a%20b&ticket=" + ticket);
    auto after = download("/files/pelmora_1/download?path=a%20b/%C3%BC&ticket=" + ticket);

    EXPECT_EQ(first.status, 200u) << first.body;
    EXPECT_EQ(resumed.status, 200u) << "a used ticket opens its download again, for a resume";
    EXPECT_EQ(elsewhere.status, 401u);
    EXPECT_EQ(after.status, 401u) << "a ticket tried elsewhere is gone";
    EXPECT_EQ(after.body, refused());
    EXPECT_TRUE(logged("[warning] 下载凭证无效或已过期"));
    EXPECT_FALSE(logged(ticket)) << "a ticket is never logged";
}

TEST_F(DownloadTicketGuard, ATicketOpensNoOtherDownloadAndIsUsedUpByTheAttempt)
{
    // In each row `target` differs from the issued download in one respect. The saved connection
    // row has the same id "x" and the same path, so a ticket must also be bound to the kind of
    // route.
    struct Row {
        char const* what;
        std::string issued_base;
        std::string issued_query;
        std::string target;  // the ticket is appended
    } const rows[] = {
        {"another path", "/files/pelmora_1", "path=a.txt", "/files/pelmora_1/download?path=b.txt"},
        {"a path in another folder", "/files/pelmora_1", "path=a.txt", "/files/pelmora_1/download?path=/etc/a.txt"},
        {"another terminal", "/files/pelmora_1", "path=a.txt", "/files/pelmora_2/download?path=a.txt"},
        {"a saved connection of the same name", "/files/x", "path=a.txt", "/remote/x/files/download?path=a.txt"},
        {"no path", "/files/pelmora_1", "path=a.txt", "/files/pelmora_1/download?"},
    };
    for (auto const& row : rows) {
        // A new ticket for each row, because the wrong attempt uses it up.
        auto const issued = ticket(row.issued_base, row.issued_query);
        // The "no path" target already ends in '?', giving "download?ticket=..."; the others have
        // a parameter before the ticket and need '&'.
        auto const separator = row.target.ends_with('?') ? "" : "&";

        // The wrong download has to come first: the right one is then refused only because of that
        // attempt.
        auto wrong = download(row.target + separator + "ticket=" + issued);
        auto right = download(row.issued_base + "/download?" + row.issued_query + "&ticket=" + issued);

        EXPECT_EQ(wrong.status, 401u) << row.what;
        EXPECT_EQ(wrong.body, refused()) << row.what;
        EXPECT_EQ(right.status, 401u) << row.what << ": a ticket tried elsewhere is gone";
    }
}

TEST_F(DownloadTicketGuard, UnknownTicketsAndTokensInTheAddressAreRefusedTheBearerHeaderIsNot)
{
    auto const token = AuthManager::generate_token();
    // The body matters as much as the status, since three different 401 texts tell the cases
    // apart: a bad ticket, no credentials at all (an empty ticket counts as none) and a bad bearer
    // header. In the last row the ticket is good for this very download, yet the invalid header
    // decides.
    struct Row {
        char const* what;
        std::string query;
        std::vector<std::pair<std::string, std::string>> headers;
        unsigned status;
        std::string body;
    } const rows[] = {
        {"unknown ticket", "&ticket=" + common::random_hex(32), {}, 401, refused()},
        {"empty ticket", "&ticket=", {}, 401, http::Answer::detail(401, "缺少认证令牌").body},
        {"the token in the address", "&token=" + token, {}, 401, http::Answer::detail(401, "缺少认证令牌").body},
        {"the token as the ticket", "&ticket=" + token, {}, 401, refused()},
        {"bearer header", "", {{"Authorization", "Bearer " + token}}, 200, R"({"ran":true})"},
        {"invalid bearer header beside a ticket",
         "&ticket=" + ticket("/files/s", "path=a"),
         {{"Authorization", "Bearer x"}},
         401,
         http::Answer::detail(401, "认证令牌无效或已过期").body},
    };
    for (auto const& row : rows) {
        auto answer = download("/files/s/download?path=a" + row.query, row.headers);

        EXPECT_EQ(answer.status, row.status) << row.what;
        EXPECT_EQ(answer.body, row.body) << row.what;
    }
}

TEST_F(DownloadTicketGuard, TicketsAreBoundedInNumberTheOldestGoFirst)
{
    auto const oldest = ticket("/files/s", "path=first");
    auto const next = ticket("/files/s", "path=next");
    // Starts at 2 for the two tickets above, so the store ends up exactly full: with a bound of 5
    // it would add 3. The fillers share a name but still count one by one.
    for (std::size_t i = 2; i < DownloadTickets::most_tickets; ++i) tickets_.issue("filler", "someone");

    tickets_.issue("one too many", "someone");  // the oldest outstanding ticket makes room

    EXPECT_EQ(download("/files/s/download?path=first&ticket=" + oldest).status, 401u);
    // Shows that one ticket too many pushes out one ticket, not more.
    EXPECT_EQ(download("/files/s/download?path=next&ticket=" + next).status, 200u);
}

class ExpiredDownloadTicket : public DownloadTicketGuard {
protected:
    // With a lifetime of zero the ticket has run out by the time it is presented, so the test
    // needs no sleep.
    ExpiredDownloadTicket() : DownloadTicketGuard(std::chrono::seconds(0)) { }
};

TEST_F(ExpiredDownloadTicket, IsRefused)
{
    auto const issued = ticket("/files/s", "path=a");

    auto answer = download("/files/s/download?path=a&ticket=" + issued);

    EXPECT_EQ(answer.status, 401u);
    EXPECT_EQ(answer.body, refused());
}

class SpentDownloadTicket : public DownloadTicketGuard {
protected:
    // Only the resume window is zero; the lifetime stays at its default, so the first download
    // still succeeds and the second is refused because of the window alone.
    SpentDownloadTicket() : DownloadTicketGuard(DownloadTickets::default_lifetime, std::chrono::seconds(0)) { }
};

TEST_F(SpentDownloadTicket, OpensNothingOnceItsResumeWindowHasPassed)
{
    auto const issued = ticket("/files/s", "path=a");

    auto first = download("/files/s/download?path=a&ticket=" + issued);
    auto again = download("/files/s/download?path=a&ticket=" + issued);

    EXPECT_EQ(first.status, 200u);
    EXPECT_EQ(again.status, 401u);
    EXPECT_EQ(again.body, refused());
}

}  // namespace
