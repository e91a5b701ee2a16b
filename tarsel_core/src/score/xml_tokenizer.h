// A streaming, non-validating XML tokenizer over a UTF-8 buffer held in memory, with the
// reading rules the MusicXML reader relies on: a leading byte-order mark is skipped,
// text is trimmed and white-space-only text gives no event, a self-closing tag gives one
// `empty` event, comments, processing instructions, declarations and CDATA give nothing,
// and any malformed markup (mismatched or unclosed elements included) is an `error`.
// Entity references are left as they are; text and attribute values are raw views.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

enum class XmlEventKind { start, empty, end, text, error, eof };

struct XmlEvent {
    XmlEventKind kind = XmlEventKind::eof;
    // Element name for start, empty and end events (prefix included, as written).
    std::string_view name;
    // start/empty: the raw attribute text after the name; text: the trimmed raw text.
    std::string_view data;
};

class XmlTokenizer {
public:
    // The buffer must outlive the tokenizer and every view it hands out.
    explicit XmlTokenizer(std::string_view document);

    // After `error` or `eof` every further call returns the same kind again.
    XmlEvent next();

private:
    XmlEvent fail();
    // The markup at '<'; none when it gives no event (comment, declaration, processing
    // instruction, CDATA).
    std::optional<XmlEvent> tag();
    bool skip_markup_declaration();

    std::string_view doc_;
    std::size_t pos_ = 0;
    std::vector<std::string_view> open_;
    bool root_closed_ = false;
    bool failed_ = false;
};

// Walks the attributes of a tag's raw attribute text (as the tokenizer checked it).
// Returns false when there are no more.
bool next_xml_attribute(std::string_view& rest, std::string_view& name, std::string_view& value);

// The raw value of the first attribute named exactly `name`; false when absent.
bool find_xml_attribute(std::string_view attributes, std::string_view name, std::string_view& value);

// Expands the five predefined entities and character references, then checks UTF-8.
// False on an unknown entity, a bad reference or invalid UTF-8.
bool decode_xml_text(std::string_view raw, std::string& out);

// Splits at runs of Unicode white space and joins the pieces with one space; invalid bytes
// are kept as they are.
std::string collapse_unicode_space(std::string_view s);

}  // namespace tarsel
