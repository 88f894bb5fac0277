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
    // Shutting down (rather than closing) leaves the descriptor to its coroutine, whose
    // pending read then ends and which closes it as for any peer that went away.
    ::shutdown((*oldest)->descriptor_, SHUT_RDWR);
    (*oldest)->in_table_ = false;
    slots_.erase(oldest);
    return true;
}

std::unique_ptr<ConnectionTable::Slot> ConnectionTable::admit(std::string const& address, int descriptor)
{
    auto const same_address = [&](Slot const& slot) { return slot.address_ == address; };
    auto const from_address = static_cast<std::size_t>(
        std::count_if(slots_.begin(), slots_.end(), [&](Slot const* slot) { return same_address(*slot); }));
    if (from_address >= limits_.per_address && !evict_oldest_idle(same_address)) return nullptr;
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

}  // namespace http
