#pragma once
// The texts of an XML list's scalar elements read as values: what <integer>, <real>, <date> and
// <data> hold once the XML layer has joined their text and resolved its references. Only the XML
// plist reader and its tests include this. Pure; safe from any thread.
#include <cstdint>
#include <string>
#include <string_view>

namespace quindal::plist::detail {

struct XmlInteger {
    std::int64_t value = 0;
    bool fits = true; // false past 64 signed bits: kept, but without a value
};

// Decimal, "0x" hexadecimal or "0" octal, signed, after white space; it ends at the first
// character that is no digit of its base, and no digit at all reads 0.
XmlInteger xml_integer(std::string_view text);

// A C-locale floating-point text, read as far as it goes; nothing readable is 0.
double xml_real(const std::string& text);

// "YYYY-MM-DDTHH:MM:SS" with anything after the seconds (a fraction, "Z", an offset) ignored, as
// seconds since 2001-01-01T00:00:00Z; fields past their range carry into the next (February 30 is
// March 1). Any other text, an empty one too, is the Unix epoch.
double xml_date(std::string_view text);

// How many bytes `text` starts with that are the Base64 alphabet, "=" and XML white space: a <data>
// text of only these reads the same whether the XML parser hands it over or the reader takes it
// from the list's bytes, as it holds no markup, no reference and no character the parser refuses.
std::size_t plain_data_run(std::string_view text);

// How many XML lists this thread has read a second time, with every <data> text handed to the XML
// parser, because their bytes spelled a <data> element where the parser read none (plist_xml.cpp).
// Such a list reads the same, at twice the cost; the tests tell the two readings apart by it.
std::uint64_t xml_lists_read_again();

// How many bytes of XML lists this thread's readings went over looking for <data> texts to take
// from the list rather than from the XML parser, each pass over a byte counted (plist_xml_feed.cpp):
// the passes over blocks that find where "<data>" may stand, and each text's run of Base64 and
// white space. (A block found to hold one is looked at again a byte at a time, once, uncounted.)
// The tests tell by it how far, and how often, a list was looked through.
std::uint64_t xml_data_bytes_looked_at();

// The text of a <data> element as Base64 with anything outside its alphabet (line breaks,
// indentation) skipped, read four characters at a time, where a group padded with "=" may stand
// anywhere; a group that is no Base64 and a last group of fewer than four characters give nothing.
// It takes the text in the pieces the XML parser hands over (a line each, as writers wrap data), a
// group cut between two pieces carried to the next, and appends the bytes to `out` as it goes; a
// plain text the reader takes from the list comes as one piece.
class XmlDataDecoder {
public:
    void append(std::string_view piece, std::string& out);

private:
    char m_group[4] = {};
    std::size_t m_held = 0; // characters of a group begun in an earlier piece
};

} // namespace quindal::plist::detail
