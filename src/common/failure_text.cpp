#include "common/failure_text.hpp"

#include <cstdlib>
#include <memory>
#include <typeinfo>

#include <cxxabi.h>

#include "common/json_file.hpp"

namespace common {

std::string failure_text(std::exception const& failure)
{
    if (auto const* parse = dynamic_cast<common::Json::parse_error const*>(&failure))
        return "JSON decode error at byte " + std::to_string(parse->byte);
    std::string text = failure.what();
    return text.substr(0, text.find("; last read:"));
}

std::string failure_kind(std::exception const& failure)
{
    char const* mangled = typeid(failure).name();
    int status = 0;
    std::unique_ptr<char, void (*)(void*)> readable(abi::__cxa_demangle(mangled, nullptr, nullptr, &status), std::free);
    std::string name = status == 0 && readable ? readable.get() : mangled;
    auto last = name.rfind("::");
    return last == std::string::npos ? name : name.substr(last + 2);
}

}  // namespace common
