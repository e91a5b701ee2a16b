/*
 * Splits an XML document into start, end, empty-element, text, end-of-file and error events
 * without building a tree, checking structure as it goes. It matches end tags against a stack of
 * open names, allows a single root element, rejects text outside the root, and validates attribute
 * lists. Once it has failed, every later next() call returns error. Text is returned trimmed but
 * with entities undecoded. Separate helpers read attributes from an event's attribute text and
 * decode entity and character references.
 */
#include "score/xml_tokenizer.h"

#include "core/text.h"

#include <cstdint>
#include <cstring>

namespace tarsel {
namespace {

// Only these four ASCII white-space characters count here.
inline bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Bytes that end a name. Names are otherwise taken as written; the reader matches them
// exactly, so anything unusual simply never matches.
inline bool ends_name(char c) {
    return is_space(c) || c == '>' || c == '/' || c == '=' || c == '<' || c == '"' || c == '\'' ||
           c == '&' || c == '?' || c == '!';
}

// A name may contain digits, '-' and '.', but may not start with them: "a-1" is accepted and "1a"
// is not.
inline bool starts_name_ok(char c) {
    return !ends_name(c) && !(c >= '0' && c <= '9') && c != '-' && c != '.';
}

std::string_view trim_xml_space(std::string_view s) {
    std::size_t b = 0, e = s.size();
    while (b < e && is_space(s[b])) ++b;
    while (e > b && is_space(s[e - 1])) --e;
    return s.substr(b, e - b);
}

// Checks an attribute list: name = quoted value, separated by white space, no '<' in a
// value. `body` ends before '>' or "/>".
bool attributes_well_formed(std::string_view body) {
    std::size_t i = 0;
    const std::size_t n = body.size();
    while (true) {
        const std::size_t before = i;
        while (i < n && is_space(body[i])) ++i;
        if (i == n) return true;
        if (i == before) return false;  // attributes must be separated by white space
        if (!starts_name_ok(body[i])) return false;
        while (i < n && !ends_name(body[i])) ++i;
        while (i < n && is_space(body[i])) ++i;
        if (i == n || body[i] != '=') return false;
        ++i;
        while (i < n && is_space(body[i])) ++i;
        if (i == n || (body[i] != '"' && body[i] != '\'')) return false;
        const char quote = body[i++];
        const std::size_t close = body.find(quote, i);
        if (close == std::string_view::npos) return false;
        if (body.substr(i, close - i).find('<') != std::string_view::npos) return false;
        i = close + 1;
    }
}

}  // namespace

// A UTF-8 byte order mark at the start is skipped by starting past its three bytes.
XmlTokenizer::XmlTokenizer(std::string_view document) : doc_(document) {
    if (doc_.size() >= 3 && static_cast<unsigned char>(doc_[0]) == 0xEF &&
        static_cast<unsigned char>(doc_[1]) == 0xBB && static_cast<unsigned char>(doc_[2]) == 0xBF) {
        pos_ = 3;
    }
}

XmlEvent XmlTokenizer::fail() {
    failed_ = true;
    return XmlEvent{XmlEventKind::error, {}, {}};
}

XmlEvent XmlTokenizer::next() {
    if (failed_) return XmlEvent{XmlEventKind::error, {}, {}};
    // Text runs up to the next '<' and is trimmed. A run of only white space is dropped, which is
    // why white space is allowed between elements and around the root.
    while (pos_ < doc_.size()) {
        if (doc_[pos_] != '<') {
            const void* lt = std::memchr(doc_.data() + pos_, '<', doc_.size() - pos_);
            const std::size_t end = lt ? static_cast<std::size_t>(static_cast<const char*>(lt) - doc_.data())
                                       : doc_.size();
            std::string_view text = trim_xml_space(doc_.substr(pos_, end - pos_));
            pos_ = end;
            if (text.empty()) continue;
            // Character data belongs inside the root element only.
            if (open_.empty()) return fail();
            return XmlEvent{XmlEventKind::text, {}, text};
        }
        // tag() returns no event for declarations, comments and processing instructions, so the
        // loop continues. For a malformed tag it returns the error event itself.
        if (std::optional<XmlEvent> e = tag()) return *e;
    }
    if (!open_.empty()) return fail();  // truncated document
    return XmlEvent{XmlEventKind::eof, {}, {}};
}

// Comments, CDATA sections and the document type declaration. Returns false when malformed.
bool XmlTokenizer::skip_markup_declaration() {
    std::string_view rest = doc_.substr(pos_);
    if (rest.starts_with("<!--")) {
        const std::size_t close = rest.find("-->", 4);
        if (close == std::string_view::npos) return false;
        pos_ += close + 3;
        return true;
    }
    if (rest.starts_with("<![CDATA[")) {
        // A CDATA section is skipped whole, so its content never becomes a text event. It is
        // allowed only inside the root.
        if (open_.empty()) return false;
        const std::size_t close = rest.find("]]>", 9);
        if (close == std::string_view::npos) return false;
        pos_ += close + 3;
        return true;
    }
    if (rest.starts_with("<!DOCTYPE")) {
        if (!open_.empty() || root_closed_) return false;
        // Quoted literals may hold '>' and '['; the internal subset may hold '>' too.
        std::size_t i = 9;
        int depth = 0;
        while (i < rest.size()) {
            const char c = rest[i];
            if (c == '"' || c == '\'') {
                const std::size_t close = rest.find(c, i + 1);
                if (close == std::string_view::npos) return false;
                i = close + 1;
                continue;
            }
            if (c == '<' && rest.substr(i).starts_with("<!--")) {
                const std::size_t close = rest.find("-->", i + 4);
                if (close == std::string_view::npos) return false;
                i = close + 3;
                continue;
            }
            if (c == '[') ++depth;
            if (c == ']' && --depth < 0) return false;
            if (c == '>' && depth == 0) {
                pos_ += i + 1;
                return true;
            }
            ++i;
        }
        return false;
    }
    return false;
}

std::optional<XmlEvent> XmlTokenizer::tag() {
    const std::size_t n = doc_.size();
    // A '<' that is the last byte has no tag after it.
    if (pos_ + 1 >= n) return fail();
    const char c = doc_[pos_ + 1];
    // Processing instructions, including the XML declaration, are skipped up to the first "?>"
    // wherever they appear.
    if (c == '?') {
        const std::size_t close = doc_.find("?>", pos_ + 2);
        if (close == std::string_view::npos) return fail();
        pos_ = close + 2;
        return std::nullopt;
    }
    if (c == '!') {
        if (!skip_markup_declaration()) return fail();
        return std::nullopt;
    }
    if (c == '/') {
        std::size_t i = pos_ + 2;
        const std::size_t name_start = i;
        while (i < n && !ends_name(doc_[i])) ++i;
        std::string_view name = doc_.substr(name_start, i - name_start);
        while (i < n && is_space(doc_[i])) ++i;
        if (i >= n || doc_[i] != '>') return fail();
        // The end tag must name the innermost open element exactly, so <a><b></a> fails at </a>.
        if (open_.empty() || open_.back() != name) return fail();
        open_.pop_back();
        if (open_.empty()) root_closed_ = true;
        pos_ = i + 1;
        return XmlEvent{XmlEventKind::end, name, {}};
    }
    if (!starts_name_ok(c)) return fail();
    std::size_t i = pos_ + 1;
    const std::size_t name_start = i;
    while (i < n && !ends_name(doc_[i])) ++i;
    std::string_view name = doc_.substr(name_start, i - name_start);
    // Find the tag's closing '>' outside quoted values.
    const std::size_t attr_start = i;
    // Quoted values are jumped over whole, so a '>' inside one does not end the tag. An unquoted
    // '<' before the '>' fails.
    while (i < n) {
        const char d = doc_[i];
        if (d == '>') break;
        if (d == '"' || d == '\'') {
            const void* q = std::memchr(doc_.data() + i + 1, d, n - i - 1);
            if (!q) return fail();
            i = static_cast<std::size_t>(static_cast<const char*>(q) - doc_.data()) + 1;
            continue;
        }
        if (d == '<') return fail();
        ++i;
    }
    if (i >= n) return fail();
    // A '/' right before '>' makes an empty element, and that '/' is left out of the attribute
    // text passed on.
    const bool empty = i > attr_start && doc_[i - 1] == '/';
    std::string_view attrs = doc_.substr(attr_start, i - attr_start - (empty ? 1 : 0));
    if (!attrs.empty() && !attributes_well_formed(attrs)) return fail();
    if (open_.empty() && root_closed_) return fail();  // a second root element
    pos_ = i + 1;
    if (empty) {
        // An empty root element closes the root at once. After it, text, CDATA, a document type
        // declaration or another element fails.
        if (open_.empty()) root_closed_ = true;
        return XmlEvent{XmlEventKind::empty, name, attrs};
    }
    open_.push_back(name);
    return XmlEvent{XmlEventKind::start, name, attrs};
}

// Does no validation of its own, while attribute text from tag() has already passed
// attributes_well_formed. It takes the name up to a name-ending byte, then skips to the first
// quote, so spacing around '=' does not matter. An unclosed quote takes the rest as the value.
// When no attribute remains, it empties rest and returns false.
bool next_xml_attribute(std::string_view& rest, std::string_view& name, std::string_view& value) {
    std::size_t i = 0;
    const std::size_t n = rest.size();
    while (i < n && is_space(rest[i])) ++i;
    if (i == n) {
        rest = {};
        return false;
    }
    const std::size_t name_start = i;
    while (i < n && !ends_name(rest[i])) ++i;
    name = rest.substr(name_start, i - name_start);
    while (i < n && rest[i] != '"' && rest[i] != '\'') ++i;
    if (i == n) {
        rest = {};
        return false;
    }
    const char quote = rest[i++];
    std::size_t close = rest.find(quote, i);
    if (close == std::string_view::npos) close = n;
    value = rest.substr(i, close - i);
    rest = close < n ? rest.substr(close + 1) : std::string_view{};
    return true;
}

// The first attribute with exactly this name wins. When none matches, value is left unchanged.
bool find_xml_attribute(std::string_view attributes, std::string_view name, std::string_view& value) {
    std::string_view n, v;
    while (next_xml_attribute(attributes, n, v)) {
        if (n == name) {
            value = v;
            return true;
        }
    }
    return false;
}

namespace {

// Encodes one code point as one to four UTF-8 bytes: U+00E9 becomes C3 A9. The caller below
// rejects zero, surrogates and values above 0x10FFFF first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

}  // namespace

// Replaces the five predefined entities and decimal or hexadecimal character references, then
// requires the result to be valid UTF-8. It returns false for any other entity, a missing ';', an
// empty reference, more than eight digits, or a code point of 0, a surrogate or above 0x10FFFF.
// Example: "a&#x41;&amp;" gives "aA&". Only a lowercase 'x' marks hexadecimal.
bool decode_xml_text(std::string_view raw, std::string& out) {
    out.clear();
    std::size_t amp = raw.find('&');
    if (amp == std::string_view::npos) {
        if (!is_valid_utf8(raw)) return false;
        out.assign(raw);
        return true;
    }
    out.reserve(raw.size());
    std::size_t i = 0;
    while (amp != std::string_view::npos) {
        out.append(raw.substr(i, amp - i));
        const std::size_t semi = raw.find(';', amp + 1);
        if (semi == std::string_view::npos) return false;
        std::string_view ent = raw.substr(amp + 1, semi - amp - 1);
        if (ent == "amp") out += '&';
        else if (ent == "lt") out += '<';
        else if (ent == "gt") out += '>';
        else if (ent == "quot") out += '"';
        else if (ent == "apos") out += '\'';
        else if (ent.size() >= 2 && ent[0] == '#') {
            const bool hex = ent[1] == 'x';
            std::string_view digits = ent.substr(hex ? 2 : 1);
            // Eight digits at most keep cp within 32 bits in either base, so the range test below
            // sees the true value.
            if (digits.empty() || digits.size() > 8) return false;
            std::uint32_t cp = 0;
            for (char c : digits) {
                int v;
                if (c >= '0' && c <= '9') v = c - '0';
                else if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
                else if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
                else return false;
                cp = cp * (hex ? 16 : 10) + static_cast<std::uint32_t>(v);
            }
            if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
            append_utf8(out, cp);
        } else {
            return false;
        }
        i = semi + 1;
        amp = raw.find('&', i);
    }
    out.append(raw.substr(i));
    return is_valid_utf8(out);
}

// Joins the words from split_words with one space between each, adding no space before the first
// or after the last.
std::string collapse_unicode_space(std::string_view s) {
    std::string out;
    for (const std::string_view word : split_words(s)) {
        if (!out.empty()) out += ' ';
        out.append(word);
    }
    return out;
}

}  // namespace tarsel
