#pragma once
// Shared checks for the record tables: a record read from a file or from command arguments, its
// compact text, and the loops that run a table of golden texts or of refused inputs.
#include <gtest/gtest.h>

#include <string>
#include <string_view>

#include "common/json.hpp"

namespace quindal::records::test {

// As a file is read: a key given twice refuses.
template <class T>
json::Read<T> read_document(std::string_view text)
{
    return json::read_file_text<T>(text);
}

// As the dispatcher reads a command argument: parsed first, the last of a repeated key kept.
template <class T>
json::Read<T> read_argument(std::string_view text)
{
    auto parsed = json::parse(text, json::Duplicates::KeepLast);
    if (!parsed) return std::unexpected(parsed.error());
    T out{};
    if (auto ok = json::read_value(*parsed, out); !ok) return std::unexpected(ok.error());
    return out;
}

template <class T>
std::string compact(const T& value)
{
    return json::dump(json::write_value(value));
}

// How a test reads a document; a record whose file has a reader of its own passes that one.
template <class T>
using DocumentReader = json::Read<T> (*)(std::string_view);

struct Golden {
    std::string in;
    std::string out;
    const char* why;
};

struct Refused {
    std::string text;
    const char* why;
};

// Each input reads from a file, is written exactly as `out`, and `out` reads back as the same record.
template <class T>
void expect_rewrites(std::initializer_list<Golden> cases, DocumentReader<T> read_document = &test::read_document<T>)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        auto read = read_document(c.in);
        ASSERT_TRUE(read.has_value()) << read.error().text();
        EXPECT_EQ(compact(*read), c.out);
        auto again = read_document(c.out);
        ASSERT_TRUE(again.has_value()) << again.error().text();
        EXPECT_TRUE(*again == *read);
    }
}

template <class T>
void expect_refused_documents(std::initializer_list<Refused> cases,
                              DocumentReader<T> read_document = &test::read_document<T>)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(read_document(c.text).has_value()) << c.text;
    }
}

template <class T>
void expect_refused_arguments(std::initializer_list<Refused> cases)
{
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_FALSE(read_argument<T>(c.text).has_value()) << c.text;
    }
}

} // namespace quindal::records::test
