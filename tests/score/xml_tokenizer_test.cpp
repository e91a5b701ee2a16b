/*
 * Checks XmlTokenizer, its attribute search, entity decoding and space collapsing by rendering
 * each event stream as one line. Text is trimmed and whitespace-only text is dropped. The
 * byte-order mark, prolog, doctype, comments, processing instructions and CDATA sections yield no
 * events, and entities stay raw in text events. Mismatched or unclosed tags, bad attributes and
 * anything outside the single root end in an error event after the events read so far.
 */
#include "score/xml_tokenizer.h"

#include <gtest/gtest.h>

#include <string>

namespace tarsel {
namespace {

// The events of a document as one line: "<a x='1'>" start, "<b/>" empty, "</a>" end,
// "'text'" text, "!" error.
std::string events(std::string_view doc) {
    XmlTokenizer tok(doc);
    std::string out;
    // The guard stops a tokenizer that never reaches eof, and "(endless)" marks that in the
    // result.
    for (int guard = 0; guard < 1000; ++guard) {
        const XmlEvent e = tok.next();
        switch (e.kind) {
        // data carries the raw attribute text, leading spaces and quotes included, so the
        // rendering reproduces it verbatim.
        case XmlEventKind::start: out += "<" + std::string(e.name) + std::string(e.data) + ">"; break;
        case XmlEventKind::empty: out += "<" + std::string(e.name) + std::string(e.data) + "/>"; break;
        case XmlEventKind::end: out += "</" + std::string(e.name) + ">"; break;
        case XmlEventKind::text: out += "'" + std::string(e.data) + "'"; break;
        case XmlEventKind::error: return out + "!";
        case XmlEventKind::eof: return out;
        }
    }
    return out + "(endless)";
}

TEST(XmlTokenizer, ReadingRules) {
    struct Case {
        const char* doc;
        const char* expected;
    } cases[] = {
        {"<a> x <b/>y\n</a>", "<a>'x'<b/>'y'</a>"},
        {"\xEF\xBB\xBF<a/>", "<a/>"},
        {"<?xml version='1.0' encoding='UTF-16'?>\n<!DOCTYPE a PUBLIC \"-//x>[\" \"y\" [<!ENTITY z 'q>'>]>\n<a/>",
         "<a/>"},
        {"<a>x<!-- <b> -->y<?pi stuff?><![CDATA[<c>]]></a>", "<a>'x''y'</a>"},
        {"<a k=\"1>2\" j='\"'  >\t \n</a>", "<a k=\"1>2\" j='\"'  ></a>"},
        {"<mx:note/>", "<mx:note/>"},
        {"<a>&amp;&undeclared;</a>", "<a>'&amp;&undeclared;'</a>"},
        {"", ""},
        {" \n ", ""},
        // Malformed markup and truncated documents.
        {"<a></b>", "<a>!"},
        {"<a><b></a></b>", "<a><b>!"},
        {"<a>", "<a>!"},
        {"<a><b/>", "<a><b/>!"},
        {"<a", "!"},
        {"<a k='1", "!"},
        {"<a k=1/>", "!"},
        {"<a k='1'j='2'/>", "!"},
        {"<a k='<'/>", "!"},
        {"<a><!-- open</a>", "<a>!"},
        {"<a><![CDATA[x</a>", "<a>!"},
        {"<a/><b/>", "<a/>!"},
        {"x<a/>", "!"},
        {"<a/>x", "<a/>!"},
        {"<1a/>", "!"},
        {"<a><!ELEMENT x></a>", "<a>!"},
        {"<a></a ", "<a>!"},
    };
    // Quoted '>' and '"' inside attribute values, and '>' inside doctype strings, do not end the
    // tag. An unquoted value, a missing space between attributes, or '<' inside a value is an
    // error.
    for (const Case& c : cases) EXPECT_EQ(events(c.doc), c.expected) << c.doc;
}

TEST(XmlTokenizer, Attributes) {
    std::string_view v;
    // Spaces around '=' are allowed, and with a repeated name the first occurrence wins.
    EXPECT_TRUE(find_xml_attribute(" type='stop' number = \"2\" type='x'", "type", v));
    EXPECT_EQ(v, "stop");
    EXPECT_TRUE(find_xml_attribute(" type='stop' number = \"2\"", "number", v));
    EXPECT_EQ(v, "2");
    EXPECT_TRUE(find_xml_attribute(" xlink:href='a&amp;b'", "xlink:href", v));
    EXPECT_EQ(v, "a&amp;b");  // values stay raw
    // Names are compared whole, prefix included, so "href" does not match "xlink:href".
    EXPECT_FALSE(find_xml_attribute(" xlink:href='a'", "href", v));
    EXPECT_FALSE(find_xml_attribute("", "type", v));
}

TEST(XmlTokenizer, TextDecoding) {
    struct Case {
        const char* raw;
        bool ok;
        const char* decoded;
    } cases[] = {
        {"a &lt;b&gt; &amp; &quot;c&quot; &apos;", true, "a <b> & \"c\" '"},
        {"&#233;&#xE9;&#x1F3B9;", true, "\xC3\xA9\xC3\xA9\xF0\x9F\x8E\xB9"},
        {"&nbsp;", false, ""},
        {"a & b", false, ""},
        {"&#0;", false, ""},
        {"&#xD800;", false, ""},
        {"&#x110000;", false, ""},
        {"&#xG;", false, ""},
        {"\xC3\x28", false, ""},
        {"\xED\xA0\x80", false, ""},  // an encoded surrogate
        {"\xE2\x82", false, ""},      // truncated sequence
    };
    for (const Case& c : cases) {
        std::string out;
        // Only the five predefined named entities decode. Anything else fails: other names, a bare
        // '&', character references to 0, surrogates or values past the Unicode range, and invalid
        // UTF-8 in the raw text.
        EXPECT_EQ(decode_xml_text(c.raw, out), c.ok) << c.raw;
        // The output is compared only on success, since its content after a failure is not
        // specified here.
        if (c.ok) {
            EXPECT_EQ(out, c.decoded);
        }
    }
}

TEST(XmlTokenizer, CollapseUnicodeSpace) {
    // Runs of ASCII and multi-byte space characters collapse to one space and are trimmed at both
    // ends. Bytes that are not valid UTF-8 pass through unchanged.
    EXPECT_EQ(collapse_unicode_space(" a \xE2\x80\x83  tempo  "), "a tempo");
    EXPECT_EQ(collapse_unicode_space("\xC2\xA0\xFF \x80x\xE3\x80\x80"), "\xFF \x80x");
    EXPECT_EQ(collapse_unicode_space(" \t "), "");
}

}  // namespace
}  // namespace tarsel
