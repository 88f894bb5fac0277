#include "http/static_files.hpp"

#include <map>

#include "common/json_file.hpp"
#include "common/text.hpp"

namespace http {

std::string content_type_for(std::filesystem::path const& file)
{
    static std::map<std::string, std::string> const types{
        {".html", "text/html; charset=utf-8"}, {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},   {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"}, {".json", "application/json"},
        {".map", "application/json"},          {".txt", "text/plain; charset=utf-8"},
        {".svg", "image/svg+xml"},             {".png", "image/png"},
        {".jpg", "image/jpeg"},                {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},                 {".webp", "image/webp"},
        {".ico", "image/x-icon"},              {".woff", "font/woff"},
        {".woff2", "font/woff2"},              {".ttf", "font/ttf"},
        {".wasm", "application/wasm"},
    };
    auto found = types.find(common::to_lower(file.extension().string()));
    return found == types.end() ? "application/octet-stream" : found->second;
}

void add_static_files(Router& router, std::string const& prefix, std::filesystem::path const& folder)
{
    std::error_code ec;
    if (!std::filesystem::is_directory(folder, ec))
        throw std::runtime_error("Directory '" + folder.string() + "' does not exist");
    auto const root = std::filesystem::canonical(folder);

    router.add({Verb::get, prefix + "/*", nullptr, [root](Request& request) -> boost::asio::awaitable<Answer> {
                    auto const relative = std::filesystem::path(request.path_param("path")).lexically_normal();
                    std::error_code ec;
                    if (relative.empty() || relative.is_absolute() || *relative.begin() == "..")
                        co_return Answer::detail(404, "Not Found");
                    auto const file = std::filesystem::canonical(root / relative, ec);
                    auto const inside = root.string() + "/";
                    if (ec || !file.string().starts_with(inside) || !std::filesystem::is_regular_file(file, ec))
                        co_return Answer::detail(404, "Not Found");
                    co_return Answer::bytes(common::read_file(file), content_type_for(file));
                }});
}

}  // namespace http
