#include "http/answers.hpp"

#include "common/logging.hpp"

namespace http {

Answer Answer::json(Json const& value, unsigned status)
{
    // The content type stays at the struct's default, application/json.
    Answer answer;
    answer.status = status;
    answer.body = common::dump_json(value, -1);
    return answer;
}

Answer Answer::html(std::string text, unsigned status)
{
    Answer answer;
    answer.status = status;
    answer.content_type = "text/html; charset=utf-8";
    answer.body = std::move(text);
    return answer;
}

Answer Answer::bytes(std::string data, std::string content_type, unsigned status)
{
    Answer answer;
    answer.status = status;
    answer.content_type = std::move(content_type);
    answer.body = std::move(data);
    return answer;
}

Answer Answer::detail(unsigned status, std::string const& text)
{
    Json body;
    body["detail"] = text;
    return json(body, status);
}

Json failure(std::string const& text) { return Json{{"success", false}, {"error", text}}; }

Answer answer_for_failure(std::exception_ptr const& failure)
{
    try {
        std::rethrow_exception(failure);
    } catch (ApiError const& e) {
        return Answer::detail(e.status, e.what());
    } catch (BodyMismatch const& e) {
        return Answer::detail(422, e.what());
    } catch (std::exception const& e) {
        common::logger("pelmora").error("Unhandled request failure: {}", e.what());
        return Answer::detail(500, "Internal Server Error");
    } catch (...) {
        common::logger("pelmora").error("Unhandled request failure of unknown kind");
        return Answer::detail(500, "Internal Server Error");
    }
}

}  // namespace http
