/*
 * Feeds hand-written multipart/form-data bodies to the parser and checks the parts that come out,
 * or the MultipartError that a malformed body raises. A part holds an offset and a size within its
 * body, so the tests keep the body string and cut the content out of it themselves. The later
 * tests build a Form from a whole Request, first with the body in memory and then in a body file,
 * where content is read in pieces no larger than form_window.
 */
#include "http/multipart.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

#include <gtest/gtest.h>

namespace {

using http::MultipartError;

// Shadows the library function so that a test can pass a plain string. The result holds offsets
// into that body, so the caller keeps the string for content_of.
std::vector<http::FormPart> parse_multipart(std::string const& body, std::string_view boundary)
{
    return http::parse_multipart(http::BodyBytes(body), boundary);
}

// Must be given the same body the part was parsed from, since the offset counts from its first
// byte.
std::string content_of(std::string const& body, http::FormPart const& part)
{
    return body.substr(part.offset, part.size);
}

TEST(FormBoundary, ReadsQuotedAndPlainBoundariesOfFormDataOnly)
{
    // Parameter names and the media type match in any letter case, and a semicolon inside quotes
    // belongs to the boundary. The last boundary is 71 characters long, one more than the 70 that
    // RFC 2046 allows.
    struct Row {
        std::string header;
        std::optional<std::string> boundary;
    } const rows[] = {
        {"multipart/form-data; boundary=abc123", "abc123"},
        {"Multipart/Form-Data;boundary=\"a b;c\"", "a b;c"},
        {"multipart/form-data; charset=utf-8; BOUNDARY=xyz", "xyz"},
        {"multipart/form-data", std::nullopt},
        {"multipart/form-data; boundary=", std::nullopt},
        {"multipart/form-data; boundary=\"unclosed", std::nullopt},
        {"multipart/mixed; boundary=abc", std::nullopt},
        {"application/json", std::nullopt},
        {"", std::nullopt},
        {"multipart/form-data; boundary=" + std::string(71, 'x'), std::nullopt},
    };
    for (auto const& row : rows) {
        EXPECT_EQ(http::form_boundary(row.header), row.boundary) << "header: " << row.header;
    }
}

TEST(Multipart, SplitsPartsWithNamesFileNamesTypesAndBinaryContent)
{
    // The length is given because the content holds a NUL: without it the string would end after 8
    // bytes instead of 14. The last five bytes begin like a delimiter and differ from
    // "\r\n--BOUND" first at the lower-case b.
    std::string const binary("\x89PNG\r\n\x1a\n\0\r\n--b", 14);
    // The text before the first delimiter and after the closing one belongs to no part. The second
    // delimiter has trailing blanks, and its part has a lower-case header name and blanks around
    // the type, which must be trimmed.
    std::string const body = "preamble line\r\n"
                             "--BOUND\r\n"
                             "Content-Disposition: form-data; name=\"title\"\r\n"
                             "\r\n"
                             "hello\r\n"
                             "--BOUND  \r\n"
                             "content-disposition: form-data; name=\"file\"; filename=\"my pic;1.png\"\r\n"
                             "Content-Type:  image/png \r\n"
                             "\r\n" +
        binary + "\r\n--BOUND--\r\nepilogue";

    auto parts = parse_multipart(body, "BOUND");

    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].name, "title");
    EXPECT_FALSE(parts[0].filename);
    EXPECT_FALSE(parts[0].content_type);
    EXPECT_EQ(content_of(body, parts[0]), "hello");
    EXPECT_EQ(parts[1].name, "file");
    EXPECT_EQ(parts[1].filename, "my pic;1.png");
    EXPECT_EQ(parts[1].content_type, "image/png");
    EXPECT_EQ(content_of(body, parts[1]), binary);
    // The result points into the vector passed in, so it is valid only while that vector is
    // unchanged.
    EXPECT_EQ(http::find_part(parts, "file"), &parts[1]);
    EXPECT_EQ(http::find_part(parts, "other"), nullptr);
}

TEST(Multipart, KeepsFileNameBytesAndUndoesOnlyQuoteEscapes)
{
    // A backslash is dropped only before a quote: C:\dir\a\"b\".png becomes C:\dir\a"b".png, with
    // the folder separators kept. Non-ASCII bytes and the case of the extension pass through
    // unchanged.
    std::string const body =
        "--x\r\n"
        "Content-Disposition: form-data; name=\"file\"; filename=\"C:\\dir\\a\\\"b\\\".png\"\r\n"
        "\r\n"
        "\r\n--x\r\n"
        "Content-Disposition: form-data; name=\"file2\"; filename=\"\xE5\x9B\xBE \xE7\x89\x87.PNG\"\r\n"
        "\r\n"
        "data\r\n--x--";

    auto parts = parse_multipart(body, "x");

    ASSERT_EQ(parts.size(), 2u);
    EXPECT_EQ(parts[0].filename, "C:\\dir\\a\"b\".png");
    // The line break before a delimiter belongs to the delimiter, so a blank line followed
    // directly by "\r\n--x" leaves a content of 0 bytes.
    EXPECT_EQ(parts[0].size, 0u);
    EXPECT_EQ(parts[1].filename, "\xE5\x9B\xBE \xE7\x89\x87.PNG");
}

TEST(Multipart, EmptyFormHasNoParts)
{
    // A closing delimiter as the very first bytes is a valid form without parts, unlike a body
    // with no delimiter, which throws.
    std::string const body = "--x--\r\n";

    EXPECT_TRUE(parse_multipart(body, "x").empty());
}

