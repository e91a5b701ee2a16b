// Any bytes: the tokenizer ends (error or eof) with every view inside the input.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "core/text.h"
#include "score/xml_tokenizer.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view doc(reinterpret_cast<const char*>(data), size);
    tarsel::XmlTokenizer tok(doc);
    // Aborts when a non-empty view points outside the input. An empty view's pointer is not
    // checked.
    auto inside = [&](std::string_view v) {
        if (!v.empty() && (v.data() < doc.data() || v.data() + v.size() > doc.data() + doc.size())) std::abort();
    };
    std::string text;
    for (std::size_t events = 0;; ++events) {
        // No event may come without progress: more events than input bytes plus one means the
        // tokenizer is stuck.
        if (events > size + 1) std::abort();  // every event consumes input
        const tarsel::XmlEvent e = tok.next();
        if (e.kind == tarsel::XmlEventKind::error || e.kind == tarsel::XmlEventKind::eof) break;
        inside(e.name);
        inside(e.data);
        if (e.kind == tarsel::XmlEventKind::text) {
            // Any text that decodes successfully must decode to valid UTF-8. The trim and collapse
            // calls are run only to exercise them on that output.
            if (tarsel::decode_xml_text(e.data, text) && !tarsel::is_valid_utf8(text)) std::abort();
            (void)tarsel::trim_white(text);
            (void)tarsel::collapse_unicode_space(text);
        } else if (e.kind != tarsel::XmlEventKind::end) {
            // For start and empty events, data holds the raw attribute text, and every parsed name
            // and value must lie inside the input.
            std::string_view rest = e.data, name, value;
            while (tarsel::next_xml_attribute(rest, name, value)) {
                inside(name);
                inside(value);
            }
        }
    }
    return 0;
}
