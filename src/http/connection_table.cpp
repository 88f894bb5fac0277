#include "http/connection_table.hpp"

#include <algorithm>
#include <string_view>
#include <sys/socket.h>
#include <unordered_map>

namespace http {

ConnectionTable::Slot::Slot(ConnectionTable& table, std::string address, int descriptor)
    : table_(table), address_(std::move(address)), descriptor_(descriptor)
{
    table_.slots_.push_back(this);
}

ConnectionTable::Slot::~Slot() { leave_table(); }

void ConnectionTable::Slot::leave_table()
{
    if (in_table_) table_.slots_.remove(this);
    in_table_ = false;
}

template <class Matches> bool ConnectionTable::evict_oldest_idle(Matches matches)
{
    auto oldest =
        std::find_if(slots_.begin(), slots_.end(), [&](Slot const* slot) { return !slot->busy_ && matches(*slot); });
    if (oldest == slots_.end()) return false;
    close_for_room(oldest);
    return true;
}

std::list<ConnectionTable::Slot*>::iterator ConnectionTable::close_for_room(std::list<Slot*>::iterator slot)
{
    // Shutting down (rather than closing) leaves the descriptor to its coroutine, whose
    // pending read then ends and which closes it as for any peer that went away.
    ::shutdown((*slot)->descriptor_, SHUT_RDWR);
    (*slot)->in_table_ = false;
    return slots_.erase(slot);
}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::admit(std::string const& address, int descriptor)
{
    auto const now = std::chrono::steady_clock::now();
    auto const same_address = [&](Slot const& slot) { return slot.address_ == address; };
    auto const from_address = static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](Slot const* slot) { return same_address(*slot); }));
    if (from_address >= limits_.per_address) {
        // One past the grace makes room; one within it may be about to send its request:
        // the new one waits beside it for the sweep, while the server has room.
        auto const past_grace = [&](Slot const& slot) {
            return same_address(slot) && now - slot.admitted_at_ >= limits_.grace;
        };
        if (!evict_oldest_idle(past_grace) && slots_.size() >= limits_.total && !evict_oldest_idle(same_address))
            return nullptr;
    }
    if (slots_.size() >= limits_.total) {
        // Room is made at the expense of the address that holds the most connections.
        std::unordered_map<std::string_view, std::size_t> counts;
        for (auto const* slot : slots_) ++counts[slot->address_];
        auto const busiest = std::max_element(counts.begin(), counts.end(), [](auto const& a, auto const& b) {
                                 return a.second < b.second;
                             })->first;
        if (!evict_oldest_idle([&](Slot const& slot) { return slot.address_ == busiest; }) &&
            !evict_oldest_idle([](Slot const&) { return true; }))
            return nullptr;
    }
    return std::make_unique<Slot>(*this, address, descriptor);
}

std::optional<std::chrono::steady_clock::time_point> ConnectionTable::sweep()
{
    auto const now = std::chrono::steady_clock::now();
    std::unordered_map<std::string_view, std::size_t> counts;
    for (auto const* slot : slots_) ++counts[slot->address_];
    std::optional<std::chrono::steady_clock::time_point> next;
    for (auto [address, count] : counts) {
        // The oldest idle ones beyond the share go; the first of them within the grace is
        // looked at again when it ends.
        for (auto it = slots_.begin(); it != slots_.end() && count > limits_.per_address;) {
            auto const* slot = *it;
            if (slot->address_ != address || slot->busy_) {
                ++it;
                continue;
            }
            if (now - slot->admitted_at_ < limits_.grace) {
                auto const due = slot->admitted_at_ + limits_.grace;
                if (!next || due < *next) next = due;
                break;
            }
            it = close_for_room(it);
            --count;
        }
    }
    return next;
}

}  // namespace http