TEST(Multipart, RefusesMalformedBodies)
{
    std::string const disposition = "Content-Disposition: form-data; name=\"file\"\r\n";
    // Each row breaks one rule, with boundary x. In "headers cut off" the disposition line is
    // complete but the blank line that ends the headers is absent; in "closing delimiter cut off"
    // the body stops before the boundary's x.
    struct Row {
        char const* what;
        std::string body;
    } const rows[] = {
        {"no delimiter at all", "just some bytes"},
        {"other boundary", "--y\r\n" + disposition + "\r\nabc\r\n--y--"},
        {"ends after the delimiter", "--x"},
        {"no line break after the delimiter", "--xjunk\r\n" + disposition + "\r\nabc\r\n--x--"},
        {"headers cut off", "--x\r\n" + disposition},
        {"content without a closing delimiter", "--x\r\n" + disposition + "\r\nabc"},
        {"closing delimiter cut off", "--x\r\n" + disposition + "\r\nabc\r\n--"},
        {"header line without a colon", "--x\r\nnonsense\r\n\r\nabc\r\n--x--"},
        {"part without disposition", "--x\r\nContent-Type: image/png\r\n\r\nabc\r\n--x--"},
        {"disposition without a name", "--x\r\nContent-Disposition: form-data; filename=\"a.png\"\r\n\r\nabc\r\n--x--"},
        {"unclosed quoted name", "--x\r\nContent-Disposition: form-data; name=\"file\r\n\r\nabc\r\n--x--"},
        {"NUL in a header",
         "--x\r\nContent-Disposition: form-data; name=\"f\"; filename=\"a.p" + std::string(1, '\0') +
             "ng\"\r\n\r\nabc\r\n--x--"},
    };
    for (auto const& row : rows) {
        EXPECT_THROW(parse_multipart(row.body, "x"), MultipartError) << row.what;
    }
}

TEST(Multipart, FormOfRequestNeedsAFormDataContentType)
{
    // The body is well formed from the start, so the first throw can come only from the absent
    // Content-Type; setting that header makes the same request readable.
    http::Request request;
    request.body = "--x\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\n1\r\n--x--";

    EXPECT_THROW(http::Form{request}, MultipartError);

    request.headers.set("Content-Type", "multipart/form-data; boundary=x");
    http::Form const form(request);
    ASSERT_EQ(form.parts().size(), 1u);
    // The 10 is an upper limit: a content of one byte comes back as that byte, without padding or
    // an error.
    EXPECT_EQ(form.head(form.parts()[0], 10), "1");
}

// A body on disk is read window by window: delimiters across a window's seam, content
// that nearly repeats a delimiter and parts of many windows come out byte for byte.
TEST(Multipart, FormInABodyFileReadsAcrossWindowSeams)
{
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char folder_name[] = "/tmp/pelmora_multipart_XXXXXX";
    ASSERT_NE(::mkdtemp(folder_name), nullptr);
    std::filesystem::path const folder = folder_name;
    std::string const header = "--BOUND\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a.png\"\r\n\r\n";
    // Counted from the start of the body, the 9 bytes of "\r\n--BOUND" end one byte before the
    // first window's end (-10), are split after three bytes (-3), or begin exactly at the next
    // window (header size alone). The last size needs at least four pieces.
    std::size_t const sizes[] = {0,
                                 1,
                                 http::form_window - header.size() - 10,
                                 http::form_window - header.size() - 3,
                                 http::form_window - header.size(),
                                 http::form_window,
                                 3 * http::form_window + 7};
    for (auto const size : sizes) {
        std::string content;
        while (content.size() < size) content += "\r\n--BOUN\r\n-BOUND\x00\xff";
        // The pattern is appended whole, so the content is cut to the exact size. With size 1 it
        // is a lone "\r" in front of the delimiter's own "\r\n", and that first byte must stay in
        // the content.
        content.resize(size);
        std::string const body = header + content +
            "\r\n--BOUND\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\n2" + "\r\n--BOUND--\r\n";
        auto file = std::make_shared<http::BodyFile>(folder);
        // A short write would leave a truncated body and a misleading parse failure later, so the
        // full count is required. The bytes go straight to the descriptor, which is why the size
        // is set separately afterwards.
        ASSERT_EQ(::pwrite(file->descriptor(), body.data(), body.size(), 0), static_cast<ssize_t>(body.size()));
        file->set_size(body.size());
        http::Request request;
        request.headers.set("Content-Type", "multipart/form-data; boundary=BOUND");
        request.body_file = file;

        http::Form const form(request);
        // Joining the pieces in the order they arrive must rebuild the content, which shows that
        // no byte is lost or repeated at a seam.
        std::string pieces;
        std::size_t largest_piece = 0;
        form.for_each_piece(*form.find("file"), [&](std::string_view piece) {
            pieces += piece;
            largest_piece = std::max(largest_piece, piece.size());
        });

        ASSERT_EQ(form.parts().size(), 2u) << "size " << size;
        EXPECT_EQ(pieces, content) << "size " << size;
        EXPECT_LE(largest_piece, http::form_window);
        // The small second part lies behind the large one, so a wrong offset after many windows
        // would show here.
        EXPECT_EQ(form.head(*form.find("b"), 10), "2") << "size " << size;
    }
    // The file has no name: nothing of it shows in its folder.
    EXPECT_TRUE(std::filesystem::is_empty(folder));
    std::filesystem::remove_all(folder);
}

}  // namespace
